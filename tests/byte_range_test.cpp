/*
 * Tests selectRanges, which reads a Range header against a file size and returns one of three
 * kinds: kPartial with {start, length} ranges in header order, kUnsatisfiable, or kWhole, meaning
 * the header is ignored. It also tests contentRange, which formats one range. The cases fix the
 * order of precedence: any malformed element, a different unit, or overlapping ranges that add up
 * to more than the file gives kWhole. Only a well-formed header where no range fits gives
 * kUnsatisfiable.
 */
#include "platform/byte_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corkboard::http::ByteRange;
using corkboard::http::contentRange;
using corkboard::http::RangeSelection;
using corkboard::http::selectRanges;
using Kind = RangeSelection::Kind;

// One row: the header and file size in, the expected kind and ranges out, and a label for
// failures.
struct Case {
  const char* header;
  uint64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;
  const char* why;
};

TEST(SelectRanges, ReadsTheHeaderAgainstTheSize) {
  // An empty file is kUnsatisfiable for "0-" but kWhole for a suffix. Ranges are saturated or cut
  // to the size rather than rejected.
  const Case cases[] = {
      {"bytes=0-9", 100, Kind::kPartial, {{0, 10}}, "closed range"},
      {"bytes=90-", 100, Kind::kPartial, {{90, 10}}, "open range runs to the end"},
      {"bytes=-10", 100, Kind::kPartial, {{90, 10}}, "suffix"},
      {"bytes=-500", 100, Kind::kPartial, {{0, 100}}, "suffix longer than the file is all of it"},
      {"bytes=95-200", 100, Kind::kPartial, {{95, 5}}, "end beyond the file is cut"},
      {"bytes=99-99", 100, Kind::kPartial, {{99, 1}}, "last byte"},
      {"bytes=0-99999999999999999999999", 100, Kind::kPartial, {{0, 100}}, "huge end saturates"},
      {"Bytes = 0-1 ,, 5-6 ",
       100,
       Kind::kPartial,
       {{0, 2}, {5, 2}},
       "unit ignores case; blanks and empty list elements are allowed"},
      {"bytes=50-59,0-9", 100, Kind::kPartial, {{50, 10}, {0, 10}}, "order kept"},
      {"bytes=0-1,200-300", 100, Kind::kPartial, {{0, 2}}, "unsatisfiable part dropped"},

      {"bytes=100-", 100, Kind::kUnsatisfiable, {}, "starts at the end"},
      {"bytes=200-300,150-", 100, Kind::kUnsatisfiable, {}, "none satisfiable"},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}, "empty suffix"},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}, "empty file has no first byte"},
      {"bytes=99999999999999999999999-", 100, Kind::kUnsatisfiable, {}, "huge start"},

      {"bytes=-5", 0, Kind::kWhole, {}, "suffix of an empty file: send the empty file"},
      {"bytes=0-60,50-99", 100, Kind::kWhole, {}, "overlaps add up to more than the file"},
      {"bytes=5-2", 100, Kind::kWhole, {}, "end before start is malformed"},
      {"bytes=abc", 100, Kind::kWhole, {}, "no dash"},
      {"bytes=1-x", 100, Kind::kWhole, {}, "not a number"},
      {"bytes=+1-2", 100, Kind::kWhole, {}, "sign"},
      {"bytes=-", 100, Kind::kWhole, {}, "dash alone"},
      {"bytes=", 100, Kind::kWhole, {}, "no ranges"},
      {"bytes=0-1,x", 100, Kind::kWhole, {}, "one malformed range spoils the header"},
      {"bytes=200-300,x", 100, Kind::kWhole, {}, "malformed wins over unsatisfiable"},
      {"items=0-1", 100, Kind::kWhole, {}, "other unit"},
      {"0-1", 100, Kind::kWhole, {}, "no unit"},
  };
  for (const Case& c : cases) {
    RangeSelection s = selectRanges(c.header, c.size);
    EXPECT_EQ(s.kind, c.kind) << c.why << ": " << c.header;
    EXPECT_EQ(s.ranges, c.ranges) << c.why << ": " << c.header;
  }
}

TEST(SelectRanges, IgnoresTooManyRanges) {
  // "0-0" plus "i-i" for i from 1 to kMaxRanges-1 makes exactly kMaxRanges ranges; one more turns
  // the whole header into kWhole.
  std::string header = "bytes=0-0";
  for (size_t i = 1; i < corkboard::http::kMaxRanges; ++i)
    header += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(selectRanges(header, 1000).ranges.size(), corkboard::http::kMaxRanges);
  header += ",999-999";
  EXPECT_EQ(selectRanges(header, 1000).kind, Kind::kWhole);
}

TEST(ContentRange, NamesFirstAndLastByte) {
  // A range of length 10 from 0 names bytes 0 through 9.
  EXPECT_EQ(contentRange({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(contentRange({99, 1}, 100), "bytes 99-99/100");
}

}  // namespace
