// USB mass-storage volumes as this computer sees them: the block devices on the USB bus
// (from udev) that are mounted (from the mount table), with the names and numbers udev
// gives them. A scan is always complete; the core compares scans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core2 {

// One mounted USB volume.
struct usb_storage_info
{
    // ID_SERIAL of the drive plus "-part" and the partition number for a partition; stable
    // across plug-ins of the same stick.
    std::string id;
    // The volume label, else the vendor and model names.
    std::string friendly_name;
    std::string vendor_name;  // ID_VENDOR
    std::string product_name; // ID_MODEL
    // The folder the volume is mounted on; the first mount in the mount table.
    std::string mount_point;
    int vendor_number = -1;  // ID_VENDOR_ID, -1 when absent or malformed
    int product_number = -1; // ID_MODEL_ID, -1 when absent or malformed
};

// The source of complete device scans, so that detection can run on synthetic lists.
class usb_storage_scanner
{
public:
    virtual ~usb_storage_scanner() = default;
    // Every mounted USB volume, in no particular order; nothing when the enumeration itself
    // failed (the previous scan then stays in force).
    virtual std::optional<std::vector<usb_storage_info>> scan() = 0;
};

// One line of a mountinfo file.
struct mount_entry
{
    unsigned major = 0, minor = 0;
    std::string mount_point; // unescaped
    std::string source;      // unescaped, e.g. "/dev/sdb1"
};

// Parses mountinfo text (proc(5)); malformed lines are skipped.
std::vector<mount_entry> parse_mountinfo(std::string_view text);
// Reads and parses a mountinfo file; empty when it cannot be read.
std::vector<mount_entry> read_mountinfo(const std::string& path);

// A USB vendor or product number as udev writes it: exactly four hexadecimal digits.
// -1 for anything else.
int parse_usb_number(std::string_view hex);

// The scanner over libudev and a mountinfo file (the process's own mount table unless a
// path is given).
class udev_usb_scanner : public usb_storage_scanner
{
public:
    explicit udev_usb_scanner(std::string mountinfo_path = "/proc/self/mountinfo");
    std::optional<std::vector<usb_storage_info>> scan() override;

    const std::string& mountinfo_path() const { return mountinfo_path_; }

private:
    std::string mountinfo_path_;
};

} // namespace core2
