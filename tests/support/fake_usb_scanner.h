// A USB storage scanner that returns the lists a test gives it.
#pragma once

#include "platform/usb_storage.h"

#include <optional>
#include <string>
#include <vector>

namespace tavrolinde_test {

class fake_usb_scanner : public core2::usb_storage_scanner
{
public:
    // What the next scans return; nothing stands for a failed enumeration.
    std::optional<std::vector<core2::usb_storage_info>> devices = std::vector<core2::usb_storage_info>{};
    int scans = 0;

    std::optional<std::vector<core2::usb_storage_info>> scan() override
    {
        ++scans;
        return devices;
    }
};

inline core2::usb_storage_info usb_volume(const std::string& id, const std::string& mount_point,
                                          const std::string& name = "")
{
    core2::usb_storage_info info;
    info.id = id;
    info.mount_point = mount_point;
    info.friendly_name = name.empty() ? id : name;
    return info;
}

} // namespace tavrolinde_test
