// A private temporary home for a test program: HOME and XDG_CACHE_HOME point into a fresh
// folder, removed afterwards, and loopback never goes through a proxy. Register it once
// per test program, before anything reads those variables:
//   static auto* const home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

class service_test_home : public testing::Environment
{
public:
    service_test_home()
    {
        // Set at registration, so that process-wide objects built later see it.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrolinde-home-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

} // namespace test_support
