/*
 * Lists mounted USB volumes by joining two sources: the block devices udev reports on the USB bus
 * and the kernel's mount table. A scan first enumerates the devices, then reads the mount table
 * afresh, and keeps a device only when an entry matches its device number or node path. The
 * parsing helpers cut mountinfo lines into fields and undo their escapes, passing over lines they
 * cannot use. A scanner keeps nothing between scans but the path of the table.
 */
#include "platform/usb_storage.h"

#include <libudev.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/sysmacros.h>

namespace core2 {

namespace {

// Undoes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash) of a field.
std::string unescape_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; a shorter tail, or one that is not octal, is
        // copied unchanged. "\040" gives 4 * 8 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            bool octal = true;
            int value = 0;
            for (char c : digits) {
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            // Three octal digits reach 511, so "\400" (256) would not fit a byte and stays
            // literal.
            if (octal && value < 256) {
                out.push_back(static_cast<char>(value));
                // Passes the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The fields are views into `line`, so its text must outlive them. Runs of spaces yield no empty
// fields.
std::vector<std::string_view> split_spaces(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            break;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// Nine digits at most keep the value below 2^32, so the sum cannot wrap. `out` is written only on
// success.
bool parse_unsigned(std::string_view text, unsigned& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out = value;
    return true;
}

struct udev_deleter
{
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string property(udev_device* dev, const char* name)
{
    const char* value = udev_device_get_property_value(dev, name);
    return value ? value : "";
}

// Returns a pointer into `mounts`, or null; the first entry that matches in either way wins.
const mount_entry* find_mount(const std::vector<mount_entry>& mounts, dev_t devnum, const char* devnode)
{
    for (const mount_entry& m : mounts) {
        if (devnum != 0 && m.major == major(devnum) && m.minor == minor(devnum))
            return &m;
        // Some file systems, btrfs among them, are listed under a device number that is not the
        // block device's own; the source path still finds those.
        if (devnode && m.source == devnode)
            return &m;
    }
    return nullptr;
}

} // namespace

std::vector<mount_entry> parse_mountinfo(std::string_view text)
{
    // id parent major:minor root mount-point options [optional fields...] - fstype source super
    std::vector<mount_entry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::vector<std::string_view> fields = split_spaces(text.substr(pos, end - pos));
        // After a last line without a newline this lands past the end, which also stops the loop.
        pos = end + 1;

        std::size_t separator = 0;
        // The number of optional fields varies, so the "-" has to be searched for. In "40 25 8:17
        // / /media/stick rw shared:5 - vfat /dev/sdb1 rw" it is field 7 and the source field 9.
        // Zero can mean "not found" because the search starts at 6.
        for (std::size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == "-") {
                separator = i;
                break;
            }
        if (separator == 0 || separator + 2 >= fields.size())
            continue;
        const std::string_view numbers = fields[2];
        const std::size_t colon = numbers.find(':');
        mount_entry entry;
        if (colon == std::string_view::npos || !parse_unsigned(numbers.substr(0, colon), entry.major) ||
            !parse_unsigned(numbers.substr(colon + 1), entry.minor))
            continue;
        entry.mount_point = unescape_field(fields[4]);
        entry.source = unescape_field(fields[separator + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<mount_entry> read_mountinfo(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Read to the end as a stream, because files under /proc report a size of zero.
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until the parse returns, and the entries hold their own copies.
    return parse_mountinfo(text.str());
}

int parse_usb_number(std::string_view hex)
{
    unsigned value = 0;
    const char* end = hex.data() + hex.size();
    // from_chars stops at the first character that is no hex digit, so the end must be reached:
    // "0781" gives 1921, "07g1" gives -1.
    if (hex.size() != 4 || std::from_chars(hex.data(), end, value, 16).ptr != end)
        return -1;
    return static_cast<int>(value);
}

udev_usb_scanner::udev_usb_scanner(std::string mountinfo_path) : mountinfo_path_(std::move(mountinfo_path)) {}

std::optional<std::vector<usb_storage_info>> udev_usb_scanner::scan()
{
    std::unique_ptr<udev, udev_deleter> u(udev_new());
    if (!u)
        return std::nullopt;
    std::unique_ptr<udev_enumerate, udev_deleter> e(udev_enumerate_new(u.get()));
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "block") < 0 ||
        udev_enumerate_add_match_property(e.get(), "ID_BUS", "usb") < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return std::nullopt;

    // Read once, so that one scan compares its devices with a single state of the table.
    const std::vector<mount_entry> mounts = read_mountinfo(mountinfo_path_);
    std::vector<usb_storage_info> found;
    udev_list_entry* item;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(e.get()))
    {
        std::unique_ptr<udev_device, udev_deleter> dev(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(item)));
        // The device may have been unplugged since the enumeration.
        if (!dev)
            continue;
        const char* devtype = udev_device_get_devtype(dev.get());
        const bool partition = devtype && std::string_view(devtype) == "partition";
        // A whole disk counts only when it carries a file system itself (no partition
        // table); an empty card slot or a partitioned disk is reached through its partitions.
        if (!partition && property(dev.get(), "ID_FS_USAGE") != "filesystem")
            continue;
        const mount_entry* mount = find_mount(mounts, udev_device_get_devnum(dev.get()),
                                              udev_device_get_devnode(dev.get()));
        if (!mount)
            continue;

        usb_storage_info info;
        info.id = property(dev.get(), "ID_SERIAL");
        if (info.id.empty())
            info.id = udev_device_get_sysname(dev.get());
        if (partition) {
            std::string number = property(dev.get(), "ID_PART_ENTRY_NUMBER");
            if (number.empty()) {
                // When udev has no partition number, the kernel's own attribute supplies it.
                const char* attr = udev_device_get_sysattr_value(dev.get(), "partition");
                number = attr ? attr : "";
            }
            if (!number.empty())
                info.id += "-part" + number;
        }
        info.vendor_name = property(dev.get(), "ID_VENDOR");
        info.product_name = property(dev.get(), "ID_MODEL");
        info.vendor_number = parse_usb_number(property(dev.get(), "ID_VENDOR_ID"));
        info.product_number = parse_usb_number(property(dev.get(), "ID_MODEL_ID"));
        info.friendly_name = property(dev.get(), "ID_FS_LABEL");
        if (info.friendly_name.empty()) {
            info.friendly_name = info.vendor_name;
            if (!info.product_name.empty())
                info.friendly_name += (info.friendly_name.empty() ? "" : " ") + info.product_name;
        }
        info.mount_point = mount->mount_point;
        found.push_back(std::move(info));
    }
    return found;
}

} // namespace core2
