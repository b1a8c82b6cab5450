// Page serving through the real binary: which path names which page file,
// who passes the sign-in gate, and that no path reaches a file outside the
// page directory. One server and one member serve the whole suite.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/jwt.h"
#include "support/board.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// CORKBOARD_SOURCE_DIR is a preprocessor value, so this path is fixed when the test binary is
// compiled and points at the checked-in pages wherever the build tree lives.
const fs::path kRepoTemplates = fs::path(CORKBOARD_SOURCE_DIR) / "templates";
constexpr std::string_view kKey = "test-key-0123456789";  // the key of testConfig()

// The claims go in exactly as given, so a test can set an expiry in the past, a subject that names
// no user, or sign with a key the server does not use.
std::string tokenCookie(std::string_view claims, std::string_view key = kKey) {
  return "session=" +
         corkboard::jwt::signHs256(R"({"alg":"HS256","typ":"JWT"})", claims, key).value();
}

// A page directory of our own: the repository's pages and assets linked in,
// so served bytes are compared with the repository's files, beside extra
// pages that only these tests need. A page above the directory stands for
// everything a path must never reach.
struct Site {
  ScratchDir dir;
  int port = freePort();
  std::unique_ptr<ServerProcess> server;
  std::string member;  // session cookie of "alice", user 2 after the seeded admin
  // Order matters: the work directory is prepared first, its templates entry is rebuilt, and the
  // server starts only once the whole tree exists; the member is registered last, through the
  // running server.
  Site() {
    prepareWorkDir(dir.path(), port);
    // Whatever prepareWorkDir left at templates is removed, so the page set below is exactly the
    // one these tests list.
    fs::remove(dir / "templates");
    // create_directories also makes templates and templates/static, which every link and file
    // below needs.
    fs::create_directories(dir / "templates/static/sub");
    // Only these two repository pages are linked, so any other page name must resolve to a test
    // page or to nothing.
    for (const char* page : {"home.html", "login.html"}) {
      fs::create_symlink(kRepoTemplates / page, dir / "templates" / page);
    }
    for (const auto& asset : fs::directory_iterator(kRepoTemplates / "static")) {
      fs::create_symlink(asset.path(), dir / "templates/static" / asset.path().filename());
    }
    dir.write("templates/about.html", "<p>about</p>\n");
    // a.b.html shows that a dot inside a page name does not stop ".html" from being added to /a.b.
    dir.write("templates/a.b.html", "<p>a.b</p>\n");
    // static.html shares its name with the asset directory, so /static and /static/ can be told
    // apart from a request for an asset.
    dir.write("templates/static.html", "<p>a page, not an asset</p>\n");
    dir.write("templates/static/sub/x.css", "p{}\n");
    // secret.html sits in the scratch root, one level above templates; every traversal case in the
    // first test expects a 404 instead of this file.
    dir.write("secret.html", "<p>outside the page directory</p>\n");
    server = std::make_unique<ServerProcess>(dir.path(), port);
    // Registration goes through the running server, so member holds a cookie the server itself
    // issued for alice.
    member = registerMember(port, "alice");
  }
};

class Pages : public ::testing::Test {
 protected:
  // If Site's constructor throws, site_ is never assigned, and SetUp then fails each test with one
  // clear message.
  static void SetUpTestSuite() { site_ = std::make_unique<Site>(); }
  static void TearDownTestSuite() { site_.reset(); }
  void SetUp() override { ASSERT_TRUE(site_) << "the shared server did not start"; }

  // Shared by every test in the suite, so a test that adds a page, as
  // FilesAreReadAnewOnEachRequest does, must remove it again.
  static inline std::unique_ptr<Site> site_;
};

// What one visitor should get: a file below ./templates, a redirect, or 404.
struct Expect {
  int status;
  std::string detail;  // 200: the file under templates; 301/302: Location
};
// The three constructors name the answer: page() a 200 with that file's bytes, found() a 302 and
// moved() a 301 with the given Location.
Expect page(std::string file) {
  return {200, std::move(file)};
}
Expect found(std::string location) {
  return {302, std::move(location)};
}
Expect moved(std::string location) {
  return {301, std::move(location)};
}
// missing carries no detail, because expectAnswer judges a 404 only by its fixed plain-text body.
const Expect missing{404, ""};
// toLogin is what a signed-out visitor gets for any members' page.
const Expect toLogin = found("/login");

// Maps a served file's extension to the Content-Type the server must send; an unlisted extension
// throws, so a new asset type fails the test instead of passing unchecked.
std::string typeOf(const std::string& file) {
  const std::string ext = fs::path(file).extension();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  throw std::runtime_error("no type listed for " + file);
}

// For a 200 the expected fields come from the file on disk at check time: for example a linked
// home.html of 1234 bytes must come with Content-Length 1234 and that file's Last-Modified.
void expectAnswer(const Site& s, const Expect& e, const Response& r) {
  EXPECT_EQ(r.status, e.status);
  if (e.status == 200) {
    const fs::path file = s.dir / "templates" / e.detail;
    const std::string bytes = readFile(file);
    EXPECT_EQ(r.header("Content-Type"), typeOf(e.detail));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(r.header("Last-Modified"), lastModifiedOf(file));
    // EXPECT_TRUE instead of EXPECT_EQ keeps a large mismatched body out of the failure message;
    // the file name is printed instead.
    EXPECT_TRUE(r.body == bytes) << "body is not the bytes of " << file;
  } else if (e.status == 404) {
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "404 page not found\n");
  } else {
    EXPECT_EQ(r.header("Location"), e.detail);
  }
}

// HEAD runs the same handler: same status and fields, never a body. A
// redirect's HEAD carries no link body, so it may leave out Content-Length;
// when present it must be what GET gives (RFC 9110, 8.6), and for a file it
// must be present.
void expectSameHead(const Response& get, const Response& head) {
  EXPECT_EQ(head.status, get.status);
  // All three fields are compared on every answer, whichever of them apply to it.
  for (const char* name : {"Content-Type", "Last-Modified", "Location"}) {
    EXPECT_EQ(head.header(name), get.header(name)) << name;
  }
  if (get.status == 200 || head.hasHeader("Content-Length")) {
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  }
  EXPECT_EQ(head.body, "") << "HEAD answered with a body";
}

// Each target is sent as GET and as HEAD with the same cookie; the GET answer is judged against
// the expectation, the HEAD answer only against the GET answer.
void check(const Site& s, const std::string& target, const std::string& cookie, const Expect& e) {
  const Response got = get(s.port, target, cookieHeader(cookie));
  expectAnswer(s, e, got);
  expectSameHead(got, headToTheEnd(s.port, target, cookie));
}

// One target with what a member and a signed-out visitor should each get; why appears in the
// failure trace.
struct Case {
  std::string target;
  Expect signedIn;
  Expect signedOut;
  const char* why;
};

TEST_F(Pages, EachPathNamesOnePageAndTheGateJudgesIt) {
  const Site& s = *site_;
  // Decoding comes before cleaning, and cleaning before the gate: /static/..%2Fhome.html becomes
  // /static/../home.html and then /home.html, a members' page, so a signed-out visitor is sent to
  // /login instead of being served it as an asset.
  const std::vector<Case> cases = {
      {"/", page("home.html"), toLogin, "the root is the home page"},
      {"/home", page("home.html"), toLogin, "\".html\" is added"},
      {"/home/", page("home.html"), toLogin, "one final slash is dropped"},
      {"/home.html", page("home.html"), toLogin, "the file's own name"},
      {"/login", found("/"), page("login.html"), "the sign-in page is for signed-out visitors"},
      {"/login/", found("/"), page("login.html"), "one final slash is dropped"},
      {"/login.html", found("/"), page("login.html"), "the file's own name"},
      {"/login?e=incorrect+username+or+password", found("/"), page("login.html"),
       "the query is left for the page"},
      {"/LOGIN", missing, toLogin, "names compare case-sensitively"},
      {"/about", page("about.html"), toLogin, "any other page is for members"},
      {"/about/", page("about.html"), toLogin, "one final slash is dropped"},
      {"/ab%6Fut.html", page("about.html"), toLogin, "escapes are decoded first"},
      {"/nothing-here", missing, toLogin, "a signed-out visitor never sees a page 404"},
      {"/a.b", page("a.b.html"), toLogin, "a dot in the name still gets \".html\""},
      {"/index", moved("./"), toLogin, "index pages lead back to the root"},
      {"/index.html?x=1", moved("./?x=1"), toLogin, "the query follows the redirect"},
      {"/api/register", missing, toLogin, "a GET of a form endpoint is a page request"},
      {"/static/style.css", page("static/style.css"), page("static/style.css"),
       "assets are for everyone"},
      {"/static/login.js", page("static/login.js"), page("static/login.js"),
       "assets are for everyone"},
      {"/static/icon.svg", page("static/icon.svg"), page("static/icon.svg"),
       "assets are for everyone"},
      {"/static/sub/x.css", page("static/sub/x.css"), page("static/sub/x.css"),
       "assets in subdirectories too"},
      {"/static/missing.js", missing, missing, "a missing asset is 404 for everyone"},
      {"/static", page("static.html"), toLogin, "not an asset: the page static.html"},
      {"/static/", page("static.html"), toLogin, "not an asset: the page static.html"},
      {"/static/sub/", moved("sub/"), moved("sub/"), "a directory is never listed"},
      {"/static/..%2Fhome.html", page("home.html"), toLogin, "cleaned before the gate"},
      {"/static/%2E%2E/login.html", found("/"), page("login.html"), "cleaned before the gate"},
      {"/%2E%2E/secret", missing, toLogin, "never above the page directory"},
      {"/static/..%2F..%2Fsecret.html", missing, toLogin, "never above the page directory"},
      {"/static/%2E%2E%2F%2E%2E%2Fsecret.html", missing, toLogin, "never above the page directory"},
  };
  // Every case runs signed in and signed out; the two SCOPED_TRACE blocks keep the traces apart,
  // so a failure names its side.
  for (const auto& c : cases) {
    {
      SCOPED_TRACE(c.target + " signed in (" + c.why + ")");
      check(s, c.target, s.member, c.signedIn);
    }
    {
      SCOPED_TRACE(c.target + " signed out (" + c.why + ")");
      check(s, c.target, "", c.signedOut);
    }
  }
}

// Only the cookie varies; each visitor is checked on a members' page, the sign-in page and an
// asset, so a refused token must leave the visitor treated exactly like one with no cookie.
TEST_F(Pages, OnlyAValidTokenForAnExistingUserSignsIn) {
  const Site& s = *site_;
  struct Visitor {
    const char* why;
    std::string cookie;
    bool signedIn;
  };
  // Each token but the control is refused for one reason of its own; sub 2 is alice as registered
  // in Site, and exp 1000 is a second count long past.
  const std::vector<Visitor> visitors = {
      {"a token made here for alice (control)", tokenCookie(R"({"sub":"2","username":"alice"})"),
       true},
      {"expired", tokenCookie(R"({"exp":1000,"sub":"2","username":"alice"})"), false},
      {"user does not exist", tokenCookie(R"({"sub":"999","username":"ghost"})"), false},
      {"signed with another key",
       tokenCookie(R"({"sub":"2","username":"alice"})", "another-key-000000"), false},
      {"not a token", "session=garbage", false},
      {"empty, as after signing out", "session=", false},
  };
  for (const auto& v : visitors) {
    SCOPED_TRACE(v.why);
    check(s, "/", v.cookie, v.signedIn ? page("home.html") : toLogin);
    check(s, "/login", v.cookie, v.signedIn ? found("/") : page("login.html"));
    // The asset is served whatever the cookie, so a bad token never turns an asset request into a
    // redirect or an error.
    check(s, "/static/style.css", v.cookie, page("static/style.css"));
  }
}

// A C call that stopped at a NUL byte would serve style.css as a page or
// let "/home" through as an asset name.
TEST_F(Pages, ANulByteNeverCutsThePathShort) {
  const Site& s = *site_;
  for (const char* target : {"/static/style.css%00.html", "/static/style.css%00"}) {
    SCOPED_TRACE(target);
    auto r = get(s.port, target, cookieHeader(s.member));
    // Both are checked: any 200 fails, and so does a CSS type on whatever else is answered.
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.header("Content-Type"), "text/css; charset=utf-8");
  }
}

TEST_F(Pages, FilesAreReadAnewOnEachRequest) {
  const Site& s = *site_;
  // The same shared server serves all three steps with no restart: the page is written, rewritten,
  // then removed, and removal also restores the page set for the tests after this one.
  s.dir.write("templates/fresh.html", "first\n");
  EXPECT_EQ(get(s.port, "/fresh", cookieHeader(s.member)).body, "first\n");
  // The second text is longer, so a length remembered from the first read would cut it short.
  s.dir.write("templates/fresh.html", "second, longer\n");
  EXPECT_EQ(get(s.port, "/fresh", cookieHeader(s.member)).body, "second, longer\n");
  fs::remove(s.dir / "templates/fresh.html");
  EXPECT_EQ(get(s.port, "/fresh", cookieHeader(s.member)).status, 404);
}

}  // namespace
