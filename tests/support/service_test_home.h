// A private temporary home for a test program: HOME and XDG_CACHE_HOME point into a fresh
// folder, removed when the program ends, and loopback never goes through a proxy. Register it once
// per test program, before anything reads those variables:
//   static auto* const home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace test_support {

class service_test_home : public testing::Environment
{
public:
    service_test_home()
    {
        // Set at registration, so that process-wide objects built later see it.
        setenv("HOME", root().c_str(), 1);
        setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    // Removed when the test program deletes its environments.
    tavrolinde_test::temp_dir dir_;
};

} // namespace test_support
