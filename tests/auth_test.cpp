/*
 * Tests how session tokens are signed, set as cookies and checked. signJwt gets a fixed token
 * layout and JSON escaping of its claims. setAuthCookie gets a single, unbreakable Set-Cookie line
 * with a 24-hour expiry. checkAuth's choice among Cookie values is read from the error text
 * verifyJwt returns. verifyJwt then runs against a real database. The Auth fixture restores
 * api::jwtKey to kKey before every test. AuthWithStorage builds its scratch directory and database
 * once, so all tests in that suite share its rows and each makes its own uniquely named user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include <fmt/core.h>

#include "api/api.h"
#include "api/auth.h"
#include "db/db.h"
#include "platform/base64.h"
#include "platform/http_date.h"
#include "platform/jwt.h"
#include "support/scratch.h"

namespace {

namespace api = corkboard::api;
namespace db = corkboard::db;
namespace http = corkboard::http;

constexpr std::string_view kKey = "test-key-0123456789";

// Decodes one token segment; token segments use the URL-safe alphabet without padding, so this
// also checks that signJwt emits no '=' or '+' or '/'.
std::string unseg(std::string_view text) {
  namespace b = corkboard::base64;
  return b::decode(text, b::Alphabet::UrlSafe, b::Padding::None).value();
}

class Auth : public ::testing::Test {
 protected:
  // Reset before every test, so the key swap in UnknownIdsAndChangedKeysFail cannot leak into
  // later tests even if it stops midway.
  void SetUp() override { api::jwtKey = kKey; }
};

// Computed independently: Python's hmac over the two segments under kKey.
TEST_F(Auth, SignJwtMakesTheFixedTokenLayout) {
  const std::string token = api::signJwt(db::User{1, "admin", "x"}).value();
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIiwidXNlcm5hbWUiOiJhZG1pbiJ9."
            "h6LTi0b9jrSnulsvVmcM7QyZh9cH_DHeKtZpXYuCxxM");
  // The header segment is everything before the first dot.
  EXPECT_EQ(unseg(token.substr(0, token.find('.'))), R"({"alg":"HS256","typ":"JWT"})");

  // The name is a JSON string with the escapes of every other answer.
  const std::string odd = api::signJwt(db::User{42, "a\"<&>\\", ""}).value();
  const size_t dot = odd.find('.');
  EXPECT_EQ(unseg(odd.substr(dot + 1, odd.rfind('.') - dot - 1)),
            R"({"sub":"42","username":"a\"\u003c\u0026\u003e\\"})");
}

TEST_F(Auth, SetAuthCookieWritesTheWholeLineWithA24HourExpiry) {
  // The token and the expiry are captured; the other attributes must appear in exactly this order
  // and spelling.
  const std::regex line("session=(.*); Path=/; Expires=(.*); HttpOnly; SameSite=Strict");
  // The empty token is the value a signed-out session carries, which checkAuth later reads as
  // "session=".
  for (std::string_view token : {std::string_view("a.b-_.c"), std::string_view("")}) {
    http::ResponseWriter w;
    // Reading the clock on both sides lets the expiry be checked without a fake clock:
    // before+86400 <= expires <= after+86400.
    const std::time_t before = std::time(nullptr);
    api::setAuthCookie(w, token);
    const std::time_t after = std::time(nullptr);

    // Setting the cookie only fills the header map; nothing has been sent yet.
    EXPECT_FALSE(w.headerWritten());
    const auto values = w.header().values("Set-Cookie");
    ASSERT_EQ(values.size(), 1u);
    const std::string value(values[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(value, m, line)) << value;
    EXPECT_EQ(m[1].str(), token);
    const auto expires = corkboard::parseHttpDate(m[2].str());
    ASSERT_TRUE(expires.has_value()) << m[2];
    // Formatting the parsed date again must give the same text, so the value is in canonical form.
    EXPECT_EQ(corkboard::httpDate(*expires), m[2].str());  // IMF-fixdate, GMT
    EXPECT_GE(*expires, before + 24 * 3600);
    EXPECT_LE(*expires, after + 24 * 3600);
  }
}

TEST_F(Auth, SetAuthCookieNeverLetsAByteBreakTheHeaderLine) {
  http::ResponseWriter w;
  // CR, LF, blanks and ';' are dropped rather than escaped. Here that gives "a.bSet-Cookie:x=1.c",
  // which stays one cookie on one header line.
  api::setAuthCookie(w, "a.b\r\nSet-Cookie: x=1;.c");
  const std::string value(w.header().get("Set-Cookie").value());
  EXPECT_TRUE(value.starts_with("session=a.bSet-Cookie:x=1.c; Path=/;")) << value;
}

// Without a stored user every token fails inside verifyJwt with a text that
// tells which cookie value was picked.
TEST_F(Auth, CheckAuthJudgesTheFirstWellFormedSessionCookie) {
  // Each sample value fails differently: "a.b" has two segments, "!.e30.x" fails at header byte 0,
  // and the quoted value reaches the alg check. The error text therefore shows which value was
  // chosen.
  const std::string notLoggedIn = "not logged in";
  const std::string segments = "token is malformed: token contains an invalid number of segments";
  const std::string badHeader =
      "token is malformed: could not base64 decode header: illegal base64 data at input byte 0";
  const std::string unspecified = "token is unverifiable: signing method (alg) is unspecified";
  struct Case {
    std::string why;
    std::vector<std::string> lines;  // Cookie header lines
    std::string error;
  };
  const Case cases[] = {
      {"no Cookie header", {}, notLoggedIn},
      {"only other cookies", {"a=1; b=2"}, notLoggedIn},
      {"name in other case", {"Session=a.b"}, notLoggedIn},
      {"name as a prefix", {"sessionid=a.b; xsession=a.b"}, notLoggedIn},
      {"empty value (after sign-out)", {"session="}, segments},
      {"name without =", {"session"}, segments},
      {"first of two wins", {"session=!.e30.x; session=a.b"}, badHeader},
      {"first of two lines wins", {"x=1", "session=a.b", "session=!.e30.x"}, segments},
      {"blanks around pairs", {"  x=1 ;\tsession=a.b  ; y=2"}, segments},
      {"blanks around the name", {"x=1; session =a.b"}, segments},
      {"quotes are removed", {R"(session="e30.e30.x")"}, unspecified},
      {"invalid value skipped (backslash)", {R"(session=\!.e30.x; session=a.b)"}, segments},
      {"invalid value skipped (comma)", {"session=!,.e30.x; session=a.b"}, segments},
      {"invalid value skipped (inner blank)", {"session=! .e30.x; session=a.b"}, segments},
      {"invalid value skipped (inner quote)", {R"(session=!".e30.x; session=a.b)"}, segments},
      {"lone quote skipped", {R"(session="; session=a.b)"}, segments},
      {"only invalid values", {R"(session=a\b)"}, notLoggedIn},
  };
  for (const Case& c : cases) {
    http::Request r;
    for (const auto& l : c.lines) r.headers.add("Cookie", l);
    // A session pair in a non-Cookie header must be ignored, which is why "no Cookie header" still
    // reads as not logged in.
    r.headers.add("X-Other", "session=a.b");
    auto got = api::checkAuth(r);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error().text, c.error) << c.why;
  }
  // The header name matches case-insensitively, unlike the cookie name ("Session=a.b" above is not
  // logged in).
  http::Request lower;
  lower.headers.add("cookie", "session=a.b");
  EXPECT_EQ(api::checkAuth(lower).error().text, segments);
}

// Real storage in a scratch working directory, made once per process.
class AuthWithStorage : public Auth {
 protected:
  // Runs once per suite. The chdir happens before InitDB so the database files land in the scratch
  // directory.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing_support::ScratchDir>();
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    dir_->write("flag.png", testing_support::tinyPng());
    db::InitDB();
  }
  // Held for the whole process so the directory outlives every test that uses the database.
  static std::unique_ptr<testing_support::ScratchDir> dir_;
};
std::unique_ptr<testing_support::ScratchDir> AuthWithStorage::dir_;

// Builds a request with exactly one Cookie header line.
http::Request withCookie(std::string_view cookie) {
  http::Request r;
  r.headers.add("Cookie", std::string(cookie));
  return r;
}

TEST_F(AuthWithStorage, TokensResolveToTheStoredUser) {
  const db::User alice = db::MakeUser("alice_1", "stored-hash").value();
  const std::string token = api::signJwt(alice).value();

  // verifyJwt returns the stored row, so the password hash comes back even though the token never
  // carried it.
  const db::User got = api::verifyJwt(token).value();
  EXPECT_EQ(got.ID, alice.ID);
  EXPECT_EQ(got.Username, "alice_1");
  EXPECT_EQ(got.Password, "stored-hash");

  const db::User viaCookie = api::checkAuth(withCookie("theme=dark; session=" + token)).value();
  EXPECT_EQ(viaCookie.ID, alice.ID);

  // The seeded administrator resolves too: the token says nothing of passwords.
  const db::User admin = api::verifyJwt(api::signJwt(db::User{1, "admin", ""}).value()).value();
  EXPECT_EQ(admin.Username, "admin");
}

TEST_F(AuthWithStorage, TheNameComesFromStorageNotFromTheToken) {
  const db::User bob = db::MakeUser("bob_2", "h").value();
  // Signed with the right key but naming another user. verifyJwt looks the user up by "sub" alone,
  // so the stored name wins.
  const std::string forgedName =
      corkboard::jwt::signHs256(R"({"alg":"HS256","typ":"JWT"})",
                                fmt::format(R"({{"sub":"{}","username":"mallory"}})", bob.ID), kKey)
          .value();
  EXPECT_EQ(api::verifyJwt(forgedName).value().Username, "bob_2");
}

TEST_F(AuthWithStorage, UnknownIdsAndChangedKeysFail) {
  // An id with no stored row passes the signature check and fails at the lookup with the
  // database's text.
  EXPECT_EQ(api::verifyJwt(api::signJwt(db::User{987654, "ghost", ""}).value()).error().text,
            "sql: no rows in result set");

  const db::User carol = db::MakeUser("carol_3", "h").value();
  const std::string token = api::signJwt(carol).value();
  // The same token checked under another key fails on its signature.
  api::jwtKey = "a different key";
  EXPECT_EQ(api::checkAuth(withCookie("session=" + token)).error().text,
            "token signature is invalid: signature is invalid");
  api::jwtKey = kKey;  // the same key again: the old token still works
  EXPECT_EQ(api::checkAuth(withCookie("session=" + token)).value().ID, carol.ID);
}

}  // namespace
