// A private temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tavrolinde_test {

class temp_dir
{
public:
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrolinde-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            // Without its folder the test can do nothing; say why before ending, since the
            // abort loses what the test wrote to a piped standard output.
            std::fprintf(stderr, "temp_dir: cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        path_ = pattern;
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tavrolinde_test
