#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corkboard::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the first character of `s`. Returns the code point and its length
// in bytes; an empty input, a byte that starts no valid sequence, an overlong
// form, a surrogate or a value above U+10FFFF gives {kInvalid, 1} (length 0
// for empty input), so callers step over one bad byte at a time.
std::pair<char32_t, size_t> decode(std::string_view s);

// Appends the UTF-8 form of `cp` (which must be a valid scalar value).
void append(std::string& out, char32_t cp);

// True when `s` is entirely valid UTF-8.
bool valid(std::string_view s);

// Number of characters, counting each invalid byte as one.
size_t length(std::string_view s);

}  // namespace corkboard::utf8
