#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
namespace corkboard::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { Required, None };

std::string encode(std::string_view data, Alphabet alphabet, Padding padding);

// Decodes `text`. CR and LF are skipped wherever they stand. With
// Padding::None an "=" is an invalid character; with Padding::Required the
// input must come in whole padded quanta. The unused low bits of the last
// character are not checked. A fault gives "illegal base64 data at input
// byte N", N being the zero-based offset into `text` where decoding failed.
Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding);

}  // namespace corkboard::base64
