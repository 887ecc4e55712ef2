#include "platform/private_folder.h"

#include "platform/folders.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program's own folder below the cache home.
const char* const app_folder = "Tavrolinde";

} // namespace

bool own_folder(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool keep_folder_private(const std::string& path)
{
    // Looked at and changed through one descriptor, so that what is changed is what was
    // checked, never what a link put in its place meanwhile leads to.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr mode_t others_write = S_IWGRP | S_IWOTH;
    struct stat st;
    bool usable = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (usable && (st.st_mode & others_write) != 0) {
        const mode_t before = st.st_mode & 07777;
        const bool changed = fchmod(fd, 0700) == 0;
        usable = fstat(fd, &st) == 0;
        const mode_t after = st.st_mode & 07777;
        // A file system that keeps modes takes the change; one whose modes are fixed at mount
        // refuses it (FAT) or takes it and shows the same mode as before (exFAT, NTFS). Only
        // a mode that changed and still lets others write is a refusal.
        if (usable && (after & others_write) != 0 && changed && after != before)
            usable = false;
        if (usable && (after & others_write) != 0)
            std::printf("INFO: %s keeps the mode %o its file system gives every file\n", path.c_str(),
                        static_cast<unsigned>(after));
    }
    close(fd);
    return usable;
}

bool own_file_or_missing(const std::string& path)
{
    // O_PATH opens no device or pipe for reading; with O_NOFOLLOW a link is opened as itself
    // and seen as one below.
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
    close(fd);
    return own;
}

bool make_private_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // Of the user's own, so only its mode may still be wider than ours.
    return own_folder(path) && chmod(path.c_str(), 0700) == 0;
}

std::string private_cache_folder(const std::string& sub)
{
    std::filesystem::path cache;
    get_cache_dir(cache);
    const std::string base = cache.string();
    if (base.empty()) {
        std::printf("ERROR: no home folder for the private folder %s\n", sub.c_str());
        return std::string();
    }
    // The cache home may be missing on a fresh account; make it as the XDG rules say.
    for (size_t slash = base.find('/', 1); slash != std::string::npos; slash = base.find('/', slash + 1))
        mkdir(base.substr(0, slash).c_str(), 0700);
    mkdir(base.c_str(), 0700);
    std::string folder = base + "/" + app_folder;
    bool usable = make_private_folder(folder);
    if (usable && !sub.empty()) {
        folder += "/" + sub;
        usable = make_private_folder(folder);
    }
    if (!usable) {
        std::printf("ERROR: cannot use the private folder %s/Tavrolinde%s%s: it is not a folder of this user\n",
                    base.c_str(), sub.empty() ? "" : "/", sub.c_str());
        std::fflush(stdout);
        return std::string();
    }
    return folder;
}

std::string private_cache_path(const std::string& sub)
{
    std::filesystem::path cache;
    get_cache_dir(cache);
    if (cache.empty())
        return std::string();
    return cache.string() + "/" + app_folder + (sub.empty() ? "" : "/" + sub);
}
