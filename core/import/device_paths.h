// A storage device's songs are the device's wherever it is mounted. Its own database names
// each file by its full path, mount folder included, and records the mount folder it was last
// imported at ("device_root" in its kv_store). When the device comes back at another folder
// (another computer, another user, or the old mount folder still in the way), its rows are
// moved to the new folder before its files are looked up, so that each file finds its row
// again; and a sync carries the new paths to the songs the library took from the device.
#pragma once

#include <string>

namespace orm {
class dbo;
}

namespace core2 {

// The key under which a device's database keeps the folder it was last imported at.
extern const char* const device_root_key;

// What moving a device database's rows to the device's current folder did.
struct device_rows_moved
{
    bool ok = true;
    // Rows whose path now starts with the current folder.
    int moved = 0;
    // Rows dropped because another row already names the same file at the current folder
    // (a device imported at two folders before the folder was recorded).
    int doubles = 0;
};

// Moves the rows of the device database `db` that lie under another folder than `root` (the
// device's mount folder now) to `root`, keeps one row per file, and records `root`. A row's
// earlier folder is the recorded one, or, in a database written before the folder was
// recorded, the folder under which the rest of its path names an existing file of the device.
// A row whose folder cannot be told stays as it is. One transaction; false when it failed
// (nothing is changed then).
device_rows_moved move_device_rows(orm::dbo& db, const std::string& root);

// Gives the library's songs that came from the device of `device` (its database) the paths
// the device names the same songs by now: the songs pair by title, artist and content hash, in
// the order of their ids, as a merge pairs them. A song the library holds more often than the
// device (the device was merged at two folders before its folder was recorded) keeps its first
// rows and loses the rest. Returns false when it failed (nothing is changed then).
bool follow_device_paths(orm::dbo& device, orm::dbo& library);

} // namespace core2
