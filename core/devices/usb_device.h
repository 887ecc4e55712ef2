// An attached USB storage device as the core sees it, and the lists of them that each
// device scan produces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace core2 {

class usb_device
{
public:
    virtual std::string friendly_name() const = 0;
    virtual std::string vendor_name() const = 0;
    virtual std::string product_name() const = 0;
    // The folder the device is mounted on, or empty.
    virtual std::string mount_point() const = 0;
    virtual std::int32_t vendor_number() const = 0;  // -1 when none
    virtual std::int32_t product_number() const = 0; // -1 when none
    // Identifies the device; the key of every list.
    virtual std::string id() const = 0;
    // Makes this record a copy of `other`.
    virtual void assign(const usb_device& other) = 0;
    virtual ~usb_device() = default;
};

// The platform's record: a new empty one, or a copy of `other`. The caller owns it.
usb_device* create_usb_device();
usb_device* create_usb_device(const usb_device& other);

// Records keyed by id (byte-wise order), each the list's own copy.
class usb_devices_list
{
public:
    using map_type = std::map<std::string, std::unique_ptr<usb_device>>;

    usb_devices_list() = default;
    // Copies every record of `other` again.
    usb_devices_list(const usb_devices_list& other);
    usb_devices_list& operator=(const usb_devices_list&) = delete;
    virtual ~usb_devices_list() = default;

    // Stores a copy of `device`; false (and nothing added) when its id is listed already.
    bool add(const usb_device& device);
    // Deletes the record with `id`; false when there is none.
    bool remove(const std::string& id);
    // The record with `id`, or null.
    const usb_device* find(const std::string& id) const;

    std::size_t size() const { return devices_.size(); }
    bool empty() const { return devices_.empty(); }
    map_type::const_iterator begin() const { return devices_.begin(); }
    map_type::const_iterator end() const { return devices_.end(); }

private:
    map_type devices_;
};

} // namespace core2
