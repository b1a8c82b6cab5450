#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace corkboard {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

// Parses an HTTP date in IMF-fixdate, RFC 850 or asctime form.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace corkboard
