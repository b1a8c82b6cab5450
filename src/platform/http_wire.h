#pragma once

// The parts of HTTP/1.1 messages the server handles as plain text: splitting
// a request target, and writing the status line and header block of an
// answer. Kept apart from the Asio code so they compile fast and can be
// tested without a socket.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"

namespace corkboard::http {

struct TargetParts {
  std::string rawPath;   // escaped, starts with "/"
  std::string rawQuery;  // without the "?"
};

// Splits an origin-form target ("/path?query") or the path and query of an
// absolute-form one ("http://host/path?query"). Anything else fails.
Result<TargetParts> splitTarget(std::string_view target);

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
bool bodyAllowed(int status);

// The reason phrase of a status code, or "status code N" for unknown ones.
std::string reasonPhrase(int status);

struct HeadFacts {
  bool http11 = true;  // the request's version; the answer's follows it
  bool headRequest = false;
  bool keepAlive = true;  // the connection stays open after this answer
  std::string_view date;  // IMF-fixdate of now
};

// Status line and header block of `w`'s answer, through the blank line.
// Adds Date unless the handler set one, sets Content-Length to the body's
// size (for HEAD: the handler's value if it gave a valid one, else the size
// of what it wrote, left out when that is nothing), drops the body-framing
// fields where the status forbids a body, and says Connection: close or
// keep-alive as needed. CR and LF inside values become blanks and fields
// with unusable names are skipped, so no handler can split the answer.
std::string responseHead(const ResponseWriter& w, const HeadFacts& facts);

// Whether `w`'s handler asked for the connection to close after the answer.
bool handlerClosesConnection(const ResponseWriter& w);

}  // namespace corkboard::http
