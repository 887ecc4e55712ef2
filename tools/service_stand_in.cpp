// Runs the service stand-in on 127.0.0.1 until interrupted, for trying the program by hand:
//   service_stand_in [--files DIR] [--account NAME:PASSWORD]... [--seed N] [--no-challenge]
// then start the program with TAVROLINDE_SERVER_URL and TAVROLINDE_UPLOAD_URL as printed.
// With --files, every regular file below DIR is served by GET under its relative path. The
// stand-in signs the program in (with a challenge unless --no-challenge), knows the accounts
// given, and takes the library upload; --seed must match the program's "sign_in_seed".
#include "core/service/core_session.h"
#include "support/service_stand_in.h"
#include "support/service_stand_in_library.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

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
    std::vector<std::pair<std::string, std::string>> accounts;
    test_support::stand_in_library_service::options options;
    options.seed = core2::default_sign_in_seed;
    for (int i = 1; i < argc; ++i) {
        const char* colon = nullptr;
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = argv[++i];
        } else if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc &&
                   (colon = std::strchr(argv[i + 1], ':')) != nullptr) {
            accounts.emplace_back(std::string(argv[i + 1], static_cast<std::size_t>(colon - argv[i + 1])), std::string(colon + 1));
            ++i;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            options.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--no-challenge") == 0) {
            options.challenge.clear();
        } else {
            std::fprintf(stderr, "usage: %s [--files DIR] [--account NAME:PASSWORD]... [--seed N] [--no-challenge]\n",
                         argv[0]);
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    test_support::service_stand_in service;
    test_support::stand_in_library_service library(service, options);
    for (const auto& [name, password] : accounts)
        library.add_account(name, password);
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
