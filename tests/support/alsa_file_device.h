#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace audio_test {

// A private home whose ALSA configuration makes the default output device a file: PortAudio
// writes every sample it plays, unpaced, to out.raw there. The home is removed afterwards.
//
// PortAudio reads the configuration when it starts, so the playing runs in a child process: the
// test binary itself, started again with a filter that selects the child's test and the
// variable TAVROLINDE_ALSA_FILE_CHILD set to the home.
class AlsaFileHome
{
public:
    static constexpr const char* ChildVariable = "TAVROLINDE_ALSA_FILE_CHILD";

    AlsaFileHome();
    ~AlsaFileHome();
    AlsaFileHome(const AlsaFileHome&) = delete;
    AlsaFileHome& operator=(const AlsaFileHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path output() const { return home_ / "out.raw"; }

    // Runs this test binary's test `filter` in a child with the home; true when it passed. The
    // child's output (the sound libraries talk a lot) is in log().
    bool runChild(const std::string& filter) const;
    std::string log() const;

    // In the child: the home the parent made, or empty when this is not the child.
    static std::filesystem::path childHome();

private:
    std::filesystem::path home_;
};

} // namespace audio_test
