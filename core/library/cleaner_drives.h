// The drives the cleaner meets: which file systems are mounted now, which ones the system's
// table mounts, and which ones held songs of the library when the cleaner last looked. A song
// whose file is not found is judged gone only when the drive it lies on is there: a folder
// that is where a drive is mounted is an empty directory while the drive is away, and its
// songs are not found there without being deleted.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace core2 {

class cleaner_drives
{
public:
    struct mount
    {
        // Absolute, lexically normal.
        std::filesystem::path point;
        // The file system's type ("ext4", "nfs", "autofs", ...).
        std::string type;
    };

    // The tables as read from the given files (the system's: "/proc/self/mountinfo" and
    // "/etc/fstab"), with the mount points remembered from earlier passes. A table that
    // cannot be read counts as empty; no mount at all leaves only "/" mounted.
    static cleaner_drives read(const std::string& mountinfo, const std::string& fstab,
                               const std::vector<std::string>& remembered);

    // The file systems mounted now, in the table's order (a later one at the same point lies
    // over an earlier one).
    const std::vector<mount>& mounted() const { return mounted_; }

    // The mount the path (absolute, its existing part resolved) lies on now: the deepest
    // mount point it lies at or below; "/" when the table names none.
    mount mounted_at(const std::filesystem::path& resolved) const;

    // The mount point whose drive is away for a file at `resolved` (absolute, its existing
    // part resolved), or an empty path: a point of the system's table or a remembered one
    // that the file lies below and that is deeper than what is mounted there now, or an
    // automount point whose file system is not mounted over it.
    std::filesystem::path away(const std::filesystem::path& resolved) const;

    // The remembered points, and those of the system's table, in no order.
    const std::set<std::filesystem::path>& expected() const { return expected_; }
    const std::set<std::filesystem::path>& remembered() const { return remembered_; }

    // The remembered points as stored in the setting "music_mount_points" (one a line).
    static std::vector<std::string> parse_remembered(const std::string& text);
    static std::string format_remembered(const std::set<std::filesystem::path>& points);

private:
    std::vector<mount> mounted_;
    std::set<std::filesystem::path> expected_;
    std::set<std::filesystem::path> remembered_;
};

// Whether `path` lies at or below `folder` (both absolute, lexically normal).
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The path with its existing part resolved (links followed), the rest kept as written; the
// path itself when that fails. May wait on a file system that does not answer.
std::filesystem::path resolved_path(const std::filesystem::path& path);

} // namespace core2
