#include "platform/byte_range.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "platform/ascii.h"

namespace corkboard::http {
namespace {

// Decimal digits only. Values beyond 64 bits saturate: such a position lies
// past the end of any file, which is what it means.
std::optional<uint64_t> parsePosition(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

// One range of the header. Outer nullopt: malformed. Inner nullopt: well formed but
// selects nothing of this representation. A suffix of an empty representation
// gives an empty range.
std::optional<std::optional<ByteRange>> parseRange(std::string_view item, uint64_t size) {
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
  if (first.empty()) {  // "-N": the final N bytes
    std::optional<uint64_t> n = parsePosition(last);
    if (!n) return std::nullopt;
    if (*n == 0) return std::optional<ByteRange>();
    uint64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  std::optional<uint64_t> from = parsePosition(first);
  if (!from) return std::nullopt;
  uint64_t to = std::numeric_limits<uint64_t>::max();
  if (!last.empty()) {
    std::optional<uint64_t> parsed = parsePosition(last);
    if (!parsed || *parsed < *from) return std::nullopt;
    to = *parsed;
  }
  if (*from >= size) return std::optional<ByteRange>();
  to = std::min(to, size - 1);
  return ByteRange{*from, to - *from + 1};
}

}  // namespace

RangeSelection selectRanges(std::string_view header, uint64_t size) {
  RangeSelection whole;
  header = ascii::trimBlanks(header);
  size_t eq = header.find('=');
  if (eq == std::string_view::npos ||
      !ascii::equalsIgnoringCase(ascii::trimBlanks(header.substr(0, eq)), "bytes")) {
    return whole;
  }
  std::vector<ByteRange> ranges;
  size_t specs = 0;
  bool emptySuffix = false;  // "-N" of an empty file: nothing to cut, nothing wrong
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = ascii::trimBlanks(rest.substr(0, comma));
    if (!item.empty()) {  // list syntax tolerates empty elements
      if (++specs > kMaxRanges) return whole;
      auto parsed = parseRange(item, size);
      if (!parsed) return whole;
      if (*parsed && (*parsed)->length == 0)
        emptySuffix = true;
      else if (*parsed)
        ranges.push_back(**parsed);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs == 0) return whole;
  if (ranges.empty()) {
    if (emptySuffix) return whole;
    return {RangeSelection::Kind::kUnsatisfiable, {}};
  }
  // Overlapping ranges can ask for the file many times over; sending it once
  // whole is cheaper for both sides and still a correct answer.
  uint64_t total = 0;
  for (const ByteRange& r : ranges) {
    total += r.length;
    if (total > size) return whole;
  }
  return {RangeSelection::Kind::kPartial, std::move(ranges)};
}

std::string contentRange(const ByteRange& range, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

}  // namespace corkboard::http
