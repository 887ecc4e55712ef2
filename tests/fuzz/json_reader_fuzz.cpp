// Feeds arbitrary bytes to the JSON reader. Whatever it accepts, the writer's text of the
// result must read back without error.
#include "core/net/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* first = reinterpret_cast<const char*>(data);
    json_value value;
    std::string error;
    const char* stop = parse_json(first, first + size, value, &error);
    if (stop < first || stop > first + size)
        std::abort();
    if (!error.empty())
        return 0;

    std::string text;
    value.serialize(text);
    json_value again;
    std::string again_error;
    parse_json(text.data(), text.data() + text.size(), again, &again_error);
    if (!again_error.empty())
        std::abort();
    std::string text_again;
    again.serialize(text_again);
    if (text_again != text)
        std::abort();
    return 0;
}
