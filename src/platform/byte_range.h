#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corkboard::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// How to answer a Range header for a representation of a given size.
struct RangeSelection {
  enum class Kind {
    kWhole,          // send the whole representation with 200
    kPartial,        // send `ranges` with 206
    kUnsatisfiable,  // answer 416
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;  // kPartial only, in the order asked, never empty
};

// More ranges than this in one header are taken for abuse and ignored.
inline constexpr size_t kMaxRanges = 100;

// Reads a Range header value ("bytes=0-99,-20") against a representation of
// `size` bytes. A header that is malformed or names another unit is ignored
// (kWhole), as are more than kMaxRanges ranges and ranges that together ask
// for more bytes than the representation has; ranges that start beyond the
// end are dropped, and when none is left the answer is kUnsatisfiable.
RangeSelection selectRanges(std::string_view header, uint64_t size);

// "bytes 0-99/1234".
std::string contentRange(const ByteRange& range, uint64_t size);

}  // namespace corkboard::http
