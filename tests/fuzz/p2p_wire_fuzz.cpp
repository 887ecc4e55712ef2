// Feeds arbitrary bytes to the parsers of the peer-to-peer datagrams and packets. The first
// byte picks the parser. Whatever a parser accepts must have its kind's exact length, fields
// within their bounds, and build back into the very same bytes.
#include "p2p/p2p_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Calls abort() rather than assert(), so the checks also hold in builds that define NDEBUG.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The length is compared first, because memcmp over a larger size could read past the end of the
// built buffer.
void same_bytes(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& built, std::size_t length)
{
    check(length == size);
    check(std::memcmp(built.data(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size)
{
    if (input_size == 0)
        return 0;
    // Values 0 to 5 each pick their own parser, while 6 and 7 both fall to the DATA parser.
    const unsigned which = input[0] % 8;
    const std::uint8_t* data = input + 1;
    const std::size_t size = input_size - 1;
    std::vector<std::uint8_t> built(2048);

    // Runs for every input, whichever parser is picked: a recognised kind must also pass as an
    // engine datagram and hold a full header.
    const int kind = p2p_kind_of(data, size);
    if (kind >= 0)
        check(p2p_is_engine_datagram(data, size) && size >= p2p_header_size);

    switch (which) {
    case 0: {
        p2p_ping ping;
        if (p2p_parse_ping(data, size, ping))
            same_bytes(data, size, built, p2p_build_ping(ping, built.data()));
        break;
    }
    case 1: {
        p2p_pong pong;
        if (p2p_parse_pong(data, size, pong)) {
            // Two fields of the layout are not read: compare around them.
            const std::size_t length = p2p_build_pong(pong, built.data());
            // Bytes 8 to 11 and 28 to 29 are left out of the comparison. The length goes first,
            // since size - 30 is unsigned and would wrap for a shorter input.
            check(length == size);
            check(std::memcmp(built.data(), data, 8) == 0);
            check(std::memcmp(built.data() + 12, data + 12, 16) == 0);
            check(std::memcmp(built.data() + 30, data + 30, size - 30) == 0);
        }
        break;
    }
    case 2: {
        p2p_session_hello hello;
        if (p2p_parse_hole_punch(data, size, hello))
            same_bytes(data, size, built, p2p_build_hole_punch(hello, built.data()));
        break;
    }
    case 3: {
        p2p_session_hello hello;
        if (p2p_parse_enet_connected(data, size, hello))
            same_bytes(data, size, built, p2p_build_enet_connected(hello, built.data()));
        break;
    }
    case 4: {
        int notification = 0;
        if (p2p_parse_notification(data, size, notification))
            same_bytes(data, size, built, p2p_build_notification(notification, built.data()));
        break;
    }
    case 5: {
        p2p_resource_request request;
        if (p2p_parse_resource_request(data, size, request)) {
            check(request.id_length >= 1);
            same_bytes(data, size, built, p2p_build_resource_request(request, built.data()));
        }
        break;
    }
    default: {
        p2p_data chunk;
        if (p2p_parse_data(data, size, chunk)) {
            // Must precede the copy below, which trusts this length to fit the buffer.
            check(chunk.length <= p2p_chunk_size);
            // The parsed chunk points into the input instead of holding a copy, so it is valid
            // only as long as the input is.
            check(chunk.bytes == data + p2p_data_header_size);
            const std::size_t length = p2p_build_data_header(chunk.offset, chunk.length, built.data());
            std::memcpy(built.data() + length, chunk.bytes, chunk.length);
            same_bytes(data, size, built, length + chunk.length);
        }
        break;
    }
    }
    return 0;
}
