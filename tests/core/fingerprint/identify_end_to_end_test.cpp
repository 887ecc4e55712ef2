#include "fingerprint_test_support.h"

#include "core/service/fingerprinter.h"
#include "media/recorder/audio_recorder.h"
#include "support/alsa_file_device.h"
#include "support/audio_signals.h"
#include "support/service_stand_in_recognition.h"

#include <cstdlib>
#include <filesystem>

namespace {

using test_support::alsa_file_device;
using result = fingerprint_test::results::result;

class IdentifyChild : public fingerprint_test::with_service
{
};

// In the child: the microphone hears the ten seconds of in.raw; the clip goes through the
// recorder, the fingerprinter and the service to the caller's callback.
TEST_F(IdentifyChild, IdentifiesWhatTheMicrophoneHears)
{
    if (!alsa_file_device::in_child())
        GTEST_SKIP() << "runs only inside IdentifyEndToEnd.ThroughTheDefaultInputDevice";
    const std::filesystem::path home = alsa_file_device::child_home();
    setenv("HOME", home.c_str(), 1);
    const std::filesystem::path heard = home / "in.raw";
    const std::filesystem::path clip = home / "clip.raw";

    // The service recognises the song only by the fingerprint of exactly those ten seconds.
    const std::string expected = fingerprint_test::fingerprint_of_raw(heard.string(), 11025);
    ASSERT_EQ(expected.size(), 830u * 4);
    test_support::answer_recognitions(stand_in, [&](const std::string&, const std::string& fingerprint) {
        return fingerprint == expected ? std::optional(test_support::recognized_song{"Song", "Band", "", "", "77"})
                                       : std::nullopt;
    });
    fingerprint_test::store_recognized_clips();

    auto& recorder = core2::recorder_manager::instance();
    recorder.select_recorder(core2::recorder_manager::portaudio_type);
    ASSERT_TRUE(recorder.start(clip));
    ASSERT_TRUE(service_test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(clip, ec) >= std::filesystem::file_size(heard);
    }));
    recorder.stop();
    EXPECT_FALSE(recorder.is_recording());
    // The file device delivers its input without pacing and then keeps delivering whatever it
    // has: more than the song arrives before the stop. A user stops after the song's ten seconds.
    std::filesystem::resize_file(clip, std::filesystem::file_size(heard));

    fingerprint_test::results got;
    ASSERT_TRUE(core2::fingerprinter::instance().identify(clip.string(), recorder.sample_rate(), recorder.channels(),
                                                          false, got.callback(), 42, 0));
    ASSERT_EQ(got.wait(1).size(), 1u);
    EXPECT_EQ(got.now()[0], result(0, 77, 42));
    ASSERT_EQ(stand_in.uploads().size(), 1u);
    EXPECT_EQ(test_support::upload_field(stand_in.uploads()[0], "data"), expected);
    core2::fingerprinter::instance().stop();
    core2::recognition::set_handlers(nullptr, nullptr);
}

TEST(IdentifyEndToEnd, ThroughTheDefaultInputDevice)
{
    if (alsa_file_device::in_child())
        GTEST_SKIP();
    alsa_file_device device;
    audio_test::writeRaw(device.input(), audio_test::music(11025, 1, 11025 * 10, 21));
    EXPECT_TRUE(device.run_child("IdentifyChild.IdentifiesWhatTheMicrophoneHears")) << device.child_log();
}

} // namespace
