/*
 * Holds device records by id, each one the list's own copy made by create_usb_device, so neither a
 * caller nor a copied list shares a record with it.
 */
#include "core/devices/usb_device.h"

namespace core2 {

usb_devices_list::usb_devices_list(const usb_devices_list& other)
{
    for (const auto& [id, device] : other)
        add(*device);
}

bool usb_devices_list::add(const usb_device& device)
{
    // The first record with an id stays; a later one is refused.
    if (devices_.count(device.id()))
        return false;
    std::unique_ptr<usb_device> copy(create_usb_device(device));
    std::string key = copy->id();
    devices_.emplace(std::move(key), std::move(copy));
    return true;
}

bool usb_devices_list::remove(const std::string& id)
{
    return devices_.erase(id) > 0;
}

const usb_device* usb_devices_list::find(const std::string& id) const
{
    if (devices_.empty())
        return nullptr;
    auto it = devices_.find(id);
    // The list keeps ownership: the pointer dies with the entry.
    return it == devices_.end() ? nullptr : it->second.get();
}

} // namespace core2
