#pragma once

#include <ctime>

#include "platform/http.h"

namespace corkboard::http {

enum class Precondition {
  kProceed,      // answer as if there were no conditions
  kNotModified,  // 304
  kFailed,       // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since, in that order and each only where the earlier ones
// leave it a say, against a representation that was last modified at
// `lastModified` (whole seconds) and has no entity tag.
Precondition evaluatePreconditions(const Request& r, std::time_t lastModified);

// Whether a Range header may be honoured: true without If-Range, and with it
// only when it holds the exact Last-Modified date (an entity tag never
// matches, since none is given out).
bool ifRangeHolds(const Request& r, std::time_t lastModified);

}  // namespace corkboard::http
