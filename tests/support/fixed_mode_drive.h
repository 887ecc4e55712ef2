// A drive whose file system fixes every file's mode at mount, as the FAT and exFAT file
// systems of USB sticks do: a fresh exFAT image mounted through FUSE on a loop device, with
// every file shown as 0777 whatever chmod is asked. It needs root, a free loop device, FUSE
// and the exfatprogs and exfat-fuse tools (the kernel here has no FAT driver of its own);
// where one is missing nothing is mounted and the reason is given.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace tavrolinde_test {

class fixed_mode_drive
{
public:
    // Mounts the drive on `mount_point`, an existing folder; what it held is hidden until
    // the drive is unmounted.
    explicit fixed_mode_drive(const std::filesystem::path& mount_point);
    // Unmounts the drive and gives its loop device back.
    ~fixed_mode_drive();
    fixed_mode_drive(const fixed_mode_drive&) = delete;
    fixed_mode_drive& operator=(const fixed_mode_drive&) = delete;

    // Empty when the drive is mounted, else why it is not.
    const std::string& unavailable_reason() const { return reason_; }

private:
    temp_dir image_folder_;
    std::filesystem::path mount_point_;
    std::string loop_device_;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace tavrolinde_test
