// Feeds arbitrary bytes as the service's reply to every call. Whatever a response class reads
// from them, the text it writes back must read into the same members again.
#include "core/service/json_rpc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string write_text(core2::json_base& message)
{
    json_object o;
    message.to_json(o);
    std::string text;
    json_value(std::move(o)).serialize(text);
    return text;
}

json_object read_object_of(const std::string& text)
{
    json_value value;
    parse_json(text.data(), text.data() + text.size(), value);
    return value.as_object();
}

// Reads the reply into a fresh message, writes it, reads that text into another fresh
// message and checks that both write the same text.
template <class Make> void round_trip(const json_object& reply, Make make)
{
    std::unique_ptr<core2::json_base> first(make());
    if (!first)
        std::abort();
    first->from_json(reply);
    const std::string text = write_text(*first);
    std::unique_ptr<core2::json_base> second(make());
    second->from_json(read_object_of(text));
    if (write_text(*second) != text)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* first = reinterpret_cast<const char*>(data);
    json_value value;
    std::string error;
    parse_json(first, first + size, value, &error);
    // The exchange reads whatever object was built before a syntax error.
    const json_object& reply = value.as_object();

    for (int id = core2::login_id; id <= core2::get_account_online_peers_id; ++id)
        round_trip(reply, [id] { return core2::response_registry::instance().create(id); });
    round_trip(reply, [] { return new core2::json_error; });
    return 0;
}
