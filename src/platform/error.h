#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corkboard {

// The one error value of the system. Its text travels unchanged up to the
// HTTP boundary, where it is often shown to the client verbatim, so callers
// hand it up as it is rather than wrapping it.
struct Error {
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that either succeed with nothing to say or fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace corkboard
