#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace corkboard::form {

// Form fields in order of appearance; a name may occur several times.
class Values {
 public:
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name`, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  void append(const Values& other);
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The largest URL-encoded form body that is read.
inline constexpr size_t kMaxFormBody = 10 << 20;

// Parses "a=1&b=2" (application/x-www-form-urlencoded). Pairs are split at
// "&"; a pair holding ";" is refused ("invalid semicolon separator in
// query"); names and values are percent-decoded with "+" as a blank. A bad
// pair is skipped and parsing goes on, but the first error is returned.
Result<Values> parseQuery(std::string_view query);

// A POSTed form: the body's fields first, then the query string's. A body
// over kMaxFormBody bytes fails with "http: POST too large".
Result<Values> parseForm(std::string_view body, std::string_view rawQuery);

}  // namespace corkboard::form
