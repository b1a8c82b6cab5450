/*
 * Parses a decimal signed 64-bit integer by collecting its magnitude as unsigned and applying the
 * sign last, so the minimum, whose magnitude exceeds the largest positive value, still parses.
 */
#include "platform/strconv.h"

#include <limits>

#include <fmt/core.h>

#include "platform/quote.h"

namespace corkboard {

Result<int64_t> parseInt64(std::string_view text) {
  auto fault = [&](std::string_view why) {
    return fail(fmt::format("strconv.ParseInt: parsing {}: {}", quote(text), why));
  };
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return fault("invalid syntax");
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fault("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: n*10+d exceeds the maximum exactly when n > (max-d)/10, so an
    // over-long string such as 21 digits fails here instead of wrapping.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fault("value out of range");
    n = n * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (n > kLimit || (n == kLimit && !negative)) return fault("value out of range");
  // A magnitude of 2^63 fits only as a negative number; it is returned directly because negating
  // it as int64_t would overflow.
  if (n == kLimit) return std::numeric_limits<int64_t>::min();
  return negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
}

}  // namespace corkboard
