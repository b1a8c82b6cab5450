#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace corkboard::url {

// Escapes text for a URL query component, byte by byte: A-Z a-z 0-9 - _ . ~
// pass, a blank becomes "+", every other byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view text);

// Decodes %XX escapes as in a URL path segment ("+" stays "+"). A "%" not
// followed by two hex digits fails with `invalid URL escape "%zz"`, quoting
// the "%" and at most two bytes after it.
Result<std::string> pathUnescape(std::string_view text);

// Decodes a query component: like pathUnescape, but "+" becomes a blank.
Result<std::string> queryUnescape(std::string_view text);

// Lexical path cleaning: collapses repeated "/", drops "." segments, lets
// ".." remove the segment before it (never going above the root of a rooted
// path), and removes a trailing "/". "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace corkboard::url
