#include "platform/mime_sniff.h"

#include <array>
#include <cstdint>
#include <optional>

namespace corkboard::http {
namespace {

using namespace std::string_view_literals;  // byte patterns hold NULs

uint8_t at(std::string_view d, size_t i) {
  return static_cast<uint8_t>(d[i]);
}

bool isWhitespace(uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Bytes that never occur in text: control characters other than tab, line
// feed, form feed, carriage return and escape.
bool isBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

size_t skipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(at(d, i))) ++i;
  return i;
}

// A pattern with a mask: byte i of the data, with mask[i] and-ed in, must
// equal pattern[i]. An empty mask compares every bit.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view d, const Signature& s) {
  if (d.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    uint8_t m = s.mask.empty() ? 0xFF : at(s.mask, i);
    if ((at(d, i) & m) != at(s.pattern, i)) return false;
  }
  return true;
}

template <size_t N>
std::optional<std::string_view> firstMatch(std::string_view d, const std::array<Signature, N>& t) {
  for (const Signature& s : t) {
    if (matches(d, s)) return s.type;
  }
  return std::nullopt;
}

// An HTML tag after optional leading whitespace, letters in either case, and
// then a blank or ">" so that "<Bogus" is not taken for "<B".
bool matchesHtmlTag(std::string_view d, std::string_view tag) {
  size_t s = skipWhitespace(d);
  if (d.size() < s + tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t c = at(d, s + i);
    uint8_t t = at(tag, i);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  uint8_t end = at(d, s + tag.size());
  return end == 0x20 || end == 0x3E;
}

std::optional<std::string_view> sniffMarkup(std::string_view d) {
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(d, tag)) return "text/html; charset=utf-8";
  }
  if (d.substr(skipWhitespace(d)).starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("%!PS-Adobe-")) return "application/postscript";
  return std::nullopt;
}

std::optional<std::string_view> sniffByteOrderMark(std::string_view d) {
  static constexpr std::array<Signature, 3> kMarks = {{
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
  }};
  return firstMatch(d, kMarks);
}

std::optional<std::string_view> sniffImage(std::string_view d) {
  static constexpr std::array<Signature, 8> kImages = {{
      {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},  // cursor
      {"BM"sv, {}, "image/bmp"},
      {"GIF87a"sv, {}, "image/gif"},
      {"GIF89a"sv, {}, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
  }};
  return firstMatch(d, kImages);
}

uint32_t bigEndian32(std::string_view d, size_t i) {
  return uint32_t{at(d, i)} << 24 | uint32_t{at(d, i + 1)} << 16 | uint32_t{at(d, i + 2)} << 8 |
         uint32_t{at(d, i + 3)};
}

// An ISO media file whose "ftyp" box names an "mp4" brand, major or
// compatible.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (ID 0x4282) says "webm" within the
// first 38 bytes.
bool isWebm(std::string_view d) {
  if (!d.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    size_t j = i + 2;
    if (j >= d.size()) return false;
    // The element size is a variable-length integer: its width is one more
    // than the number of leading zero bits of its first byte.
    size_t width = 1;
    for (uint8_t mask = 0x80; width < 8 && (at(d, j) & mask) == 0; mask >>= 1) ++width;
    j += width;
    while (j < d.size() && at(d, j) == 0) ++j;  // the value may be zero-padded
    return j < d.size() && d.substr(j).starts_with("webm");
  }
  return false;
}

// The size of the MPEG audio layer III frame whose header starts at `s`, or
// nothing when no valid header is there. Free-format and reserved values are
// refused, since a chance byte pair 0xFF 0xEx is common in binary data.
std::optional<size_t> mp3FrameSize(std::string_view d, size_t s) {
  if (d.size() < s + 4) return std::nullopt;
  uint8_t b1 = at(d, s + 1), b2 = at(d, s + 2);
  if (at(d, s) != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
  uint8_t version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  uint8_t layer = (b1 >> 1) & 3;    // 1: layer III
  uint8_t rateIndex = b2 >> 4;
  uint8_t freqIndex = (b2 >> 2) & 3;
  if (version == 1 || layer != 1 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3) {
    return std::nullopt;
  }
  static constexpr uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,
                                             64000,  80000,  96000,  112000, 128000,
                                             160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMpeg2Rates[] = {0,     8000,   16000,  24000,  32000,
                                             40000, 48000,  56000,  64000,  80000,
                                             96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kMpeg1Freqs[] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  uint32_t bitRate = mpeg1 ? kMpeg1Rates[rateIndex] : kMpeg2Rates[rateIndex];
  uint32_t freq = kMpeg1Freqs[freqIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  size_t padding = (b2 >> 1) & 1;
  return size_t{(mpeg1 ? 144u : 72u) * bitRate / freq} + padding;
}

// MP3 without an ID3 tag: two frame headers in a row, the second exactly
// where the first frame says it ends.
bool isMp3WithoutId3(std::string_view d) {
  std::optional<size_t> first = mp3FrameSize(d, 0);
  return first && *first >= 4 && mp3FrameSize(d, *first).has_value();
}

std::optional<std::string_view> sniffAudioVideo(std::string_view d) {
  static constexpr std::array<Signature, 6> kMedia = {{
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, {}, "audio/mpeg"},
      {"OggS\x00"sv, {}, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  }};
  if (auto t = firstMatch(d, kMedia)) return t;
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";
  if (isMp3WithoutId3(d)) return "audio/mpeg";
  return std::nullopt;
}

std::optional<std::string_view> sniffFont(std::string_view d) {
  // Embedded OpenType: "LP" at offset 34, anything before it.
  static constexpr std::string_view kEotPattern =
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
  static constexpr std::string_view kEotMask =
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;
  static constexpr std::array<Signature, 6> kFonts = {{
      {kEotPattern, kEotMask, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
      {"OTTO"sv, {}, "font/otf"},
      {"ttcf"sv, {}, "font/collection"},
      {"wOFF"sv, {}, "font/woff"},
      {"wOF2"sv, {}, "font/woff2"},
  }};
  return firstMatch(d, kFonts);
}

std::optional<std::string_view> sniffArchive(std::string_view d) {
  static constexpr std::array<Signature, 3> kArchives = {{
      {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
      {"PK\x03\x04"sv, {}, "application/zip"},
      {"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
  }};
  return firstMatch(d, kArchives);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLength);
  for (auto sniff :
       {sniffMarkup, sniffByteOrderMark, sniffImage, sniffAudioVideo, sniffFont, sniffArchive}) {
    if (auto type = sniff(d)) return std::string(*type);
  }
  for (char c : d) {
    if (isBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace corkboard::http
