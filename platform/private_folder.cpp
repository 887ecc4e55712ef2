#include "platform/private_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::string cache_home()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return std::string();
    return std::string(home) + "/.cache";
}

bool make_private_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

std::string private_cache_folder(const std::string& sub)
{
    const std::string base = cache_home();
    if (base.empty()) {
        std::printf("ERROR: no home folder for the private folder %s\n", sub.c_str());
        return std::string();
    }
    // The cache home may be missing on a fresh account; make it as the XDG rules say.
    for (size_t slash = base.find('/', 1); slash != std::string::npos; slash = base.find('/', slash + 1))
        mkdir(base.substr(0, slash).c_str(), 0700);
    mkdir(base.c_str(), 0700);
    std::string folder = base + "/Tavrolinde";
    if (make_private_folder(folder) && !sub.empty())
        folder += "/" + sub;
    else if (!sub.empty())
        folder.clear();
    if (folder.empty() || !make_private_folder(folder)) {
        std::printf("ERROR: cannot use the private folder %s/Tavrolinde%s%s: it is not a folder of this user\n",
                    base.c_str(), sub.empty() ? "" : "/", sub.c_str());
        std::fflush(stdout);
        return std::string();
    }
    return folder;
}
