#include "platform/quote.h"

#include <fmt/core.h>

#include "platform/utf8.h"

namespace corkboard {
namespace {

// Non-ASCII code points that are not printable: separators other than the
// ASCII space, format characters, private use and non-characters. This is a
// compact approximation of the Unicode categories Cc, Cf, Co, Zl, Zp and Zs,
// enough for quoting error texts and log values.
bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  if (c < 0xa0) return false;
  if (c == 0xa0 || c == 0xad || c == 0x1680 || c == 0x180e || c == 0x202f || c == 0x205f ||
      c == 0x3000 || c == 0x061c || c == 0x06dd || c == 0x070f || c == 0xfeff)
    return false;
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200f) ||
      (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
      (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000)
    return false;
  if ((c & 0xfffe) == 0xfffe || (c >= 0xfdd0 && c <= 0xfdef)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = utf8::decode(text.substr(i));
    if (cp == utf8::kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, len);
    i += len;
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (isPrintable(cp)) {
      out += raw;
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corkboard
