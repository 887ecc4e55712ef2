/*
 * Makes temporary files whose names carry the process id, and deletes those whose process has
 * ended. create_owned_beside first sweeps the target's folder, then creates its file there; the
 * sweep reads the id back out of each matching name and asks the kernel about it.
 */
#include "platform/owned_temp_files.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::string owned_pattern(const std::string& prefix)
{
    return prefix + std::to_string(getpid()) + "-XXXXXX";
}

bool left_by_ended_process(const std::string& name, const std::string& prefix)
{
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    // For the prefix ".part-" and the name ".part-1234-AbCdEf", rest is "1234-AbCdEf", dash is 4
    // and 11 - 4 - 1 leaves the 6 characters. At most 10 digits are let through, so pid below
    // cannot overflow.
    if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6 || dash > 10)
        return false;
    long long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return false;
        pid = pid * 10 + (rest[i] - '0');
    }
    // Zero and negative ids mean process groups to kill, and larger ones do not fit pid_t.
    if (pid <= 0 || pid > 0x7fffffffLL || pid == getpid())
        return false;
    // Signal 0 just tests for the process. EPERM means that it runs under another user, so ESRCH
    // alone marks a leftover.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void remove_leftovers(const std::string& folder, const std::string& prefix, bool any_name_before)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::size_t start = 0;
        if (any_name_before) {
            // The last occurrence counts, as the text before it may contain the prefix too.
            start = name.rfind(prefix);
            if (start == std::string::npos)
                continue;
        }
        if (!left_by_ended_process(name.substr(start), prefix))
            continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
            unlink(path.c_str());
    }
    closedir(dir);
}

void remove_leftovers_beside(const std::string& path, const std::string& prefix)
{
    const std::size_t slash = path.rfind('/');
    // A bare name gives ".", and "/x" keeps its one slash to give "/".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    static std::mutex swept_mutex;
    static std::set<std::pair<std::string, std::string>> swept;
    // Held during the sweep, so a second thread does not pass before the first has finished it.
    std::lock_guard<std::mutex> lock(swept_mutex);
    if (swept.insert({folder, prefix}).second)
        remove_leftovers(folder, prefix, true);
}

int create_owned_beside(const std::string& path, const std::string& prefix, std::string& partial)
{
    remove_leftovers_beside(path, prefix);
    partial = path + owned_pattern(prefix);
    // mkostemp replaces the six X in place, so partial ends up with the real name.
    return mkostemp(partial.data(), O_CLOEXEC);
}
