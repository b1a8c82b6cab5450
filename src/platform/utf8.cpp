/*
 * Decodes and encodes UTF-8 one code point at a time. valid and length walk a string by decoding
 * its remaining suffix over and over, advancing by each returned length; a bad byte yields length
 * 1, so neither loop stalls.
 */
#include "platform/utf8.h"

namespace corkboard::utf8 {

std::pair<char32_t, size_t> decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2; leads above
  // F4 could only give values past U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut off by the end of input counts as one bad byte, like a bad lead byte.
  if (s.size() <= need) return {kInvalid, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // The minimum rejects overlong three- and four-byte forms; for example, E0 80 80 decodes to 0,
  // below 0x800. Surrogates are rejected too, as are the values past U+10FFFF that lead F4 allows.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {kInvalid, 1};
  return {cp, need + 1};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s.substr(i));
    if (cp == kInvalid) return false;
    i += len;
  }
  return true;
}

size_t length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode(s.substr(i)).second;
  return n;
}

}  // namespace corkboard::utf8
