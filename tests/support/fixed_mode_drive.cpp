/*
 * Builds a mounted exFAT drive in steps: an image file, a file system in it, a loop device over
 * it, and a FUSE mount. The first step to fail stores its reason and returns. loop_device_ and
 * mounted_ record how far the constructor got, and the destructor undoes just that.
 */
#include "support/fixed_mode_drive.h"

#include "support/child_process.h"
#include "support/file_bytes.h"

#include <unistd.h>

namespace tavrolinde_test {

namespace {

// The system tools live in the superuser's folders, which a test's PATH may lack.
std::string tool(const std::string& name)
{
    // Takes the first folder holding an executable of this name, else returns the bare name.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

} // namespace

fixed_mode_drive::fixed_mode_drive(const std::filesystem::path& mount_point) : mount_point_(mount_point)
{
    if (::geteuid() != 0) {
        reason_ = "mounting a drive needs root";
        return;
    }
    const std::string image = image_folder_.file("drive.img");
    const std::string log = image_folder_.file("tools.log");
    {
        // resize_file needs an existing file, so an empty one is written first; 16 << 20 makes it
        // 16777216 bytes.
        std::error_code error;
        write_file(image, "");
        std::filesystem::resize_file(image, 16 << 20, error);
    }
    if (!run_child_process(tool("mkfs.exfat"), {image}, log)) {
        reason_ = "mkfs.exfat failed (exfatprogs installed?): " + read_file(log);
        return;
    }
    // A separate output file, since its whole text is taken as the device name.
    const std::string attached = image_folder_.file("losetup.out");
    if (!run_child_process(tool("losetup"), {"--find", "--show", image}, attached)) {
        reason_ = "no loop device: " + read_file(attached);
        return;
    }
    // Stored before mounting, so that the destructor detaches the device even when the mount
    // fails. "/dev/loop7\n" becomes "/dev/loop7".
    loop_device_ = read_file(attached);
    while (!loop_device_.empty() && (loop_device_.back() == '\n' || loop_device_.back() == '\r'))
        loop_device_.pop_back();
    // umask=0: every file shows 0777, and chmod changes nothing.
    if (!run_child_process(tool("mount.exfat-fuse"), {"-o", "umask=0", loop_device_, mount_point_.string()},
                           log)) {
        reason_ = "mount.exfat-fuse failed (exfat-fuse installed, /dev/fuse there?): " + read_file(log);
        return;
    }
    mounted_ = true;
}

// The unmount precedes the detach because the mount uses the loop device. The image's folder is a
// member, so it goes only after this body has run.
fixed_mode_drive::~fixed_mode_drive()
{
    const std::string log = image_folder_.file("tools.log");
    // A lazy unmount when something still holds a file of the drive open.
    if (mounted_ && !run_child_process(tool("umount"), {mount_point_.string()}, log))
        run_child_process(tool("umount"), {"-l", mount_point_.string()}, log);
    if (!loop_device_.empty())
        run_child_process(tool("losetup"), {"-d", loop_device_}, log);
}

} // namespace tavrolinde_test
