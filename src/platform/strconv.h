#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace corkboard {

// A decimal signed 64-bit integer: an optional "+" or "-", then one or more
// digits. Errors quote the text the way clients have long seen them:
// `strconv.ParseInt: parsing "abc": invalid syntax` (or "value out of range").
Result<int64_t> parseInt64(std::string_view text);

}  // namespace corkboard
