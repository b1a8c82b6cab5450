// Accounts and sessions through the real binary: registering, signing in and
// out and asking who one is, over loopback; the message and log line of each
// way the input can be refused; the session cookie on the wire; tokens across
// restarts; and the one lock that makes password hashes wait for each other
// while every other request passes. Each registration or sign-in that reaches
// the hash costs about a quarter second, so one server and one member serve
// most of the suite.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "support/board.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kJson = "application/json";

// ---- requests and answers ---------------------------------------------------

Response formPost(int port, std::string_view target, std::string_view body) {
  return post(port, target, kForm, body);
}

Response registerForm(int port, const std::string& name, const std::string& password) {
  // Fields go into the body unescaped, so callers pass text that is already escaped:
  // "pass+word%21" arrives as "pass word!".
  return formPost(port, "/api/register", "username=" + name + "&password=" + password);
}

Response loginForm(int port, const std::string& name, const std::string& password) {
  return formPost(port, "/api/login", "username=" + name + "&password=" + password);
}

// The body of GET /api/me sent with these Cookie lines, one header each.
std::string whoAmI(int port, const std::vector<std::string>& cookieLines) {
  HeaderList headers;
  // Each line becomes its own Cookie header, so tests can check which of several header lines the
  // server uses.
  for (const auto& line : cookieLines) headers.emplace_back("Cookie", line);
  return get(port, "/api/me", headers).body;
}

std::string profileBody(std::string_view name) {
  // These are the server's exact bytes, trailing newline included, so comparisons are byte for
  // byte. The name is not JSON-escaped, so only plain names fit.
  return R"({"username":")" + std::string(name) + "\"}\n";
}

std::string errorBody(std::string_view text) {
  return R"({"error":")" + std::string(text) + "\"}\n";
}

// A redirect of a POST: status, target, and neither type nor body.
void expectRedirect(const Response& r, std::string_view location) {
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), location);
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.body, "");
}

// The request as it goes on the wire, closing after the answer.
std::string wire(std::string_view method, std::string_view target, const HeaderList& headers,
                 std::string_view body = {}) {
  // Connection: close makes the server end the connection after its one answer. The caller's
  // headers follow in the order given.
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // Only POST gets a Content-Length, and it is sent even for an empty body; GET requests go
  // without one.
  if (method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + std::string(body);
}

// ---- the session cookie -----------------------------------------------------

// Seconds since the epoch of an IMF-fixdate, parsed here rather than by the
// server's own helper; -1 if the text is not in that exact form.
std::time_t parseImfFixdate(const std::string& text) {
  // The regex pins the exact shape, since strptime accepts looser text such as a one-digit day.
  // "Tue, 01 Jan 2030 00:00:00 GMT" matches.
  static const std::regex form(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  if (!std::regex_match(text, form)) return -1;
  std::tm tm{};
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return -1;
  // timegm reads the fields as UTC, matching GMT; mktime would apply the local zone instead.
  return ::timegm(&tm);
}

// Checks that `r` carries exactly one Set-Cookie line, of the one form the
// session cookie has, expiring a day from now, and returns its value.
std::string sessionValueOf(const Response& r) {
  const auto lines = r.headerValues("Set-Cookie");
  // EXPECT rather than ASSERT lets the test continue; the empty value returned below then makes
  // later comparisons fail as well.
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return "";
  // The attributes must appear in exactly this order and spelling. The value group may be empty,
  // which sign-out relies on.
  static const std::regex form(
      R"(session=([^;]*); Path=/; Expires=([^;]+); HttpOnly; SameSite=Strict)");
  std::smatch m;
  if (!std::regex_match(lines[0], m, form)) {
    ADD_FAILURE() << "not the session cookie's form: " << lines[0];
    return "";
  }
  const std::time_t expires = parseImfFixdate(m[2]);
  EXPECT_NE(expires, -1) << "Expires is no IMF-fixdate: " << m[2];
  const std::time_t aDayAhead = std::time(nullptr) + 24 * 60 * 60;
  // Allows two minutes between the server's clock when it set the cookie and this check. A cookie
  // made 30 s earlier expires 30 s before aDayAhead and passes.
  EXPECT_LE(std::abs(expires - aDayAhead), 120) << "Expires=" << m[2];
  return m[1];
}

// The claims of a token: {"sub":"ID","username":"NAME"}, or "" if the token
// is not three segments.
std::string claimsOf(const std::string& token) {
  namespace b = corkboard::base64;
  // The token must have three base64url segments, the last of them 43 characters, the unpadded
  // length of 32 bytes. Only the middle segment, the claims, is decoded.
  static const std::regex form(R"([A-Za-z0-9_-]+\.([A-Za-z0-9_-]+)\.[A-Za-z0-9_-]{43})");
  std::smatch m;
  if (!std::regex_match(token, m, form)) return "";
  auto claims = b::decode(m[1].str(), b::Alphabet::UrlSafe, b::Padding::None);
  // A decode failure also gives "", so the caller's regex match fails instead of the test reading
  // an empty optional.
  return claims ? *claims : "";
}

// ---- the database, read beside the server --------------------------------

// How many rows of `users` carry exactly this name (byte for byte).
int usersNamed(const fs::path& db, const std::string& name) {
  sqlite3* raw = nullptr;
  // The file is opened read-only beside the running server. sqlite3_close is called even on
  // failure, since open can still hand back a handle that must be released.
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + db.string());
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
  // If the server is writing, this waits up to 5 s instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(conn.get(), 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn.get(), "SELECT count(*) FROM users WHERE name = ?", -1, &st, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
  // SQLITE_TRANSIENT makes SQLite copy the text. The explicit length binds every byte of the name.
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  // Any outcome but a row throws with SQLite's own message.
  if (sqlite3_step(st) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn.get()));
  return sqlite3_column_int(st, 0);
}

// ---- requests in flight at the same time ------------------------------------

// One request on its own connection, sent at once and read on its own thread,
// noting when its answer arrived.
class InFlight {
 public:
  // The request is sent before the reader thread starts, so InFlight objects built one after
  // another put all their requests on the wire together.
  InFlight(int port, const std::string& raw) : conn_(port) {
    conn_.send(raw);
    // The reader records the arrival time right after its read, so timings do not depend on when
    // the test calls response().
    reader_ = std::thread([this] {
      try {
        response_ = conn_.read(false, std::chrono::seconds(60));
      } catch (const std::exception& e) {
        // An exception cannot cross threads, so its message is kept and rethrown from response()
        // on the caller's thread.
        error_ = e.what();
      }
      arrived_ = Clock::now();
    });
  }
  // Joining here keeps the reader from outliving conn_ and the fields it writes; destroying a
  // joinable std::thread would call std::terminate.
  ~InFlight() { join(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // join() both waits for the reader and makes its writes visible here. Calls after the first skip
  // the join because the thread is no longer joinable.
  const Response& response() {
    join();
    if (!error_.empty()) throw std::runtime_error(error_);
    return response_;
  }
  Clock::time_point arrived() {
    join();
    return arrived_;
  }

 private:
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  Connection conn_;
  std::thread reader_;
  Response response_;
  std::string error_;
  Clock::time_point arrived_;
};

// The result is fractional milliseconds, so answers faster than a millisecond do not round to
// zero.
double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- the shared server ------------------------------------------------------

// The password "correct horse 1": a blank and digits are allowed.
constexpr std::string_view kMemberName = "member_one";
// Each blank is form-encoded as "+"; kMemberJson is the same account in JSON, where the blanks
// stay literal.
constexpr std::string_view kMemberForm = "username=member_one&password=correct+horse+1";
constexpr std::string_view kMemberJson =
    R"({"username":"member_one","password":"correct horse 1"})";

// One server process in a scratch directory, with one member registered up front. Tests that need
// a signed-in user then skip the quarter-second registration.
struct Board {
  ScratchDir dir;
  // Members initialise in declaration order, so dir and port exist before the constructor body
  // prepares the directory and starts the server.
  int port = freePort();
  std::unique_ptr<ServerProcess> server;
  std::string member;  // "session=TOKEN" of kMemberName

  Board() {
    prepareWorkDir(dir.path(), port);
    server = std::make_unique<ServerProcess>(dir.path(), port);
    auto r = formPost(port, "/api/register", kMemberForm);
    member = sessionCookie(r);
    // A successful registration redirects to "/". A cookie of 8 characters or fewer is at most
    // "session=" with an empty token, so either check catches a failed start, and the server's log
    // goes into the error.
    if (r.header("Location") != "/" || member.size() <= 8) {
      throw std::runtime_error("registering the member failed: " + r.header("Location") + "\n" +
                               server->log());
    }
  }
  fs::path database() const { return dir / "data/app.db"; }
  // What the server logged from `mark` (an earlier size of the log) on.
  std::string logSince(size_t mark) const { return server->log().substr(mark); }
  // Taking the log size before a request and calling logSince after it limits a check to the lines
  // written in between.
  size_t logMark() const { return server->log().size(); }
};

class Accounts : public ::testing::Test {
 protected:
  // If the Board constructor throws, board_ stays null, and SetUp then fails each test with a
  // message instead of dereferencing null.
  static void SetUpTestSuite() { board_ = std::make_unique<Board>(); }
  static void TearDownTestSuite() { board_.reset(); }
  void SetUp() override { ASSERT_TRUE(board_) << "the shared server did not start"; }

  // One Board serves every Accounts test, so each test registers names of its own.
  static inline std::unique_ptr<Board> board_;
};

// ---- registration and sign-in -------------------------------------------------

TEST_F(Accounts, RegisterAndSignInSetTheCookieAndLogTheMember) {
  const Board& b = *board_;
  const std::string name = "form_user";

  size_t mark = b.logMark();
  // The escapes give the password "pass word!". Sign-in below sends the same escaped text, so both
  // decode alike.
  const Response reg = registerForm(b.port, name, "pass+word%21");  // "pass word!"
  expectRedirect(reg, "/");
  const std::string regToken = sessionValueOf(reg);
  std::smatch m;
  const std::string claims = claimsOf(regToken);
  // The claims carry the new numeric id and the name; the id then finds the exact log line of this
  // registration.
  const std::regex ofFormUser(R"re(\{"sub":"(\d+)","username":"form_user"\})re");
  ASSERT_TRUE(std::regex_match(claims, m, ofFormUser)) << claims;
  const std::string id = m[1];
  EXPECT_NE(b.logSince(mark).find("level=info msg=\"Registered user " + id + ": form_user\""),
            std::string::npos)
      << b.logSince(mark);

  mark = b.logMark();
  const Response in = loginForm(b.port, name, "pass+word%21");
  expectRedirect(in, "/");
  const std::string inToken = sessionValueOf(in);
  // The sign-in token carries the same claims as the registration token.
  EXPECT_EQ(claimsOf(inToken), claims) << "sign-in names the same user";
  EXPECT_NE(b.logSince(mark).find("level=info msg=\"Logged in user " + id + ": form_user\""),
            std::string::npos)
      << b.logSince(mark);

  EXPECT_EQ(whoAmI(b.port, {"session=" + regToken}), profileBody(name));
  EXPECT_EQ(whoAmI(b.port, {"session=" + inToken}), profileBody(name));
  EXPECT_EQ(usersNamed(b.database(), name), 1);
}

TEST_F(Accounts, RegistrationRulesAnswerInTheirOrder) {
  const Board& b = *board_;
  struct Case {
    std::string body;
    std::string location;
    const char* why;
  };
  // Each body breaks at least one rule. Where two rules break at once, the expected message shows
  // which the server checks first: a 2-byte name with a 1-byte password reports the name.
  const std::vector<Case> cases = {
      {"username=abc&password=pass", "/login?e=username+too+short", "3-byte name"},
      {"username=ab&password=p", "/login?e=username+too+short", "name rules come first"},
      {"username=" + std::string(33, 'a') + "&password=pass", "/login?e=username+too+long",
       "33-byte name"},
      {"username=bad-name&password=pass", "/login?e=username+invalid",
       "\"-\" is no name character"},
      {"username=rules_user&password=abc", "/login?e=password+too+short", "3-byte password"},
      {"username=rules_user&password=" + std::string(65, 'p'), "/login?e=password+too+long",
       "65-byte password"},
      {"username=rules_user&password=pa%09ss", "/login?e=password+invalid", "tab in the password"},
      {"username=admin&password=pass", "/login?e=user+already+exists",
       "the first start made admin"},
      {"username=" + std::string(kMemberName) + "&password=pass", "/login?e=user+already+exists",
       "a registered name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t mark = b.logMark();
    const Response r = formPost(b.port, "/api/register", c.body);
    expectRedirect(r, c.location);
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    // The log message is the redirect's e parameter with "+" turned back into blanks:
    // "username+too+short" gives msg="username too short".
    const std::string text = c.location.substr(c.location.find('=') + 1);
    EXPECT_NE(b.logSince(mark).find("level=error msg=\"" +
                                    std::regex_replace(text, std::regex("\\+"), " ") + "\""),
              std::string::npos)
        << b.logSince(mark);
  }
  // rules_user passed the name rules in several cases, yet none of them may have stored it.
  EXPECT_EQ(usersNamed(b.database(), "rules_user"), 0);
}

TEST_F(Accounts, NamesAreStoredAsTypedAndLookedUpExactly) {
  const Board& b = *board_;
  // Registers under mixed case, then signs in with the name in lower case to show that lookup does
  // not fold case.
  const Response reg = registerForm(b.port, "MixedCase", "pass1");
  expectRedirect(reg, "/");
  EXPECT_EQ(whoAmI(b.port, {sessionCookie(reg)}), profileBody("MixedCase"));
  EXPECT_EQ(usersNamed(b.database(), "MixedCase"), 1);
  EXPECT_EQ(usersNamed(b.database(), "mixedcase"), 0);

  const Response lower = loginForm(b.port, "mixedcase", "pass1");
  expectRedirect(lower, "/login?e=incorrect+username+or+password");
  EXPECT_FALSE(lower.hasHeader("Set-Cookie"));
}

TEST_F(Accounts, JsonBodiesAreReadOnlyUnderTheirExactType) {
  const Board& b = *board_;
  // Type compared ignoring case; member names matched ignoring case; unknown
  // members and anything after the first value ignored.
  const Response reg = post(b.port, "/api/register", "APPLICATION/JSON",
                            R"({"UserName":"json_user","PASSWORD":"pw 1234!","remember":[1,{}]})"
                            R"( and then {"username":"ignored"})");
  expectRedirect(reg, "/");
  EXPECT_EQ(whoAmI(b.port, {sessionCookie(reg)}), profileBody("json_user"));

  const Response in =
      post(b.port, "/api/login", kJson, R"({"username":"json_user","password":"pw 1234!"})");
  expectRedirect(in, "/");
  EXPECT_EQ(whoAmI(b.port, {sessionCookie(in)}), profileBody("json_user"));

  // With two Content-Type lines the first decides: read as JSON (and
  // refused for its number), or not read at all.
  const std::string numberName = R"({"username":5,"password":"pw 1234!"})";
  expectRedirect(
      request(b.port, "POST", "/api/login",
              {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, numberName),
      "/login?e=invalid+request");
  // Read as nothing, the body leaves the name empty, which sign-in answers as a wrong name or
  // password rather than a bad request.
  expectRedirect(
      request(b.port, "POST", "/api/login",
              {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}, numberName),
      "/login?e=incorrect+username+or+password");
}

// 10 << 20 is 10,485,760 bytes, the form body size the tests below expect to be read in full.
constexpr size_t kFormLimit = 10 << 20;

// A form body of exactly `size` bytes: `fields`, then a filler field.
std::string formOfSize(size_t size, const std::string& fields) {
  const std::string filler = "&pad=";
  // The filler takes the remaining bytes. For size 40 and the 17-byte "username=big_form", that is
  // "&pad=" plus 18 "x". Size must be at least fields.size() + 5.
  return fields + filler + std::string(size - fields.size() - filler.size(), 'x');
}

// Every way the input of registration and sign-in is read, refused or ignored,
// before any password is hashed.
TEST_F(Accounts, InputIsReadByContentTypeAndRefusedWithAWarning) {
  const Board& b = *board_;
  const std::string member(kMemberName);
  const std::string memberJson(kMemberJson);
  struct Case {
    std::string target;  // endpoint and query
    std::string type;    // "" sends no Content-Type
    std::string body;
    std::string error;    // the message in the redirect
    std::string warning;  // the start of the warning's message; "" for none
    const char* why;
  };
  // An empty warning means no warning line may appear at all. A non-empty one is matched only by
  // its start, since the logged message goes on with detail.
  const std::vector<Case> cases = {
      {"/api/register", "application/json; charset=utf-8", memberJson, "username too short", "",
       "a parameter makes the type unknown: nothing is read"},
      {"/api/login", "application/json; charset=utf-8", memberJson,
       "incorrect username or password", "", "the same for sign-in"},
      {"/api/register", "text/plain", "username=abcd&password=abcd", "username too short", "",
       "another type reads nothing"},
      {"/api/login", "", std::string(kMemberForm), "incorrect username or password", "",
       "no type reads nothing"},
      {"/api/register", std::string(kJson), R"({"username":5,"password":"pass"})",
       "invalid request", "register error: json: cannot unmarshal number",
       "a member of the wrong type"},
      {"/api/login", std::string(kJson), R"({"password":["x"]})", "invalid request",
       "login error: json: cannot unmarshal array", "the same for sign-in"},
      {"/api/register", std::string(kJson), "", "invalid request", "register error: EOF",
       "an empty JSON body"},
      {"/api/login", std::string(kJson), R"({"username":"x")", "invalid request",
       "login error: unexpected EOF", "a body that ends inside the value"},
      {"/api/register", std::string(kJson), "null", "username too short", "",
       "null is two empty fields"},
      {"/api/login", std::string(kJson), "null", "incorrect username or password", "",
       "the same for sign-in"},
      {"/api/register", std::string(kForm), "", "invalid request", "register error: empty form",
       "a form with neither field"},
      {"/api/login", std::string(kForm), "username=&password=&other=1", "invalid request",
       "login error: empty form", "empty fields and other fields only"},
      {"/api/register", std::string(kForm), "username=only_name", "password too short", "",
       "a form with the name only"},
      {"/api/login", std::string(kForm), "username=" + member, "incorrect username or password", "",
       "an existing name without its password"},
      {"/api/register", std::string(kForm), "username=%zz&password=pass", "invalid request",
       R"(register error: invalid URL escape \"%zz\")", "bad escape in the body"},
      {"/api/register", std::string(kForm), formOfSize(kFormLimit, "username=big_form"),
       "password too short", "", "a form of exactly 10 MiB is read"},
      {"/api/register", std::string(kForm), formOfSize(kFormLimit + 1, "username=big_form"),
       "invalid request", "register error: http: POST too large", "one byte more is refused"},
      {"/api/login?next=%G1", std::string(kForm), "username=" + member + "&password=x",
       "invalid request", R"(login error: invalid URL escape \"%G1\")", "bad escape in the query"},
  };
  for (const auto& c : cases) {
    // The body is cut to 80 bytes in the trace so the 10 MiB cases do not flood the output.
    SCOPED_TRACE(std::string(c.why) + ": " + c.target + " " + c.type + " " + c.body.substr(0, 80));
    const size_t mark = b.logMark();
    const Response r = post(b.port, c.target, c.type, c.body);
    // Blanks are the only characters these messages contain that the redirect escapes, each as
    // "+".
    const std::string escaped = std::regex_replace(c.error, std::regex(" "), "+");
    expectRedirect(r, "/login?e=" + escaped);
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
    const std::string log = b.logSince(mark);
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("level=warning"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("level=warning msg=\"" + c.warning), std::string::npos) << log;
    }
    // No case may sign anyone in, not even the member whose name appears in some bodies.
    EXPECT_EQ(log.find("Logged in user"), std::string::npos) << log;
  }
  // only_name got through input reading to the password rule, yet no row was stored.
  EXPECT_EQ(usersNamed(b.database(), "only_name"), 0);
}

TEST_F(Accounts, FormValuesInTheBodyComeBeforeThoseInTheQuery) {
  const Board& b = *board_;
  // The body names the account; the password is only in the query.
  const Response reg = formPost(b.port, "/api/register?username=query_name&password=query+pw1",
                                "username=body_name");
  expectRedirect(reg, "/");
  EXPECT_EQ(whoAmI(b.port, {sessionCookie(reg)}), profileBody("body_name"));
  // query_name appeared only in the query; the body's username took its place.
  EXPECT_EQ(usersNamed(b.database(), "query_name"), 0);

  // The body's password wins over the query's wrong one, and the query's
  // password above is what was stored.
  const Response in =
      formPost(b.port, "/api/login?password=wrong+one", "username=body_name&password=query+pw1");
  expectRedirect(in, "/");
  EXPECT_EQ(whoAmI(b.port, {sessionCookie(in)}), profileBody("body_name"));
}

TEST_F(Accounts, TheAdministratorCannotSignIn) {
  const Board& b = *board_;
  const size_t mark = b.logMark();
  // "" sends an empty password. "meow+meow" and "correct+horse+1" decode to passwords with blanks;
  // the second is the member's password.
  for (const char* password : {"", "admin", "password", "meow+meow", "correct+horse+1"}) {
    SCOPED_TRACE(password);
    const Response r = loginForm(b.port, "admin", password);
    expectRedirect(r, "/login?e=incorrect+username+or+password");
    EXPECT_FALSE(r.hasHeader("Set-Cookie"));
  }
  // A JSON body with no password at all is refused the same way.
  const Response json = post(b.port, "/api/login", kJson, R"({"username":"admin"})");
  expectRedirect(json, "/login?e=incorrect+username+or+password");
  // None of these attempts may produce a sign-in log line.
  EXPECT_EQ(b.logSince(mark).find("Logged in user"), std::string::npos);
}

TEST_F(Accounts, ConcurrentRegistrationsOfOneNameMakeOneAccount) {
  const Board& b = *board_;
  // One raw request is reused four times, each on its own connection, so the registrations reach
  // the server together.
  const std::string raw = wire("POST", "/api/register", {{"Content-Type", std::string(kForm)}},
                               "username=racing_name&password=pass1");
  std::vector<std::unique_ptr<InFlight>> tries;
  // InFlight sends in its constructor, so all four requests are on the wire before any answer is
  // read.
  for (int i = 0; i < 4; ++i) tries.push_back(std::make_unique<InFlight>(b.port, raw));

  int made = 0, refused = 0;
  std::string cookie;
  for (auto& t : tries) {
    const Response& r = t->response();
    // ASSERT stops the test if any try was not a redirect, since the counts below would then mean
    // nothing.
    ASSERT_EQ(r.status, 302);
    if (r.header("Location") == "/") {
      ++made;
      cookie = sessionCookie(r);
    } else {
      EXPECT_EQ(r.header("Location"), "/login?e=user+already+exists");
      ++refused;
    }
  }
  // Exactly one try wins, whichever it is; the other three find the name taken.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(usersNamed(b.database(), "racing_name"), 1);
  EXPECT_EQ(whoAmI(b.port, {cookie}), profileBody("racing_name"));
}

// ---- sign-out, /api/me and the cookie ---------------------------------------

TEST_F(Accounts, SignOutEmptiesTheCookieButLeavesTheTokenValid) {
  const Board& b = *board_;
  // Without a cookie, sign-out is refused. With junk, the token parser's message travels in the
  // redirect, its ":" escaped as %3A and blanks as "+".
  expectRedirect(request(b.port, "POST", "/api/logout"), "/login?e=not+logged+in");
  expectRedirect(request(b.port, "POST", "/api/logout", {{"Cookie", "session=junk"}}),
                 "/login?e=token+is+malformed%3A+token+contains+an+invalid+number+of+segments");

  const Response out = request(b.port, "POST", "/api/logout", {{"Cookie", b.member}});
  expectRedirect(out, "/");
  // The sign-out Set-Cookie has the same form with an empty value, and sessionValueOf checks its
  // day-ahead expiry as well.
  EXPECT_EQ(sessionValueOf(out), "");

  // What the browser sends afterwards, and the token it dropped.
  EXPECT_EQ(whoAmI(b.port, {"session="}),
            errorBody("token is malformed: token contains an invalid number of segments"));
  // The token itself is not revoked, so sending the old cookie again still signs the member in.
  EXPECT_EQ(whoAmI(b.port, {b.member}), profileBody(kMemberName));
}

TEST_F(Accounts, TheFirstWellFormedSessionCookieDecides) {
  const Board& b = *board_;
  // Strips "session=" to leave the bare token, which the cases build their cookie lines from.
  const std::string token = b.member.substr(std::string_view("session=").size());
  const std::string malformed =
      errorBody("token is malformed: token contains an invalid number of segments");
  struct Case {
    std::vector<std::string> lines;  // Cookie header lines, in order
    std::string body;
    const char* why;
  };
  // Only the first cookie named exactly "session" counts, both within one line and across lines. A
  // malformed first one is reported even when a good one follows.
  const std::vector<Case> cases = {
      {{}, errorBody("not logged in"), "no Cookie header"},
      {{"theme=dark; lang=en"}, errorBody("not logged in"), "other cookies only"},
      {{"Session=" + token}, errorBody("not logged in"), "the name is case-sensitive"},
      {{"theme=dark; session=" + token}, profileBody(kMemberName), "among other cookies"},
      {{"session=\"" + token + "\""}, profileBody(kMemberName), "quotes are removed"},
      {{"session=" + token + "; session=junk"}, profileBody(kMemberName), "first of one line"},
      {{"session=junk; session=" + token}, malformed, "a later good one does not help"},
      {{"session=" + token, "session=junk"}, profileBody(kMemberName), "first of two lines"},
      {{"session=junk", "session=" + token}, malformed, "the first line decides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(whoAmI(b.port, c.lines), c.body);
  }
}

TEST_F(Accounts, HeadOfProfileAnswersItsHeadersWithoutTheBody) {
  const Board& b = *board_;
  // Runs signed out and signed in, so both the error body and the profile body lengths are
  // compared.
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Cookie", b.member}}}) {
    SCOPED_TRACE(headers.empty() ? "signed out" : "signed in");
    const Response full = get(b.port, "/api/me", headers);
    const Response head = headToTheEnd(b.port, "/api/me", headers);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    // HEAD must report the length GET sends, yet send none of its bytes.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(Accounts, ASlowBodyDoesNotHoldTheLock) {
  const Board& b = *board_;
  // A registration whose body has not fully arrived has not taken the lock
  // yet, so a sign-in beside it goes through.
  const std::string body = "username=slow_user&password=pass1";
  const std::string raw =
      wire("POST", "/api/register", {{"Content-Type", std::string(kForm)}}, body);
  Connection slow(b.port);
  // The last 5 bytes are held back, so the server has the headers but not the whole body.
  slow.send(raw.substr(0, raw.size() - 5));

  Connection beside(b.port);
  beside.send(wire("POST", "/api/login", {{"Content-Type", std::string(kForm)}}, kMemberForm));
  EXPECT_EQ(beside.read(false, std::chrono::seconds(20)).header("Location"), "/");

  // Sending the rest completes the registration, which must still succeed after the sign-in beside
  // it.
  slow.send(raw.substr(raw.size() - 5));
  EXPECT_EQ(slow.read(false, std::chrono::seconds(20)).header("Location"), "/");
  EXPECT_EQ(usersNamed(b.database(), "slow_user"), 1);
}

// ---- tokens across restarts -------------------------------------------------

TEST(AccountsRestart, TokensOutliveARestartUntilTheKeyChanges) {
  // This test uses its own directory and server rather than the shared Board, since it restarts
  // the server and rewrites its configuration.
  ScratchDir dir;
  const int port = freePort();
  prepareWorkDir(dir.path(), port);
  std::string cookie;
  {
    // Scoping each ServerProcess ends its life before the next one is made on the same directory
    // and port.
    ServerProcess first(dir.path(), port);
    const Response r = registerForm(port, "survivor", "pass1");
    expectRedirect(r, "/");
    cookie = sessionCookie(r);
    ASSERT_EQ(whoAmI(port, {cookie}), profileBody("survivor"));
  }
  {
    ServerProcess sameKey(dir.path(), port);
    // Same directory and configuration, so the token issued before the restart is accepted.
    EXPECT_EQ(whoAmI(port, {cookie}), profileBody("survivor"));
  }
  // Rewrites the configuration with another key, after which the old token's signature no longer
  // matches.
  writeFile(dir / "config.toml", testConfig(port, "another-key-9876543210"));
  ServerProcess newKey(dir.path(), port);
  EXPECT_EQ(whoAmI(port, {cookie}), errorBody("token signature is invalid: signature is invalid"));
}

// ---- the lock around password hashes ----------------------------------------

TEST_F(Accounts, HashesWaitForEachOtherWhileOtherRequestsPass) {
  const Board& b = *board_;
  const std::string signIn =
      wire("POST", "/api/login", {{"Content-Type", std::string(kForm)}}, kMemberForm);

  // One sign-in at a time first: the cost of one hash through the binary.
  std::vector<double> alone;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const Response r = rawRequest(b.port, signIn);
    alone.push_back(msBetween(start, Clock::now()));
    ASSERT_EQ(r.header("Location"), "/");
  }
  std::sort(alone.begin(), alone.end());
  // With 20 sorted samples, the median is the mean of the 10th and 11th, at indices 9 and 10.
  const double median = (alone[9] + alone[10]) / 2;
  std::printf("one sign-in: median %.0f ms, fastest %.0f ms, slowest %.0f ms (20 in a row)\n",
              median, alone.front(), alone.back());
  // Recorded in the test report as whole milliseconds.
  RecordProperty("sign_in_median_ms", static_cast<int>(median));

  // A registration and three sign-ins at once, then, once the first of them
  // surely holds the lock, requests that take no lock.
  const auto start = Clock::now();
  std::vector<std::unique_ptr<InFlight>> locked;
  // The registration starts first, and the three sign-ins follow; all four must take the same lock
  // to hash.
  locked.push_back(std::make_unique<InFlight>(
      b.port, wire("POST", "/api/register", {{"Content-Type", std::string(kForm)}},
                   "username=queued_user&password=pass1")));
  for (int i = 0; i < 3; ++i) locked.push_back(std::make_unique<InFlight>(b.port, signIn));
  // 50 ms gives the first locked request time to reach its hash before the free requests go out.
  std::this_thread::sleep_for(milliseconds(50));

  struct Free {
    const char* what;
    std::string raw;
    int status;
  };
  // These requests hash nothing and take no lock, and each is expected to answer 200.
  const std::vector<Free> free = {
      {"GET /api/me", wire("GET", "/api/me", {{"Cookie", b.member}}), 200},
      {"an asset", wire("GET", "/static/style.css", {}), 200},
      {"a page", wire("GET", "/", {{"Cookie", b.member}}), 200},
  };
  std::vector<std::pair<const Free*, std::unique_ptr<InFlight>>> passing;
  for (const auto& f : free) passing.emplace_back(&f, std::make_unique<InFlight>(b.port, f.raw));

  std::vector<double> lockedDone;
  // Arrival times come from the reader threads, so the order in which these answers are collected
  // does not change them.
  for (auto& l : locked) {
    EXPECT_EQ(l->response().header("Location"), "/");
    lockedDone.push_back(msBetween(start, l->arrived()));
  }
  std::sort(lockedDone.begin(), lockedDone.end());
  for (auto& [f, p] : passing) {
    SCOPED_TRACE(f->what);
    EXPECT_EQ(p->response().status, f->status);
    const double done = msBetween(start, p->arrived());
    std::printf("%s answered after %.0f ms; first hash done after %.0f ms\n", f->what, done,
                lockedDone.front());
    // Each free request must finish before even the first hash does, showing that it never queued
    // behind the lock.
    EXPECT_LT(done, lockedDone.front()) << "waited for a hash";
  }

  // Hashes one after another finish a hash apart; side by side they would
  // all end together near the end.
  std::printf("4 locked requests done after %.0f, %.0f, %.0f, %.0f ms (%.1f hash times)\n",
              lockedDone[0], lockedDone[1], lockedDone[2], lockedDone[3], lockedDone[3] / median);
  // Hashed side by side, all four would end near the same time. Taken one at a time, the first
  // ends about a quarter of the way: with 250 ms hashes, near 250 ms against 1000 ms. The check
  // therefore asks for well under 0.6 of the last.
  EXPECT_LT(lockedDone[0], 0.6 * lockedDone[3]);
}

}  // namespace
