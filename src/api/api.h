#pragma once

namespace corkboard::api {

// Copies the configured key, registers the routes and serves HTTP on the
// configured port until the listener fails; then logs a fatal entry.
[[noreturn]] void RunAPI();

}  // namespace corkboard::api
