#pragma once

#include <string>

namespace corkboard::api {

// The HMAC key of the session tokens: set once by RunAPI from the
// configuration before serving starts, read-only afterwards.
extern std::string jwtKey;

// Copies the configured key, registers the routes and serves HTTP on the
// configured port until the listener fails; then logs a fatal entry.
[[noreturn]] void RunAPI();

}  // namespace corkboard::api
