// Upload serving through the real binary: who may fetch which image, the
// exact answers for every refusal, and paths that try to leave the post's
// own directory. One server and two members serve the whole suite, since
// each registration costs a full Argon2id derivation.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/base64.h"
#include "support/board.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Creates a post with the tiny PNG inline and returns its id.
std::string makePost(int port, const std::string& cookie, bool isPrivate) {
  namespace b64 = corkboard::base64;
  // A data URL holding the tiny PNG in standard, padded base64.
  const std::string image = "data:image/png;base64," +
                            b64::encode(tinyPng(), b64::Alphabet::Standard, b64::Padding::Required);
  const std::string body = R"({"content":"a cat","image":")" + image + R"(","is_private":)" +
                           (isPrivate ? "true" : "false") + "}";
  auto r = post(port, "/api/post", "application/json", body, cookieHeader(cookie));
  std::smatch m;
  // The id is the first "id":digits in the JSON answer; an answer without one throws, which fails
  // the suite setup.
  if (!std::regex_search(r.body, m, std::regex(R"("id":(\d+))"))) {
    throw std::runtime_error("making a post failed: " + r.body);
  }
  return m[1];
}

// A working directory with a running server, the seeded administrator
// (user 1, private post 1), alice and bob, and alice's two posts.
struct Board {
  ScratchDir dir;
  // The port is chosen before the constructor body runs, so prepareWorkDir and the server both see
  // the same value.
  int port = freePort();
  std::unique_ptr<ServerProcess> server;
  std::string alice, bob;  // session cookies
  std::string pub, priv;   // alice's post ids
  // Order matters: the server must listen before registering, and the posts need alice's cookie.
  Board() {
    prepareWorkDir(dir.path(), port);
    server = std::make_unique<ServerProcess>(dir.path(), port);
    alice = registerMember(port, "alice");
    bob = registerMember(port, "bob_2");
    pub = makePost(port, alice, false);
    priv = makePost(port, alice, true);
    // Files the server never wrote, each one the target of a request that
    // must be refused: were a check missing, these would be served.
    dir.write("uploads/bob_2/" + pub + "/image.png", tinyPng());  // owner is not the author
    // A real file a/b exists here, so a server that turned %2F into a slash would find something
    // to serve.
    dir.write("uploads/alice/" + pub + "/a/b", tinyPng());        // "a%2Fb" as one segment
    // Other files in the post's own directory are its author's to show.
    dir.write("uploads/alice/" + pub + "/a b.png", tinyPng());
    // A file with no extension, so its type can come only from its content.
    dir.write("uploads/alice/" + pub + "/noext", tinyPng());
  }
};

class Uploads : public ::testing::Test {
 protected:
  // The board is built once per suite. If building it throws, board_ stays null and SetUp fails
  // every test with a message instead of dereferencing null.
  static void SetUpTestSuite() { board_ = std::make_unique<Board>(); }
  static void TearDownTestSuite() { board_.reset(); }
  void SetUp() override { ASSERT_TRUE(board_) << "the shared server did not start"; }

  static inline std::unique_ptr<Board> board_;
};

// How a request must be answered: the file itself, a JSON error, the plain 404, or a 302 or 301
// redirect.
enum class Kind { Image, JsonError, NotFound, Found, Moved };

struct Case {
  const char* why;
  std::string cookie;
  std::string target;
  Kind kind;
  std::string detail;  // Image: file under ./uploads; JsonError: the body; Found/Moved: Location
};

void expectAnswer(const Board& b, const Case& c, const Response& r) {
  switch (c.kind) {
    case Kind::Image: {
      // The expected bytes and modification time are read from disk at check time, so they match
      // the file as it is now.
      const fs::path file = b.dir / ("uploads/" + c.detail);
      const std::string bytes = readFile(file);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "image/png");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes.size()));
      EXPECT_EQ(r.header("Last-Modified"), lastModifiedOf(file));
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_TRUE(r.body == bytes) << "body is not the bytes of " << file;
      break;
    }
    case Kind::JsonError:
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // JSON refusals come with status 200 and a body ending in a newline.
      EXPECT_EQ(r.body, c.detail + "\n");
      break;
    case Kind::NotFound:
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.body, "404 page not found\n");
      break;
    case Kind::Found:
    case Kind::Moved:
      // Found expects 302 and Moved 301; both compare Location exactly, relative forms included.
      EXPECT_EQ(r.status, c.kind == Kind::Found ? 302 : 301);
      EXPECT_EQ(r.header("Location"), c.detail);
      break;
  }
}

// HEAD runs the same handler: same status and fields, never a body. A
// redirect's HEAD carries no link body, so it may leave out Content-Length;
// when present it must be what GET gives (RFC 9110, 8.6), and for a file it
// must be present.
void expectSameHead(const Response& get, const Response& head) {
  EXPECT_EQ(head.status, get.status);
  for (const char* name : {"Content-Type", "Last-Modified", "Location", "Accept-Ranges"}) {
    EXPECT_EQ(head.header(name), get.header(name)) << name;
  }
  // For a 200 answer the HEAD must repeat Content-Length: an absent field reads as "" and fails
  // against GET's value.
  if (get.status == 200 || head.hasHeader("Content-Length")) {
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  }
  EXPECT_EQ(head.body, "") << "HEAD answered with a body";
}

void runCases(const Board& b, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " (" + c.why + ")");
    const Response got = get(b.port, c.target, cookieHeader(c.cookie));
    expectAnswer(b, c, got);
    // Each target is also sent as HEAD through headToTheEnd, which reads until close and so
    // catches bytes sent after the head.
    expectSameHead(got, headToTheEnd(b.port, c.target, c.cookie));
  }
}

TEST_F(Uploads, WhoMayFetchWhichImage) {
  const Board& b = *board_;
  // Upload routes end with a slash; without one the router answers with a redirect.
  const std::string pub = "/uploads/alice/" + b.pub + "/image.png/";
  const std::string priv = "/uploads/alice/" + b.priv + "/image.png/";
  const std::string seed = "/uploads/admin/1/flag.png/";
  const std::string notYours = R"({"error":"file not owned by you"})";
  // Without the seed image on disk, the seed refusals below would prove nothing.
  ASSERT_TRUE(fs::exists(b.dir / "uploads/admin/1/flag.png")) << "the seed image is on disk";

  runCases(b,
           {
               {"a public image, to its author", b.alice, pub, Kind::Image,
                "alice/" + b.pub + "/image.png"},
               {"a public image, to another member", b.bob, pub, Kind::Image,
                "alice/" + b.pub + "/image.png"},
               {"the query plays no part", b.bob, pub + "?v=2", Kind::Image,
                "alice/" + b.pub + "/image.png"},
               {"signed out, even for a public image", "", pub, Kind::Found, "/login"},
               {"a token that does not verify", "session=not.a.token", pub, Kind::Found, "/login"},
               {"signing in comes before the id is parsed", "", "/uploads/alice/abc/x.png/",
                Kind::Found, "/login"},
               {"a private image, to its author", b.alice, priv, Kind::Image,
                "alice/" + b.priv + "/image.png"},
               {"a private image, to another member", b.bob, priv, Kind::JsonError, notYours},
               {"privacy is judged before the owner name", b.bob,
                "/uploads/bob_2/" + b.priv + "/image.png/", Kind::JsonError, notYours},
               {"the seed image, to a member", b.alice, seed, Kind::JsonError, notYours},
               {"the seed image, to another member", b.bob, seed, Kind::JsonError, notYours},
               {"the seed image, signed out", "", seed, Kind::Found, "/login"},
           });
}

TEST_F(Uploads, RefusalsAnswerTheirExactTexts) {
  const Board& b = *board_;
  // The answer when the user or post lookup finds no row.
  const std::string noRows = R"({"error":"sql: no rows in result set"})";
  runCases(
      b,
      {
          {"not a number", b.alice, "/uploads/alice/abc/x.png/", Kind::JsonError,
           R"({"error":"strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
          {"one past the largest id", b.alice, "/uploads/alice/9223372036854775808/x.png/",
           Kind::JsonError,
           R"({"error":"strconv.ParseInt: parsing \"9223372036854775808\": value out of range"})"},
          {"below the smallest id", b.alice, "/uploads/alice/-9223372036854775809/x.png/",
           Kind::JsonError,
           R"({"error":"strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"})"},
          {"an unprintable byte is quoted, then JSON-escaped", b.alice, "/uploads/alice/%01/x.png/",
           Kind::JsonError, R"({"error":"strconv.ParseInt: parsing \"\\x01\": invalid syntax"})"},
          {"markup characters are escaped in the answer", b.alice, "/uploads/alice/%3Cb%3E/x.png/",
           Kind::JsonError,
           R"({"error":"strconv.ParseInt: parsing \"\u003cb\u003e\": invalid syntax"})"},
          {"the id is parsed before the owner is looked up", b.alice, "/uploads/nobody/abc/x.png/",
           Kind::JsonError, R"({"error":"strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
          {"no such user", b.alice, "/uploads/nobody/" + b.pub + "/image.png/", Kind::JsonError,
           noRows},
          {"no such post", b.alice, "/uploads/alice/999/image.png/", Kind::JsonError, noRows},
          {"the smallest id parses and names no post", b.alice,
           "/uploads/alice/-9223372036854775808/x.png/", Kind::JsonError, noRows},
      });
}

TEST_F(Uploads, NoRequestLeavesThePostsOwnDirectory) {
  const Board& b = *board_;
  const std::string dir = "/uploads/alice/" + b.pub + "/";
  runCases(b,
           {
               {"owner is not the author, though bob_2/<id>/image.png exists", b.alice,
                "/uploads/bob_2/" + b.pub + "/image.png/", Kind::NotFound, ""},
               {"leading zeros name another directory", b.alice,
                "/uploads/alice/00" + b.pub + "/image.png/", Kind::NotFound, ""},
               {"a plus sign names another directory", b.alice,
                "/uploads/alice/+" + b.pub + "/image.png/", Kind::NotFound, ""},
               {"no file of that name in the post's directory", b.alice, dir + "other.png/",
                Kind::NotFound, ""},
               {"an escaped '..' as the file name", b.alice, dir + "%2E%2E/", Kind::NotFound, ""},
               {"an escaped '.' as the file name", b.alice, dir + "%2E/", Kind::NotFound, ""},
               {"an escaped slash inside the file name, though a/b exists", b.alice, dir + "a%2Fb/",
                Kind::NotFound, ""},
               {"a segment after the file name", b.alice, dir + "image.png/x", Kind::NotFound, ""},
               {"a segment and a slash after the file name", b.alice, dir + "image.png/x/",
                Kind::NotFound, ""},
               {"a directory is never listed", b.alice, dir + "a/", Kind::Moved, "a/"},
               {"an escaped name is unescaped once", b.alice, dir + "a%20b.png/", Kind::Image,
                "alice/" + b.pub + "/a b.png"},
               {"a name without extension is typed by its content", b.alice, dir + "noext/",
                Kind::Image, "alice/" + b.pub + "/noext"},
               {"without the final slash the router redirects", b.alice, dir + "image.png",
                Kind::Moved, dir + "image.png/"},
               {"the redirect keeps the query", "", dir + "image.png?v=2", Kind::Moved,
                dir + "image.png/?v=2"},
           });
}

TEST_F(Uploads, ConditionalAndRangeRequestsReachTheFile) {
  const Board& b = *board_;
  const std::string target = "/uploads/alice/" + b.pub + "/image.png/";
  const std::string modified = lastModifiedOf(b.dir / ("uploads/alice/" + b.pub + "/image.png"));

  // An If-Modified-Since equal to the file's mtime must give 304 with no body.
  auto notModified = get(b.port, target, {{"Cookie", b.alice}, {"If-Modified-Since", modified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  auto part = get(b.port, target, {{"Cookie", b.alice}, {"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  // Range bytes=1-3 is inclusive, so 3 bytes from offset 1; Content-Range states the file's full
  // size.
  EXPECT_EQ(part.body, tinyPng().substr(1, 3));
  EXPECT_EQ(part.header("Content-Range"), "bytes 1-3/" + std::to_string(tinyPng().size()));

  // The private image stays refused whatever the request adds.
  auto refused = get(b.port, "/uploads/alice/" + b.priv + "/image.png/",
                     {{"Cookie", b.bob}, {"Range", "bytes=0-0"}});
  // A Range header must not get the private image past the ownership check.
  EXPECT_EQ(refused.body, "{\"error\":\"file not owned by you\"}\n");
}

// A file name is a byte string; a C call that stopped at a NUL byte would
// serve image.png under a type taken from what follows it.
TEST_F(Uploads, ANulByteNeverCutsTheFileNameShort) {
  const Board& b = *board_;
  // %00 decodes to a NUL byte inside the file name.
  for (const char* name : {"image.png%00.html", "image.png%00"}) {
    SCOPED_TRACE(name);
    auto r = get(b.port, "/uploads/alice/" + b.pub + "/" + name + "/", {{"Cookie", b.alice}});
    EXPECT_NE(r.status, 200);
    // Neither a 200 nor image bytes may come back for a name holding a NUL.
    EXPECT_EQ(r.body.find("PNG"), std::string::npos);
  }
}

// JSON refusals are logged at level error; redirects and 404s are not.
TEST_F(Uploads, OnlyJsonRefusalsAreLogged) {
  const Board& b = *board_;
  // A snapshot of the log; whatever lies past its length was added by the three requests below.
  const std::string before = b.server->log();
  get(b.port, "/uploads/alice/" + b.pub + "/other.png/", {{"Cookie", b.alice}});
  get(b.port, "/uploads/alice/" + b.pub + "/image.png/");
  get(b.port, "/uploads/alice/logged1x/x.png/", {{"Cookie", b.alice}});
  // The three requests are a missing file, a signed-out request and an id that does not parse;
  // only the third gives a JSON refusal, and its entry is what this waits for.
  ASSERT_TRUE(b.server->waitForLog(
      R"(level=error msg="strconv.ParseInt: parsing \"logged1x\": invalid syntax")"))
      << b.server->log();
  const std::string added = b.server->log().substr(before.size());
  // Exactly one newline in the added text means that entry is the only new line: the 404 and the
  // redirect logged nothing.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
}

}  // namespace
