#include "platform/base64.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace corkboard::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotInAlphabet = 0xff;

std::string_view letters(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
}

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  map.fill(kNotInAlphabet);
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<uint8_t>(alphabet[i])] = i;
  return map;
}

constexpr DecodeMap kStandardMap = makeDecodeMap(kStandard);
constexpr DecodeMap kUrlSafeMap = makeDecodeMap(kUrlSafe);

Error corrupt(size_t offset) {
  return Error{fmt::format("illegal base64 data at input byte {}", offset)};
}

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

// Decodes one quantum (up to four characters, line breaks not counted)
// starting at `pos`, appending its bytes to `out` and advancing `pos`. The
// offsets reported for each fault are the ones Go's encoding/base64 reports,
// which clients of this system have long seen in error texts.
Status decodeQuantum(std::string_view src, size_t& pos, const DecodeMap& map, bool padded,
                     std::string& out) {
  std::array<uint8_t, 4> sextets{};
  size_t count = 4;  // characters that carry data in this quantum
  for (size_t j = 0; j < 4; ++j) {
    if (pos == src.size()) {
      if (j == 1 || (j > 1 && padded)) return fail(corrupt(pos - j));
      count = j;
      break;
    }
    const char in = src[pos++];
    const uint8_t value = map[static_cast<uint8_t>(in)];
    if (value != kNotInAlphabet) {
      sextets[j] = value;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (!padded || in != '=') return fail(corrupt(pos - 1));

    // Padding: only after two or three characters, "==" after two.
    if (j < 2) return fail(corrupt(pos - 1));
    if (j == 2) {
      while (pos < src.size() && isLineBreak(src[pos])) ++pos;
      if (pos == src.size()) return fail(corrupt(src.size()));
      if (src[pos] != '=') return fail(corrupt(pos - 1));
      ++pos;
    }
    while (pos < src.size() && isLineBreak(src[pos])) ++pos;
    if (pos < src.size()) return fail(corrupt(pos));  // data after the padding
    count = j;
    break;
  }
  const uint32_t bits = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 |
                        uint32_t{sextets[2]} << 6 | uint32_t{sextets[3]};
  // Two characters give one byte, three give two, four give three; the unused
  // low bits of a short quantum are ignored on purpose.
  for (size_t k = 0; k + 1 < count; ++k) out.push_back(static_cast<char>(bits >> (16 - 8 * k)));
  return {};
}

}  // namespace

std::string encode(std::string_view data, Alphabet alphabet, Padding padding) {
  const std::string_view table = letters(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 |
                       uint32_t{static_cast<uint8_t>(data[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(table[(v >> shift) & 0x3f]);
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
  out.push_back(table[(v >> 18) & 0x3f]);
  out.push_back(table[(v >> 12) & 0x3f]);
  if (rest == 2) out.push_back(table[(v >> 6) & 0x3f]);
  if (padding == Padding::Required) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const DecodeMap& map = alphabet == Alphabet::Standard ? kStandardMap : kUrlSafeMap;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t pos = 0;
  while (pos < text.size()) {
    Status st = decodeQuantum(text, pos, map, padding == Padding::Required, out);
    if (!st) return fail(st.error());
  }
  return out;
}

}  // namespace corkboard::base64
