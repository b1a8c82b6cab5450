/*
 * Issues and checks HS256 JSON Web Tokens. signHs256 Base64-encodes the header and claims as given
 * and appends an HMAC-SHA256 of the joined segments. verifyHs256 splits the token at its two dots
 * and decodes each JSON segment into a Boost.JSON object. It then vets the alg name, compares the
 * recomputed HMAC with the signature in constant time, checks exp and nbf, and reads sub. Each
 * failure carries a golang-jwt style text built from the malformed and unverifiable prefixes.
 */
#include "platform/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "platform/base64.h"
#include "platform/strconv.h"

namespace corkboard::jwt {
namespace json = boost::json;
namespace {

// The method names golang-jwt knows. A known name other than HS256 is refused
// by key selection, an unknown one earlier and with another text.
constexpr std::array<std::string_view, 14> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// Prefix for faults in the token's structure or encoding; unverifiable covers headers whose method
// cannot be used.
Error malformed(std::string_view what) {
  return Error{fmt::format("token is malformed: {}", what)};
}

Error unverifiable(std::string_view what) {
  return Error{fmt::format("token is unverifiable: {}", what)};
}

std::string encodeSegment(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::None);
}

Result<std::string> decodeSegment(std::string_view segment) {
  return base64::decode(segment, base64::Alphabet::UrlSafe, base64::Padding::None);
}

// The length guard comes first because HMAC takes the key length as an int. The result is the raw
// digest, 32 bytes for SHA-256, cut to the length HMAC reports.
Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail("HMAC-SHA256 key too long");
  }
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &length) == nullptr) {
    return fail("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Parses one decoded segment; anything but a JSON object is a fault.
// Invalid UTF-8 inside strings is tolerated, as the reference decoder does.
Result<json::object> parseObject(std::string_view text) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, json::storage_ptr(), options);
  if (ec) return fail(ec.message());
  // The text names the JSON kind, so an array segment gives "cannot unmarshal array into an
  // object".
  if (!value.is_object()) {
    return fail(fmt::format("cannot unmarshal {} into an object", json::to_string(value.kind())));
  }
  return std::move(value.get_object());
}

// `name` ends up in the error text, e.g. "token is malformed: could not base64 decode header: ..."
// followed by the decoder's own message.
Result<json::object> decodeJsonSegment(std::string_view segment, std::string_view name) {
  Result<std::string> bytes = decodeSegment(segment);
  if (!bytes) {
    return fail(malformed(fmt::format("could not base64 decode {}: {}", name, bytes.error().text)));
  }
  Result<json::object> object = parseObject(*bytes);
  if (!object) {
    return fail(malformed(fmt::format("could not JSON decode {}: {}", name, object.error().text)));
  }
  return object;
}

Status checkMethod(const json::object& header) {
  const json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return fail(unverifiable("signing method (alg) is unspecified"));
  }
  // Matching is exact and case-sensitive, so "hs256" counts as unknown and gets the "unavailable"
  // text.
  const std::string_view name = alg->get_string();
  for (std::string_view known : kKnownMethods) {
    if (name == known) return {};
  }
  return fail(unverifiable("signing method (alg) is unavailable"));
}

// A NumericDate claim in whole seconds; nullopt when absent or 0.
Result<std::optional<double>> numericDate(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::nullopt;
  boost::system::error_code ec;
  // A non-number is read as 0 only to initialise seconds; the next check turns it, or any
  // conversion error in ec, into the type error.
  const double seconds = v->is_number() ? v->to_number<double>(ec) : 0;
  if (!v->is_number() || ec)
    return fail(fmt::format("invalid type for claim: {} is invalid", name));
  // A value of 0 counts as absent, so "exp": 0 sets no expiry. Fractions are dropped: 1700000000.9
  // becomes 1700000000.
  if (seconds == 0) return std::nullopt;
  return std::trunc(seconds);
}

// Collects every time-claim fault, exp before nbf, as one error.
Status checkTimes(const json::object& claims, int64_t now) {
  std::vector<std::string> faults;
  const double current = static_cast<double>(now);
  if (auto exp = numericDate(claims, "exp"); !exp) {
    faults.push_back(exp.error().text);
  } else if (*exp && !(current < **exp)) {
    faults.push_back("token is expired");
  }
  if (auto nbf = numericDate(claims, "nbf"); !nbf) {
    faults.push_back(nbf.error().text);
  } else if (*nbf && current < **nbf) {
    faults.push_back("token is not valid yet");
  }
  if (faults.empty()) return {};
  std::string text = "token has invalid claims: ";
  // Both faults join in exp-then-nbf order: "token has invalid claims: token is expired, token is
  // not valid yet".
  for (size_t i = 0; i < faults.size(); ++i) text += (i ? ", " : "") + faults[i];
  return fail(std::move(text));
}

Result<int64_t> subjectId(const json::object& claims) {
  std::string_view subject;
  // A present sub that is not a string fails here; a missing one leaves subject empty for
  // parseInt64 to judge.
  if (const json::value* sub = claims.if_contains("sub")) {
    if (!sub->is_string()) return fail("invalid type for claim: sub is invalid");
    subject = sub->get_string();
  }
  return parseInt64(subject);
}

}  // namespace

Result<std::string> signHs256(std::string_view headerJson, std::string_view claimsJson,
                              std::string_view key) {
  std::string signingInput = encodeSegment(headerJson) + "." + encodeSegment(claimsJson);
  Result<std::string> mac = hmacSha256(key, signingInput);
  if (!mac) return fail(mac.error());
  return signingInput + "." + encodeSegment(*mac);
}

Result<int64_t> verifyHs256(std::string_view token, std::string_view key, int64_t now) {
  // For "h.c.s" firstDot is 1 and secondDot 3. "h.c" has no second dot and "h.c.s.x" has a third,
  // and both get the same segment-count error.
  const size_t firstDot = token.find('.');
  const size_t secondDot = firstDot == token.npos ? token.npos : token.find('.', firstDot + 1);
  if (secondDot == token.npos || token.find('.', secondDot + 1) != token.npos) {
    return fail(malformed("token contains an invalid number of segments"));
  }
  // The header, dot and claims: exactly the bytes signHs256 MACs.
  const std::string_view signingInput = token.substr(0, secondDot);

  Result<json::object> header = decodeJsonSegment(token.substr(0, firstDot), "header");
  if (!header) return fail(header.error());
  Result<json::object> claims = decodeJsonSegment(signingInput.substr(firstDot + 1), "claim");
  if (!claims) return fail(claims.error());
  // alg is vetted only after both segments decode, so a broken claims segment is reported before
  // an unknown method.
  if (Status st = checkMethod(*header); !st) return fail(st.error());

  Result<std::string> signature = decodeSegment(token.substr(secondDot + 1));
  if (!signature) {
    return fail(malformed("could not base64 decode signature: " + signature.error().text));
  }
  // at("alg") and get_string cannot fail here, because checkMethod already required alg to be a
  // string.
  const std::string_view alg = header->at("alg").get_string();
  if (alg != "HS256") {
    return fail(unverifiable(
        fmt::format("error while executing keyfunc: unexpected signing method: {}", alg)));
  }

  // Recomputed over the segments as received: re-serialising the parsed JSON
  // would accept tokens whose bytes were never signed.
  Result<std::string> expected = hmacSha256(key, signingInput);
  if (!expected) return fail(expected.error());
  // The size test comes first because CRYPTO_memcmp reads expected->size() bytes from both
  // buffers.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return fail("token signature is invalid: signature is invalid");
  }

  // Times and sub are looked at only once the signature has been confirmed.
  if (Status st = checkTimes(*claims, now); !st) return fail(st.error());
  return subjectId(*claims);
}

}  // namespace corkboard::jwt
