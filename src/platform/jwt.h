#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

// JSON Web Tokens (RFC 7519) in compact serialisation, signed with HMAC-SHA256
// (HS256, RFC 7518). The error texts are those of golang-jwt v5, which browsers
// and scripts talking to this kind of service have always been shown.
namespace corkboard::jwt {

// Signs the two JSON texts as given (they are not re-serialised): each is
// encoded as unpadded URL-safe Base64, and the HMAC of "header.claims" under
// `key` is appended as a third segment.
Result<std::string> signHs256(std::string_view headerJson, std::string_view claimsJson,
                              std::string_view key);

// Checks `token` under `key` at the moment `now` (seconds since the Unix
// epoch) and returns its "sub" claim read as a signed 64-bit decimal integer.
// In order: three segments; header and claims decode to JSON objects; "alg"
// names a known method; the signature segment decodes; the method is HS256;
// the HMAC over the segments as received matches (constant-time); "exp" and
// "nbf" hold; "sub" is a string holding an integer (a missing "sub" reads as
// ""). The first failing step is the error.
Result<int64_t> verifyHs256(std::string_view token, std::string_view key, int64_t now);

}  // namespace corkboard::jwt
