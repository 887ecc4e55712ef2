// Each message kind is taken only at its exact length; DATA only when its count matches.
#include "p2p/p2p_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds a datagram of exactly the given size: three zero bytes, the kind, then nonzero filler.
// The buffer starts with at least 4 bytes so the header writes stay in bounds, and the final
// resize cuts it back; size 3 would leave only the zeros, without a kind.
bytes message(std::uint8_t kind, std::size_t size)
{
    bytes out(std::max<std::size_t>(size, 4), 0x5A);
    out[0] = out[1] = out[2] = 0;
    out[3] = kind;
    out.resize(size);
    return out;
}

TEST(Wire, EveryKindOnlyAtItsExactLength)
{
    struct kind_case
    {
        const char* name;
        std::uint8_t kind;
        // Equal to longest for the fixed-size kinds; only the resource request, whose id varies in
        // length, spans a range.
        std::size_t shortest;
        std::size_t longest;
        // Gives each parser its own output object and drops the fields, so this table checks
        // acceptance alone.
        std::function<bool(const bytes&)> parse;
    };
    const kind_case cases[] = {
        {"ping", p2p_kind_ping, p2p_ping_size, p2p_ping_size,
         [](const bytes& b) { p2p_ping m; return p2p_parse_ping(b.data(), b.size(), m); }},
        {"pong", p2p_kind_pong, p2p_pong_size, p2p_pong_size,
         [](const bytes& b) { p2p_pong m; return p2p_parse_pong(b.data(), b.size(), m); }},
        {"hole punch", p2p_kind_hole_punch, p2p_hole_punch_size, p2p_hole_punch_size,
         [](const bytes& b) { p2p_session_hello m; return p2p_parse_hole_punch(b.data(), b.size(), m); }},
        {"enet connected", p2p_kind_enet_connected, p2p_enet_connected_size, p2p_enet_connected_size,
         [](const bytes& b) { p2p_session_hello m; return p2p_parse_enet_connected(b.data(), b.size(), m); }},
        {"stop", p2p_kind_stop, p2p_notification_size, p2p_notification_size,
         [](const bytes& b) { int k; return p2p_parse_notification(b.data(), b.size(), k); }},
        {"resource request", p2p_kind_resource_request, p2p_resource_request_min, p2p_resource_request_max,
         [](const bytes& b) { p2p_resource_request m; return p2p_parse_resource_request(b.data(), b.size(), m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.parse(message(c.kind, c.shortest)));
        EXPECT_TRUE(c.parse(message(c.kind, c.longest)));
        EXPECT_FALSE(c.parse(message(c.kind, c.shortest - 1)));
        EXPECT_FALSE(c.parse(message(c.kind, c.longest + 1)));
        // Another kind at the right length, and a header whose third byte is not zero.
        EXPECT_FALSE(c.parse(message(c.kind == p2p_kind_pong ? p2p_kind_hole_punch : p2p_kind_pong, c.shortest)));
        bytes bad_header = message(c.kind, c.shortest);
        // Only the high nibble is set: p2p_is_engine_datagram lets such a header through, so the
        // parsers have to refuse it themselves.
        bad_header[2] = 0x10;
        EXPECT_FALSE(c.parse(bad_header));
    }
}

TEST(Wire, ResourceRequestAndDataFields)
{
    p2p_resource_request request;
    request.offset = 0x01020304;
    request.length = 5000;
    request.id_length = 5;
    // The id is raw bytes without a terminator; id_length alone says where it ends.
    std::memcpy(request.id, "d*sp0", 5);
    bytes built(p2p_resource_request_max);
    built.resize(p2p_build_resource_request(request, built.data()));
    // 4 header bytes, 4 of offset, 4 of length and the 5 id bytes.
    ASSERT_EQ(built.size(), 17u);
    EXPECT_EQ(built[4], 0x01); // network order
    p2p_resource_request back;
    ASSERT_TRUE(p2p_parse_resource_request(built.data(), built.size(), back));
    EXPECT_EQ(back.offset, 0x01020304u);
    EXPECT_EQ(back.length, 5000u); // the server clamps, the parser reports
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.id), back.id_length), "d*sp0");

    struct data_case
    {
        std::uint32_t announced;
        std::size_t payload;
        bool accepted;
    };
    // 1025 matches its payload but is over the 1024 limit. The last row announces a count so large
    // that adding a header size in 32 bits would wrap; it must still be refused.
    const data_case cases[] = {
        {0, 0, true}, {1024, 1024, true}, {1025, 1025, false}, {10, 9, false}, {10, 11, false}, {0xFFFFFFFF, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        bytes packet(p2p_data_header_size + c.payload, 7);
        p2p_build_data_header(2048, c.announced, packet.data());
        p2p_data data;
        EXPECT_EQ(p2p_parse_data(packet.data(), packet.size(), data), c.accepted);
        // The output is checked only after a successful parse; a refused packet promises nothing
        // about its fields.
        if (c.accepted) {
            EXPECT_EQ(data.offset, 2048u);
        }
    }
    p2p_data data;
    // Seven bytes of the request built above, ending inside its offset field.
    EXPECT_FALSE(p2p_parse_data(built.data(), 7, data));
}

TEST(Wire, EngineDatagramsAreToldApartFromEnet)
{
    const std::uint8_t engine[] = {0, 0, 0, 3};
    const std::uint8_t high_nibble[] = {0, 0, 0xF0, 3};
    const std::uint8_t enet_command[] = {0, 0, 0x82, 1}; // an ENet command number in the low nibble
    // The third byte's low nibble is zero here, so the nonzero first two bytes have to give it
    // away.
    const std::uint8_t enet_peer[] = {0x0F, 0xFF, 0x80, 0};
    EXPECT_TRUE(p2p_is_engine_datagram(engine, 4));
    EXPECT_TRUE(p2p_is_engine_datagram(high_nibble, 4));
    EXPECT_FALSE(p2p_is_engine_datagram(engine, 3));
    EXPECT_FALSE(p2p_is_engine_datagram(enet_command, 4));
    EXPECT_FALSE(p2p_is_engine_datagram(enet_peer, 4));
    // Passing as an engine datagram does not make it a message: with the high nibble set it has no
    // kind.
    EXPECT_EQ(p2p_kind_of(high_nibble, 4), -1);
    // The two bytes differ, so a swap done in one direction only would show as 0x3412.
    EXPECT_EQ(p2p_port_to_host(p2p_port_to_network(0x1234)), 0x1234);
}

} // namespace
