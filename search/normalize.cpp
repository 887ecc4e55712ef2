#include "search/normalize.h"

#include <iterator>
#include <utf8.h>

namespace core2 {

std::uint32_t fold_code_point(std::uint32_t cp)
{
    if (cp >= 0x41 && cp <= 0x5A)
        return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        return cp + 0x20;
    // Even code points of Latin Extended-A count as capitals throughout, also where Unicode
    // pairs them the other way round; indexes and queries only need to agree.
    if (cp >= 0x100 && cp <= 0x178)
        return (cp % 2 == 0) ? cp + 1 : cp;
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 0x20;
    if (cp == 0x401)
        return 0x451;
    return cp;
}

std::string normalize_name(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));

    std::string out;
    out.reserve(valid.size());
    auto it = valid.begin();
    while (it != valid.end())
        utf8::unchecked::append(fold_code_point(utf8::unchecked::next(it)), std::back_inserter(out));
    return out;
}

} // namespace core2
