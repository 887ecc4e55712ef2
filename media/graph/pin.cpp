/*
 * Carries data by pull: a read on an input pin goes to its peer output pin, whose owner filter
 * fills the buffer, and pins link up only when their formats are compatible.
 */
#include "media/graph/pin.h"

#include "media/graph/base_filter.h"

bool MediaFormat::isCompatible(const MediaFormat& a, const MediaFormat& b)
{
    if (a.majorType != b.majorType)
        return false;
    if (a.majorType == Other)
        return a.subtype == 0 || b.subtype == 0 || a.subtype == b.subtype;
    if (a.majorType != Audio)
        return false;
    // A -1 on either side accepts anything: 44100 against -1 matches, 44100 against 48000 does
    // not.
    auto matches = [](std::int32_t x, std::int32_t y) { return x == -1 || y == -1 || x == y; };
    return matches(a.sampleRate, b.sampleRate) && matches(a.channels, b.channels) &&
           matches(a.bitsPerSample, b.bitsPerSample);
}

bool Pin::connect(Pin* peer)
{
    if (peer == nullptr || !MediaFormat::isCompatible(peer->format(), format_))
        return false;
    // Only this pin's side is set, so MediaGraph::connect calls connect once from each pin.
    peer_ = peer;
    return true;
}

std::size_t InputPin::read(void* buffer, std::size_t bytes)
{
    Pin* source = peer();
    return source != nullptr ? source->read(buffer, bytes) : 0;
}

std::size_t OutputPin::read(void* buffer, std::size_t bytes)
{
    return owner()->read(buffer, bytes);
}
