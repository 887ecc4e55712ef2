#pragma once

#include "media/graph/media_format.h"

#include <cstddef>

class BaseFilter;

// A connection point of a filter. Data is pulled: reading an input pin reads its peer output
// pin, and reading an output pin makes its owner filter produce the bytes.
class Pin
{
public:
    Pin(BaseFilter* owner, const MediaFormat& format) : owner_(owner), format_(format) {}
    virtual ~Pin() = default;

    // Stores the peer when its format is compatible with ours; otherwise keeps the old peer.
    virtual bool connect(Pin* peer);
    virtual std::size_t read(void* buffer, std::size_t bytes) = 0;

    BaseFilter* owner() const { return owner_; }
    const MediaFormat& format() const { return format_; }
    Pin* peer() const { return peer_; }

private:
    BaseFilter* owner_;
    MediaFormat format_;
    Pin* peer_ = nullptr;
};

class InputPin : public Pin
{
public:
    using Pin::Pin;
    // Reading an unconnected input pin delivers nothing.
    std::size_t read(void* buffer, std::size_t bytes) override;
};

class OutputPin : public Pin
{
public:
    using Pin::Pin;
    std::size_t read(void* buffer, std::size_t bytes) override;
};
