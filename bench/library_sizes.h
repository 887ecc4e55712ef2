// The library sizes a benchmark measures, each in a process (and so a library and a heap) of
// its own, so that one size's figures carry nothing of another's run.
#pragma once

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace bench {

// The sizes named on the command line; 100,000 and 1,000,000 songs when none is.
inline std::vector<int> library_sizes(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100000, 1000000};
    return sizes;
}

// Runs this program again for each size, one after the other; 0 when every run ended well.
inline int run_each_size(const std::vector<int>& sizes)
{
    int failed = 0;
    for (int songs : sizes) {
        std::string program = "/proc/self/exe", size = std::to_string(songs);
        char* arguments[] = {program.data(), size.data(), nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace bench
