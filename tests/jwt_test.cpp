/*
 * Tests HS256 signing and verification of JSON web tokens against Go-style error texts. signHs256
 * builds a token from header and claims texts and a key. verifyHs256 checks a token against the
 * key at a given time and yields the subject as a 64-bit integer or an error. The helpers build
 * segments, claims and tokens and turn each verification result into one string to compare. The
 * tables cover malformed tokens, signatures over the exact bytes sent, exp and nbf timing, and
 * parsing of the subject.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "platform/base64.h"
#include "platform/jwt.h"

namespace {

namespace base64 = corkboard::base64;
using corkboard::jwt::signHs256;
using corkboard::jwt::verifyHs256;

constexpr std::string_view kKey = "test-key-0123456789";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// A fixed clock, so every exp and nbf case below is decided the same way on every run.
constexpr int64_t kNow = 1'700'000'000;

// One token segment: URL-safe base64 with the padding left off.
std::string seg(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::None);
}

// A token signed under kKey with the given header and claims texts.
std::string signedToken(std::string_view header, std::string_view claims) {
  // Signing is expected to succeed for every header used here, including ones verification
  // refuses.
  return signHs256(header, claims, kKey).value();
}

std::string claimsWith(std::string_view extra) {
  // The doubled braces are fmt's literal { and }, and extra lands right after the sub member, so
  // it must start with a comma: claimsWith(",\"exp\":1") gives {"sub":"7","exp":1}.
  return fmt::format(R"({{"sub":"7"{}}})", extra);
}

std::string verifyError(std::string_view token) {
  auto got = verifyHs256(token, kKey, kNow);
  // Success and failure become one comparable string, so a table row can expect either.
  return got ? "accepted with sub " + std::to_string(*got) : got.error().text;
}

// Computed independently with Python's hmac module and with
// `openssl dgst -sha256 -mac HMAC -macopt key:test-key-0123456789`.
TEST(Jwt, SignatureMatchesAnIndependentHmac) {
  // Pinning the whole token fixes the header and claims encoding as well as the HMAC bytes.
  const std::string token = signedToken(kHeader, R"({"sub":"1","username":"admin"})");
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIiwidXNlcm5hbWUiOiJhZG1pbiJ9."
            "h6LTi0b9jrSnulsvVmcM7QyZh9cH_DHeKtZpXYuCxxM");
  EXPECT_EQ(verifyHs256(token, kKey, kNow).value(), 1);
}

TEST(Jwt, RefusesMalformedAndUnverifiableTokens) {
  const std::string claims = seg(claimsWith(""));
  const std::string header = seg(kHeader);
  // Skips the header, its dot, the claims and the second dot of a real token, leaving only the
  // signature segment.
  const std::string goodSig =
      signedToken(kHeader, claimsWith("")).substr(header.size() + 1 + claims.size() + 1);
  // The extra member makes the encoded length need padding, and the check below guards that a '='
  // really appears, since the expected byte index comes from it.
  const std::string paddedHeader =
      base64::encode(R"({"alg":"HS256","typ":"JWT","k":12})", base64::Alphabet::UrlSafe,
                     base64::Padding::Required);
  ASSERT_NE(paddedHeader.find('='), std::string::npos);
  const std::string paddedClaims =
      base64::encode(claimsWith(R"(,"k":1)"), base64::Alphabet::UrlSafe, base64::Padding::Required);
  ASSERT_NE(paddedClaims.find('='), std::string::npos);

  const std::string segments = "token is malformed: token contains an invalid number of segments";
  struct Case {
    std::string why, token, error;
  };
  // Each case has one fault, so each message shows which check reports it. HS512 is a known method
  // but not the expected one, so it fails in the key lookup rather than as unavailable. Method
  // names are matched case-sensitively, and alg none with an empty signature is refused like any
  // other method.
  const Case cases[] = {
      {"empty (as after sign-out)", "", segments},
      {"one dot", header + "." + claims, segments},
      {"three dots", header + "." + claims + "." + goodSig + ".", segments},
      {"bad header letter", "eyJ!." + claims + "." + goodSig,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 3"},
      {"padded header", paddedHeader + "." + claims + "." + goodSig,
       fmt::format("token is malformed: could not base64 decode header: illegal base64 data at "
                   "input byte {}",
                   paddedHeader.find('='))},
      {"header not an object", seg("[1]") + "." + claims + "." + goodSig,
       "token is malformed: could not JSON decode header: cannot unmarshal array into an object"},
      {"padded claims", header + "." + paddedClaims + "." + goodSig,
       fmt::format("token is malformed: could not base64 decode claim: illegal base64 data at "
                   "input byte {}",
                   paddedClaims.find('='))},
      {"claims not an object", header + "." + seg("\"x\"") + "." + goodSig,
       "token is malformed: could not JSON decode claim: cannot unmarshal string into an object"},
      {"alg missing", seg(R"({"typ":"JWT"})") + "." + claims + "." + goodSig,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not a string", seg(R"({"alg":256})") + "." + claims + "." + goodSig,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", seg(R"({"alg":"HS999"})") + "." + claims + "." + goodSig,
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg in the wrong case", seg(R"({"alg":"hs256"})") + "." + claims + "." + goodSig,
       "token is unverifiable: signing method (alg) is unavailable"},
      {"bad signature letter", header + "." + claims + ".sig!",
       "token is malformed: could not base64 decode signature: illegal base64 data at input "
       "byte 3"},
      {"HS512", signedToken(R"({"alg":"HS512","typ":"JWT"})", claimsWith("")),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: HS512"},
      {"alg none, empty signature", seg(R"({"alg":"none","typ":"JWT"})") + "." + claims + ".",
       "token is unverifiable: error while executing keyfunc: unexpected signing method: none"},
      {"RS256 with an HMAC signature", signedToken(R"({"alg":"RS256"})", claimsWith("")),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: RS256"},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyError(c.token), c.error) << c.why;

  // JSON faults keep their fixed prefix; the cause is the reader's own text.
  EXPECT_TRUE(verifyError(seg("{\"alg\":") + "." + claims + "." + goodSig)
                  .starts_with("token is malformed: could not JSON decode header: "));
  EXPECT_TRUE(verifyError(header + "." + seg("{} x") + "." + goodSig)
                  .starts_with("token is malformed: could not JSON decode claim: "));
}

TEST(Jwt, RefusesSignaturesThatDoNotMatchTheSegmentsAsSent) {
  const std::string token = signedToken(kHeader, claimsWith(""));
  const size_t sigStart = token.rfind('.') + 1;
  const std::string invalid = "token signature is invalid: signature is invalid";

  // Swapping A and B always changes the letter, and the first letter's six bits all fall in the
  // first signature byte, so the decoded signature really differs.
  std::string flipped = token;  // the first letter carries six whole bits
  flipped[sigStart] = flipped[sigStart] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verifyError(flipped), invalid);

  EXPECT_EQ(verifyError(signHs256(kHeader, claimsWith(""), "another key").value()), invalid);
  // Keeping the trailing dot leaves three segments with an empty signature, so this reaches the
  // signature comparison rather than the segment count check.
  EXPECT_EQ(verifyError(token.substr(0, sigStart)), invalid);          // empty signature
  // Dropping four letters removes three bytes, so a shortened signature is refused too.
  EXPECT_EQ(verifyError(token.substr(0, token.size() - 4)), invalid);  // short signature

  // Same JSON meaning, other bytes: the signature covers the bytes, not the
  // parsed claims, so a re-encoded segment fails...
  const std::string respaced =
      seg(kHeader) + "." + seg(R"({ "sub":"7" })") + token.substr(sigStart - 1);
  EXPECT_EQ(verifyError(respaced), invalid);
  // ...and a token whose own odd spacing was signed verifies.
  EXPECT_EQ(verifyError(signedToken(R"({ "typ":"JWT" , "alg":"HS256" })", R"( {"sub":"7"} )")),
            "accepted with sub 7");

  // Another user's id spliced into a signed token.
  const std::string spliced =
      token.substr(0, token.find('.') + 1) + seg(R"({"sub":"1"})") + token.substr(sigStart - 1);
  EXPECT_EQ(verifyError(spliced), invalid);
}

// exp equal to now already counts as expired, while nbf equal to now is accepted. A fractional exp
// is cut to its whole part: kNow plus .9 becomes kNow and so is expired. A zero exp or nbf is not
// checked. When both fail, both reasons are joined with ", ", expiry first whatever the order in
// the text.
TEST(Jwt, ChecksExpiryAndNotBeforeWithoutTolerance) {
  const std::string expired = "token has invalid claims: token is expired";
  const std::string early = "token has invalid claims: token is not valid yet";
  const std::string ok = "accepted with sub 7";
  struct Case {
    std::string why, extra, result;
  };
  const Case cases[] = {
      {"exp ahead", fmt::format(R"(,"exp":{})", kNow + 1), ok},
      {"exp now", fmt::format(R"(,"exp":{})", kNow), expired},
      {"exp past", fmt::format(R"(,"exp":{})", kNow - 3600), expired},
      {"exp fraction dropped", fmt::format(R"(,"exp":{}.9)", kNow), expired},
      {"exp ahead as a float", fmt::format(R"(,"exp":{}.0e0)", kNow + 5), ok},
      {"exp 0 means none", R"(,"exp":0)", ok},
      {"exp far ahead", R"(,"exp":1e300)", ok},
      {"nbf now", fmt::format(R"(,"nbf":{})", kNow), ok},
      {"nbf ahead", fmt::format(R"(,"nbf":{})", kNow + 1), early},
      {"nbf 0 means none", R"(,"nbf":0)", ok},
      {"exp a string", R"(,"exp":"soon")",
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"exp null", R"(,"exp":null)",
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"nbf a bool", R"(,"nbf":true)",
       "token has invalid claims: invalid type for claim: nbf is invalid"},
      {"both fail", fmt::format(R"(,"exp":{},"nbf":{})", kNow - 1, kNow + 1),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"both fail, nbf first in the text", fmt::format(R"(,"nbf":{},"exp":{})", kNow + 1, kNow - 1),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"exp of bad type, nbf ahead", fmt::format(R"(,"exp":[],"nbf":{})", kNow + 9),
       "token has invalid claims: invalid type for claim: exp is invalid, token is not valid yet"},
      {"iat and others are not checked", R"(,"iat":"x","iss":1,"aud":[])", ok},
  };
  for (const Case& c : cases) {
    // Each case is signed properly, so only the claims decide the result.
    EXPECT_EQ(verifyError(signedToken(kHeader, claimsWith(c.extra))), c.result) << c.why;
  }
}

// The subject string is read as a base-10 integer with an optional sign and leading zeros. Spaces,
// hex, underscores and any stray letter fail. Out of range wins over a later bad character. A
// missing sub reads as the empty string. A sub that is not a string fails on its type, without the
// invalid-claims prefix seen in the timing checks.
TEST(Jwt, ReadsTheSubjectAsA64BitDecimalInteger) {
  struct Case {
    std::string claims, result;
  };
  const Case cases[] = {
      {R"({"sub":"42"})", "accepted with sub 42"},
      {R"({"sub":"+42"})", "accepted with sub 42"},
      {R"({"sub":"007"})", "accepted with sub 7"},
      {R"({"sub":"-9223372036854775808"})", "accepted with sub -9223372036854775808"},
      {R"({"sub":"9223372036854775807"})", "accepted with sub 9223372036854775807"},
      {R"({"sub":"9223372036854775808"})",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {R"({"sub":"-9223372036854775809"})",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // An overflow is noticed before a later bad character.
      {R"({"sub":"99999999999999999999x"})",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {R"({"username":"admin"})", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {R"({"sub":""})", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {R"({"sub":"-"})", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {R"({"sub":"1 "})", R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {R"({"sub":"0x10"})", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {R"({"sub":"1_000"})", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {R"({"sub":"a\"b\n"})", R"(strconv.ParseInt: parsing "a\"b\n": invalid syntax)"},
      {R"({"sub":1})", "invalid type for claim: sub is invalid"},
      {R"({"sub":null})", "invalid type for claim: sub is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyError(signedToken(kHeader, c.claims)), c.result) << c.claims;
  }
}

}  // namespace
