/*
 * Formats a time as an IMF-fixdate in UTC and parses the three HTTP date forms, accepting a form
 * only when it consumes the whole text.
 */
#include "platform/http_date.h"

#include <fmt/chrono.h>

namespace corkboard {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", tm);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace corkboard
