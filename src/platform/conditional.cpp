#include "platform/conditional.h"

#include <optional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http_date.h"

namespace corkboard::http {
namespace {

// The date of a header that must appear once; nothing when it is absent,
// repeated or not a valid date, which all mean the condition is ignored.
std::optional<std::time_t> singleDate(const Request& r, std::string_view name) {
  std::vector<std::string_view> values = r.headers.values(name);
  if (values.size() != 1) return std::nullopt;
  return parseHttpDate(ascii::trimBlanks(values.front()));
}

// Whether a header holds the wildcard "*" among its members. With no entity
// tag of ours, "*" is the only member that can ever match.
bool holdsWildcard(const Request& r, std::string_view name) {
  for (std::string_view value : r.headers.values(name)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      if (ascii::trimBlanks(value.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// An empty field value is not a valid list, so it counts as absent.
bool present(const Request& r, std::string_view name) {
  for (std::string_view value : r.headers.values(name)) {
    if (!ascii::trimBlanks(value).empty()) return true;
  }
  return false;
}

}  // namespace

Precondition evaluatePreconditions(const Request& r, std::time_t lastModified) {
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (present(r, "If-Match")) {
    if (!holdsWildcard(r, "If-Match")) return Precondition::kFailed;
  } else if (auto since = singleDate(r, "If-Unmodified-Since")) {
    if (lastModified > *since) return Precondition::kFailed;
  }
  if (present(r, "If-None-Match")) {
    if (holdsWildcard(r, "If-None-Match")) {
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (getOrHead) {
    auto since = singleDate(r, "If-Modified-Since");
    if (since && lastModified <= *since) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool ifRangeHolds(const Request& r, std::time_t lastModified) {
  std::optional<std::string_view> value = r.headers.get("If-Range");
  if (!value) return true;
  std::string_view v = ascii::trimBlanks(*value);
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  std::optional<std::time_t> date = parseHttpDate(v);
  return date && *date == lastModified;
}

}  // namespace corkboard::http
