/*
 * Turns application/x-www-form-urlencoded text into Values, an ordered list of pairs whose names
 * may repeat. parseQuery keeps going past bad pairs but remembers only the first error. parseForm
 * joins body and query fields, body first, so first() prefers a body value.
 */
#include "platform/form.h"

#include "platform/url.h"

namespace corkboard::form {

std::optional<std::string_view> Values::first(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return std::nullopt;
}

void Values::append(const Values& other) {
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
}

Result<Values> parseQuery(std::string_view query) {
  Values values;
  std::optional<Error> first_error;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // One pair is cut off per pass; with no '&' left the rest is emptied, which ends the loop.
    // "a=1&&b" gives "a=1", "" (skipped) and "b", stored as name "b" with an empty value.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first_error) first_error = Error{"invalid semicolon separator in query"};
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = url::queryUnescape(pair.substr(0, eq));
    if (!name) {
      if (!first_error) first_error = name.error();
      continue;
    }
    auto value = url::queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) {
      if (!first_error) first_error = value.error();
      continue;
    }
    values.add(std::move(*name), std::move(*value));
  }
  if (first_error) return fail(*first_error);
  return values;
}

Result<Values> parseForm(std::string_view body, std::string_view rawQuery) {
  if (body.size() > kMaxFormBody) return fail("http: POST too large");
  auto fromBody = parseQuery(body);
  auto fromQuery = parseQuery(rawQuery);
  // Both are parsed before either is checked, and a body error is returned ahead of a query error.
  if (!fromBody) return fail(fromBody.error());
  if (!fromQuery) return fail(fromQuery.error());
  fromBody->append(*fromQuery);
  return fromBody;
}

}  // namespace corkboard::form
