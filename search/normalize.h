// Name normalisation, applied alike to indexed names and to queries.
#pragma once

#include <cstdint>
#include <string>

namespace core2 {

// Folds a capital to its small letter by a fixed table; every result has the UTF-8 length of
// its input, so folding never changes a name's byte length.
std::uint32_t fold_code_point(std::uint32_t cp);

// Valid UTF-8 (each invalid sequence becomes U+FFFD), capitals folded.
std::string normalize_name(const std::string& text);

} // namespace core2
