// Runs the service stand-in on 127.0.0.1 until interrupted, for trying the program by hand:
//   service_stand_in [--files DIR]
// then start the program with TAVROLINDE_SERVER_URL and TAVROLINDE_UPLOAD_URL as printed.
// With --files, every regular file below DIR is served by GET under its relative path.
#include "support/service_stand_in.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

int serve_folder(test_support::service_stand_in& service, const std::filesystem::path& root)
{
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only regular files, never what a link points to.
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string path = "/" + std::filesystem::relative(it->path(), root).generic_string();
        service.serve_file(path, std::move(bytes), "application/octet-stream");
        ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    std::string files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--files DIR]\n", argv[0]);
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    test_support::service_stand_in service;
    if (!files.empty())
        std::printf("serving %d files from %s\n", serve_folder(service, files), files.c_str());
    std::printf("TAVROLINDE_SERVER_URL=%s\nTAVROLINDE_UPLOAD_URL=%s\n", service.json_url().c_str(),
                service.upload_url().c_str());
    std::fflush(stdout);

    size_t seen = 0;
    while (!interrupted) {
        usleep(200 * 1000);
        auto requests = service.requests();
        for (; seen < requests.size(); ++seen)
            std::printf("%s %s %s\n", requests[seen].method.c_str(), requests[seen].path.c_str(),
                        requests[seen].body.substr(0, 200).c_str());
        std::fflush(stdout);
    }
    return 0;
}
