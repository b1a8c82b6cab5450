#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

// Argon2id password hashes (RFC 9106, version 19, no secret, no associated
// data) in the PHC-style text stored in the users table:
//   $argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>
// with salt and key in unpadded standard Base64.
namespace corkboard::api {

struct Params {
  uint32_t Memory = 0;      // KiB
  uint32_t Iterations = 0;  // passes
  uint8_t Parallelism = 0;  // lanes
  uint32_t SaltLength = 0;  // bytes
  uint32_t KeyLength = 0;   // bytes
};

// Used for every new hash; older hashes keep their own costs.
inline constexpr Params passwordParams{65536, 3, 4, 16, 32};

// Costs a stored string may ask for. The costs come from the database, so a
// damaged or planted row must not be able to take the process down: memory is
// held at 1 GiB (16 times passwordParams) and memory times passes at 4 GiB (a
// few seconds here, about 21 times passwordParams). Stricter values fail.
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;
inline constexpr uint64_t kMaxMemoryTimesPasses = uint64_t{1} << 22;  // KiB x passes

// The two parse failures, defined once so callers may compare against them.
extern const Error ErrInvalidHash;          // "invalid hash format"
extern const Error ErrIncompatibleVersion;  // "incompatible argon2 version"

struct ParsedHash {
  Params params;  // SaltLength and KeyLength are the decoded lengths
  std::string salt;
  std::string key;
};

// A new encoded hash with a fresh random salt. Fails with "generate salt: "
// and the cause when the system's random source fails, or with the key
// derivation's error when `params` are outside what Argon2id (or the bounds
// above) accept.
Result<std::string> hashPassword(std::string_view password, const Params& params);

// True on a match, false on a well-formed hash of another password. An
// unreadable string gives its parse error; costs beyond the bounds above or
// refused by Argon2id (t = 0, p = 0, an empty key...) give an error as well.
Result<bool> verifyPassword(std::string_view password, std::string_view encoded);

Result<ParsedHash> parseHash(std::string_view encoded);

}  // namespace corkboard::api
