#include "desktop/pages/identify_clips.h"

#include "platform/private_folder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace identify_clips {

namespace {

// The mark of the running players, inside the folder: each holds a shared lock on it.
const char* const in_use_name = ".in-use";

// The file of the mark this process holds; -1 when it holds none.
int held_mark = -1;

} // namespace

bool make_folder(const fs::path& folder)
{
    if (make_private_folder(folder.string()))
        return true;
    std::printf("ERROR: the folder for microphone clips %s cannot be made, or is a link or another user's folder; "
                "nothing is recorded into it\n",
                folder.c_str());
    std::fflush(stdout);
    return false;
}

bool create_clip(const fs::path& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::printf("ERROR: cannot create the microphone clip %s: %s\n", path.c_str(), std::strerror(errno));
        std::fflush(stdout);
        return false;
    }
    close(fd);
    return true;
}

void remove_clip(const std::string& path)
{
    if (path.empty())
        return;
    std::error_code error;
    fs::remove(fs::u8path(path), error);
    if (error) {
        std::printf("ERROR: cannot remove the microphone clip %s: %s\n", path.c_str(), error.message().c_str());
        std::fflush(stdout);
    }
}

bool is_clip_name(const std::string& name)
{
    static const std::string extension = ".raw";
    if (name.size() != 32 + extension.size() || name.compare(32, extension.size(), extension) != 0)
        return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

int claim_folder(const fs::path& folder)
{
    if (held_mark >= 0) {
        close(held_mark);
        held_mark = -1;
    }
    if (!make_folder(folder))
        return 0;
    const fs::path mark = folder / in_use_name;
    const int fd = open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Without the mark another player's clips cannot be told from left ones: none is removed.
        std::printf("ERROR: cannot open %s: %s; clips left by an earlier run are not removed\n", mark.c_str(),
                    std::strerror(errno));
        std::fflush(stdout);
        return 0;
    }

    int removed = 0;
    // Alone with the mark: no other player runs, so every clip here is left over.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code status_error;
            const std::string name = it->path().filename().string();
            if (!is_clip_name(name) || !fs::is_regular_file(it->symlink_status(status_error)))
                continue;
            std::error_code remove_error;
            if (fs::remove(it->path(), remove_error))
                ++removed;
            else
                std::printf("ERROR: cannot remove the microphone clip %s left by an earlier run: %s\n",
                            it->path().c_str(), remove_error.message().c_str());
        }
        if (error)
            std::printf("ERROR: cannot read the folder %s: %s\n", folder.c_str(), error.message().c_str());
        if (removed > 0)
            std::printf("INFO: removed %d microphone clip(s) left by an earlier run\n", removed);
        std::fflush(stdout);
    }
    // Held shared from now on. Another player starting at this moment holds the mark alone only
    // for the time of its own look at the folder.
    bool marked = false;
    for (int attempt = 0; attempt < 200 && !marked; ++attempt) {
        marked = flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!marked) {
        std::printf("ERROR: cannot mark %s as in use: %s\n", mark.c_str(), std::strerror(errno));
        std::fflush(stdout);
        close(fd);
        return removed;
    }
    held_mark = fd;
    return removed;
}

} // namespace identify_clips
