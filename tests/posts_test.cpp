// Post creation, listing and statistics through the real binary: what each
// member sees, the exact JSON of a post, the order in which a creation
// request is judged, inline and fetched images down to the stored bytes, and
// requests that must not wait for one another. One server and two members
// serve a whole suite, since each registration costs an Argon2id derivation.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "fetch_server.h"
#include "platform/base64.h"
#include "support/board.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using fetch_test::FetchServer;
using Clock = std::chrono::steady_clock;

// ---- request bodies and expected answers ----------------------------------

// A JSON string for a request body. The server reads <, >, & and any UTF-8
// raw, so only what JSON itself demands is escaped.
std::string jstr(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string postBody(std::string_view content, std::string_view image, bool isPrivate = false) {
  // jstr quotes both strings and fmt prints the bool as true or false; the doubled braces are
  // literal JSON braces.
  return fmt::format(R"({{"content":{},"image":{},"is_private":{}}})", jstr(content), jstr(image),
                     isPrivate);
}

std::string b64(std::string_view bytes) {
  namespace b = corkboard::base64;
  // Padded standard base64, the form these tests put in data: URLs.
  return b::encode(bytes, b::Alphabet::Standard, b::Padding::Required);
}

std::string inlinePng() {
  // A data: URL of a small PNG, attached by most creation tests that are not about the image
  // itself.
  return "data:image/png;base64," + b64(tinyPng());
}

// The error answer for a text that holds none of <, > and & (those are
// checked byte for byte on their own).
std::string errorJson(std::string_view text) {
  return R"({"error":)" + jstr(text) + "}\n";
}

int64_t nowMillis() {
  // Wall-clock milliseconds, the unit of the stored timestamp, used to bound the time a new post
  // is stamped with.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- reading answers ------------------------------------------------------

struct PostJson {
  int64_t id = 0;
  std::string content;  // as written in the answer, escapes included
  std::string image;
  bool isPrivate = false;
  std::string author;
  // Parsed from the decimal text the answer gives inside quotes.
  int64_t timestamp = 0;
  std::string raw;  // the whole object as answered
};

// One PostData object with exactly its six members in their order.
const std::regex& postObject() {
  // Member order and quoting are fixed: the id is a positive integer without leading zero, strings
  // allow any escape after a backslash, and the timestamp is a quoted decimal integer; groups 1 to
  // 6 feed fromMatch in that order.
  static const std::regex re(
      R"re(\{"id":([1-9]\d*),"content":"((?:[^"\\]|\\.)*)","image":"((?:[^"\\]|\\.)*)",)re"
      R"re("is_private":(true|false),"author":"((?:[^"\\]|\\.)*)","timestamp":"(0|[1-9]\d*)"\})re");
  return re;
}

PostJson fromMatch(const std::smatch& m) {
  // m[0] is the whole object, kept as raw so a listing entry can be compared with a creation
  // answer text for text.
  return PostJson{std::stoll(m[1]), m[2], m[3], m[4] == "true", m[5], std::stoll(m[6]), m[0]};
}

std::optional<PostJson> parsePost(const std::string& body) {
  // A post answer is one object and a newline; without the newline, or with anything else around
  // the object, it does not count as a post.
  if (!body.ends_with('\n')) return std::nullopt;
  const std::string object = body.substr(0, body.size() - 1);
  std::smatch m;
  if (!std::regex_match(object, m, postObject())) return std::nullopt;
  return fromMatch(m);
}

// A listing: "[", the objects joined by ",", "]" and a newline.
std::vector<PostJson> parseListing(const std::string& body) {
  if (!body.starts_with('[') || !body.ends_with("]\n")) {
    throw std::runtime_error("not a listing: " + body.substr(0, 200));
  }
  // Strips "[" in front and "]\n" at the end; for "[]\n" inner is empty and the loop yields no
  // posts.
  const std::string inner = body.substr(1, body.size() - 3);
  std::vector<PostJson> out;
  for (auto it = inner.cbegin(); it != inner.cend();) {
    std::smatch m;
    // match_continuous makes each object start exactly where the previous one ended, so no stray
    // text can be skipped between them.
    if (!std::regex_search(it, inner.cend(), m, postObject(),
                           std::regex_constants::match_continuous)) {
      throw std::runtime_error("unexpected listing text: " + std::string(it, inner.cend()));
    }
    out.push_back(fromMatch(m));
    it = m[0].second;
    // After an object comes either the end or one comma followed by another object; a trailing
    // comma, as in "[{...},]", is refused because the iterator reaches the end right after it.
    if (it != inner.cend() && (*it++ != ',' || it == inner.cend())) {
      throw std::runtime_error("bad separator in listing: " + body);
    }
  }
  return out;
}

struct Stats {
  int64_t users = 0, publicPosts = 0, privatePosts = 0;
};

Stats parseStats(const std::string& body) {
  // The three counts in fixed order and nothing else, the final newline included.
  static const std::regex re(
      R"(\{"user_count":(\d+),"public_posts":(\d+),"private_posts":(\d+)\}\n)");
  std::smatch m;
  if (!std::regex_match(body, m, re)) throw std::runtime_error("not statistics: " + body);
  return Stats{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
}

// Returns a pointer into list, valid only while that vector lives; nullptr when no post has the
// id.
const PostJson* findPost(const std::vector<PostJson>& list, int64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const PostJson& p) { return p.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// GET on a connection of its own that gives up after `timeout`: a request
// stuck behind a lock fails here instead of hanging the suite.
Response timedGet(int port, const std::string& target, const std::string& cookie,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Connection c(port);
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // An empty cookie sends no Cookie line at all, which the server sees as signed out; "session="
  // instead sends an empty token.
  if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
  c.send(raw + "\r\n");
  return c.read(false, timeout);
}

// ---- the database file, opened beside the running server --------------------

class Database {
 public:
  explicit Database(const fs::path& file) {
    // Opened read-write without the create flag, so a missing database file fails here instead of
    // being made empty.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // On failure the handle may still be set and is closed before throwing; a null handle means
      // sqlite could not allocate one.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("open " + file.string() + ": " + why);
    }
    // Waits up to five seconds for the running server's locks instead of failing at once as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // For statements whose rows are not wanted; the error text is copied before sqlite3_free
  // releases it.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + why);
    }
  }

  // The first column of the first row as an integer; a query with no row throws instead of passing
  // 0 off as a count, and the statement is finalised either way.
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    const bool row = sqlite3_step(st) == SQLITE_ROW;
    const int64_t v = row ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (!row) throw std::runtime_error(sql + ": no row");
    return v;
  }

  // Unlike scalar, no row gives an empty string. column_text is called before column_bytes, so the
  // length is that of the text returned, and a value holding a NUL comes back whole.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      v.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- a running board --------------------------------------------------------

// A working directory, the real server in it, a local image origin, and the
// named members signed in.
struct Board {
  ScratchDir dir;
  // The port is chosen before the server starts, and every request in the suite goes to it.
  int port = freePort();
  // A local image server that the url: images of the fetch tests point at.
  FetchServer origin;
  std::unique_ptr<ServerProcess> server;
  // Member name to the session cookie its registration returned.
  std::map<std::string, std::string> cookies;

  // env is handed to the server process, as the proxy test does to set proxy variables.
  explicit Board(const std::vector<std::string>& members,
                 const std::vector<std::string>& env = {}) {
    prepareWorkDir(dir.path(), port);
    server = std::make_unique<ServerProcess>(dir.path(), port, CORKBOARD_BINARY, env);
    for (const auto& name : members) cookies[name] = registerMember(port, name);
  }

  // at() throws for a name not registered on this board, instead of sending an empty cookie.
  const std::string& cookie(const std::string& member) const { return cookies.at(member); }

  Response create(const std::string& member, const std::string& body) const {
    HeaderList h;
    // An empty member sends no Cookie header, which the ordering test uses for signed-out
    // creation.
    if (!member.empty()) h.emplace_back("Cookie", cookie(member));
    return post(port, "/api/post", "application/json", body, h);
  }

  // A creation that must succeed; its answer, parsed.
  PostJson created(const std::string& member, const std::string& body) const {
    Response r = create(member, body);
    auto p = parsePost(r.body);
    // Refusals are also answered with status 200 and an error object, so the parse is what tells a
    // post from a refusal; the status is checked as well.
    if (r.status != 200 || !p) throw std::runtime_error("creation failed: " + r.body);
    return *p;
  }

  std::vector<PostJson> listing(const std::string& member) const {
    return parseListing(get(port, "/api/posts", {{"Cookie", cookie(member)}}).body);
  }

  Stats stats(const std::string& member) const {
    return parseStats(get(port, "/api/stats", {{"Cookie", cookie(member)}}).body);
  }

  // rowCount opens a connection per call, so it sees every commit the server has made up to then.
  fs::path database() const { return dir / "data/app.db"; }
  int64_t rowCount() const { return Database(database()).scalar("SELECT count(*) FROM posts"); }

  // Stored images live in uploads/<author>/<post id>, for example uploads/alice/42 holds the image
  // of alice's post 42.
  fs::path postDir(const std::string& author, int64_t id) const {
    return dir / "uploads" / author / std::to_string(id);
  }
  std::vector<std::string> filesIn(const fs::path& p) const {
    std::vector<std::string> names;
    // Directory order is unspecified; callers compare with one-element lists, where order does not
    // matter.
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename());
    return names;
  }
  // Staging files are per request; none may outlive it.
  std::vector<std::string> staging() const {
    const fs::path p = dir / "uploads/.staging";
    // A missing staging directory counts as empty, since it need not exist before the first
    // upload.
    return fs::exists(p) ? filesIn(p) : std::vector<std::string>{};
  }
};

std::string origin(const Board& b, std::string_view path) {
  // The URL of path on the board's local image origin.
  return b.origin.url(path);
}

// How many of the origin's requests had a target beginning with `prefix`.
int timesSeen(const FetchServer& server, const std::string& prefix) {
  int n = 0;
  // seen() gives one request target per line; each line is tested with starts_with, so the prefix
  // "/hop/1" also counts "/hop/10".
  std::istringstream seen(server.seen());
  for (std::string line; std::getline(seen, line);) n += line.starts_with(prefix);
  return n;
}

size_t requestsSeen(const FetchServer& server) {
  std::string seen = server.seen();
  // Lines are counted as newlines plus one, or zero when the log is empty.
  return seen.empty() ? 0 : std::count(seen.begin(), seen.end(), '\n') + 1;
}

// ---- a fresh board ------------------------------------------------------------

TEST(FreshBoard, OneMemberSeesNothingAndTheSeedPostIsCounted) {
  // A board of its own, since the shared one gains posts as the other tests run.
  Board b({"carol"});
  Response stats = get(b.port, "/api/stats", {{"Cookie", b.cookie("carol")}});
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("Content-Type"), "application/json");
  // The administrator and the member; the administrator's seed post is private.
  EXPECT_EQ(stats.body, "{\"user_count\":2,\"public_posts\":0,\"private_posts\":1}\n");

  Response list = get(b.port, "/api/posts", {{"Cookie", b.cookie("carol")}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  // The seed post is not listed for carol; an empty listing is "[]" and a newline.
  EXPECT_EQ(list.body, "[]\n");
}

// ---- the shared board -----------------------------------------------------------

class Posts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two members only; a test that needs more registers them on this server, as dave_3 shows.
    board_ = std::make_unique<Board>(std::vector<std::string>{"alice", "bob_2"});
  }
  static void TearDownTestSuite() { board_.reset(); }
  void SetUp() override { ASSERT_TRUE(board_) << "the shared server did not start"; }
  // After every test no staging file may remain, whether the creation was stored, refused or
  // failed during a fetch.
  void TearDown() override {
    if (board_) {
      EXPECT_EQ(board_->staging(), std::vector<std::string>{}) << "staging files left";
    }
  }

  // Tests reach the board only through this const accessor, so the members and the origin stay
  // fixed for the suite.
  static const Board& b() { return *board_; }
  static inline std::unique_ptr<Board> board_;
};

TEST_F(Posts, EachMemberSeesPublicPostsAndOnlyTheirOwnPrivateOnes) {
  // Three posts from two authors, two of them private, so each member has one private post of
  // their own and one other's hidden from them.
  const PostJson alicePublic = b().created("alice", postBody("alice, public", inlinePng()));
  const PostJson alicePrivate = b().created("alice", postBody("alice, private", inlinePng(), true));
  const PostJson bobPrivate = b().created("bob_2", postBody("bob, private", inlinePng(), true));
  EXPECT_FALSE(alicePublic.isPrivate);
  EXPECT_TRUE(alicePrivate.isPrivate);

  struct View {
    std::string member;
    std::vector<const PostJson*> shown, hidden;
  };
  const View views[] = {
      {"alice", {&alicePublic, &alicePrivate}, {&bobPrivate}},
      {"bob_2", {&alicePublic, &bobPrivate}, {&alicePrivate}},
  };
  for (const View& v : views) {
    const auto list = b().listing(v.member);
    for (const PostJson* p : v.shown) {
      const PostJson* listed = findPost(list, p->id);
      ASSERT_NE(listed, nullptr) << v.member << " misses post " << p->id;
      // The same six members with the same values that creation answered.
      EXPECT_EQ(listed->raw, p->raw) << v.member;
    }
    for (const PostJson* p : v.hidden) {
      EXPECT_EQ(findPost(list, p->id), nullptr) << v.member << " sees post " << p->id;
    }
    // The administrator's seed post (id 1) is private to an account nobody
    // can sign in to.
    EXPECT_EQ(findPost(list, 1), nullptr) << v.member;
    // Ascending ids on each neighbouring pair: the listing follows the order of creation.
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_LT(list[i - 1].id, list[i].id) << v.member << ": listing not in ascending id order";
    }
  }
}

TEST_F(Posts, PostDataIsWrittenByteForByte) {
  // <, >, & and the two separators are escaped; other UTF-8 goes raw; an
  // invalid byte in the request became U+FFFD when the body was read.
  const std::string content =
      "<b>&amp;</b> \"q\" \\ \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x90\x88 a\xff";
  const std::string written = R"(\u003cb\u003e\u0026amp;\u003c/b\u003e \"q\" \\ \u2028\u2029 caf)"
                              "\xc3\xa9 \xf0\x9f\x90\x88 a\xef\xbf\xbd";

  // The stamped time must lie between these two readings taken around the request.
  const int64_t before = nowMillis();
  Response r = b().create("alice", postBody(content, inlinePng(), true));
  const int64_t after = nowMillis();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto p = parsePost(r.body);
  ASSERT_TRUE(p) << r.body;
  // The whole body is compared as text, so member order, the quoted timestamp and every escape are
  // fixed; only id and timestamp are taken from the answer itself.
  EXPECT_EQ(r.body, fmt::format(R"({{"id":{},"content":"{}","image":"image.png","is_private":true,)"
                                R"("author":"alice","timestamp":"{}"}})"
                                "\n",
                                p->id, written, p->timestamp));
  EXPECT_GE(p->timestamp, before);
  EXPECT_LE(p->timestamp, after);

  Database db(b().database());
  const std::string where = " FROM posts WHERE id = " + std::to_string(p->id);
  EXPECT_EQ(db.scalar("SELECT timestamp" + where), p->timestamp);
  // The database keeps the content unescaped, with U+FFFD already in place of the invalid byte, so
  // escaping happens only when JSON is written.
  EXPECT_EQ(
      db.text("SELECT content" + where),
      "<b>&amp;</b> \"q\" \\ \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x90\x88 a\xef\xbf\xbd");

  const auto list = b().listing("alice");
  const PostJson* listed = findPost(list, p->id);
  ASSERT_NE(listed, nullptr);
  // The listing's object must equal the creation answer byte for byte.
  EXPECT_EQ(listed->raw + "\n", r.body);
}

TEST_F(Posts, ListingLeavesOutAPostWithoutAuthorWhileStatisticsCountIt) {
  // dave_3 is registered for this test alone, since his account is deleted below.
  const std::string dave = registerMember(b().port, "dave_3");
  Response made = post(b().port, "/api/post", "application/json",
                       postBody("dave was here", inlinePng()), {{"Cookie", dave}});
  auto orphan = parsePost(made.body);
  ASSERT_TRUE(orphan) << made.body;
  const PostJson later = b().created("alice", postBody("after dave", inlinePng()));
  const Stats before = b().stats("alice");
  ASSERT_NE(findPost(b().listing("alice"), orphan->id), nullptr);

  // Deleting the user row straight in the database leaves his post behind with an author id that
  // names no user.
  Database(b().database()).exec("DELETE FROM users WHERE name = 'dave_3'");

  const auto list = b().listing("alice");
  // The orphan drops out of the listing while the later post still appears, so the listing skips
  // it instead of ending there.
  EXPECT_EQ(findPost(list, orphan->id), nullptr);
  EXPECT_NE(findPost(list, later.id), nullptr) << "the listing stopped at the orphan";

  const Stats after = b().stats("alice");
  // Statistics count one user fewer yet keep every post, and match direct counts of the table.
  EXPECT_EQ(after.users, before.users - 1);
  EXPECT_EQ(after.publicPosts, before.publicPosts);
  EXPECT_EQ(after.privatePosts, before.privatePosts);
  Database db(b().database());
  EXPECT_EQ(after.publicPosts, db.scalar("SELECT count(*) FROM posts WHERE is_private = 0"));
  EXPECT_EQ(after.privatePosts, db.scalar("SELECT count(*) FROM posts WHERE is_private = 1"));

  // Dave's own token now names nobody: the lookup's error, and the lock is
  // free again for the next member.
  EXPECT_EQ(timedGet(b().port, "/api/posts", dave).body, errorJson("sql: no rows in result set"));
  // This request must answer within timedGet's five seconds; a lock left held by the failed lookup
  // would time it out.
  EXPECT_NO_THROW(parseStats(timedGet(b().port, "/api/stats", b().cookie("alice")).body));
}

TEST_F(Posts, RefusedListingAndStatisticsReleaseTheLock) {
  // The text a token with the wrong number of segments gives; an empty "session=" cookie is such a
  // token.
  const std::string malformed = "token is malformed: token contains an invalid number of segments";
  for (const char* target : {"/api/posts", "/api/stats"}) {
    for (int round = 0; round < 2; ++round) {  // twice: a lock kept would block the second
      Response none = timedGet(b().port, target, "");
      // Refusals come with status 200 and a JSON error body.
      EXPECT_EQ(none.status, 200);
      EXPECT_EQ(none.header("Content-Type"), "application/json");
      EXPECT_EQ(none.body, errorJson("not logged in")) << target;
      EXPECT_EQ(timedGet(b().port, target, "session=").body, errorJson(malformed)) << target;
    }
  }
  // Members' requests still succeed after all the refusals.
  EXPECT_NO_THROW(parseListing(timedGet(b().port, "/api/posts", b().cookie("alice")).body));
  EXPECT_NO_THROW(parseStats(timedGet(b().port, "/api/stats", b().cookie("alice")).body));
}

// Each refusal stores nothing and, where the image is a URL, fetches nothing:
// the tests before the image are all made first.
TEST_F(Posts, CreationIsJudgedInOrder) {
  struct Case {
    const char* why;
    std::string member;  // "" sends no cookie
    std::string body;
    std::string error;
  };
  // This URL must never be fetched: every case carrying it is refused before the image is looked
  // at, as the origin count at the end checks.
  const std::string never = origin(b(), "/never-fetched.png");
  // Sign-in is judged before the body, the body must decode before the content is judged, and the
  // content before the image; "null" decodes to an empty post, and empty content with a URL image
  // fails on the content without any fetch.
  const Case cases[] = {
      {"signed out comes first", "", R"({"content":"","image":"url:)" + never + "\"}",
       "not logged in"},
      {"signed out, empty body", "", "", "not logged in"},
      {"empty body", "alice", "", "EOF"},
      {"white space only", "alice", " \r\n\t", "EOF"},
      {"truncated", "alice", R"({"content":"a","image":"data:)", "unexpected EOF"},
      {"null decodes to an empty post", "alice", "null", "post body is required"},
      {"both members missing", "alice", "{}", "post body is required"},
      {"empty content before a URL image", "alice",
       R"({"content":"","image":"url:)" + never + "\"}", "post body is required"},
      {"image missing", "alice", R"({"content":"x"})", "an image is required"},
      {"image null", "alice", R"({"content":"x","image":null})", "an image is required"},
      {"prefix in capitals", "alice", postBody("x", "DATA:image/png;base64,"),
       "invalid image data"},
      {"URL prefix in capitals", "alice", postBody("x", "URL:" + never), "invalid image data"},
      {"bare URL", "alice", postBody("x", never), "invalid image data"},
      {"bare data prefix", "alice", postBody("x", "data:"), "missing comma before data"},
      {"fractional id", "alice", R"({"id":1.5,"content":"x","image":)" + jstr(inlinePng()) + "}",
       "json: cannot unmarshal number 1.5 into Go struct field Post.id of type int64"},
  };
  // Counted once before all cases: no refusal may store a row.
  const int64_t rows = b().rowCount();
  for (const Case& c : cases) {
    Response r = b().create(c.member, c.body);
    EXPECT_EQ(r.status, 200) << c.why;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.why;
    EXPECT_EQ(r.body, errorJson(c.error)) << c.why;
  }
  EXPECT_EQ(b().rowCount(), rows);
  EXPECT_EQ(timesSeen(b().origin, "/never-fetched.png"), 0);
}

TEST_F(Posts, AnIdInTheBodyIsIgnoredAndPrivacyDefaultsToPublic) {
  Database db(b().database());
  for (const char* id : {"1", "999999", "-5"}) {
    // The id member decodes but is not used: each post takes the next value of the posts sequence,
    // so with seq at 41 the post gets id 42 whether the body said 1, 999999 or -5.
    const int64_t next = db.scalar("SELECT seq FROM sqlite_sequence WHERE name = 'posts'") + 1;
    const PostJson p = b().created(
        "alice", fmt::format(R"({{"id":{},"content":"x","image":{}}})", id, jstr(inlinePng())));
    EXPECT_EQ(p.id, next) << id;
    EXPECT_FALSE(p.isPrivate) << id;
    // Leaving is_private out stores 0, not just a false in the answer.
    EXPECT_EQ(db.scalar("SELECT is_private FROM posts WHERE id = " + std::to_string(p.id)), 0);
  }
}

// The image text "data:..." through the handler: the decoder's and the
// handler's refusals, and what lands on disk.
TEST_F(Posts, InlineImages) {
  // Every byte value from 0 to 255 and its percent escape in upper-case hex, to show that plain
  // data: text decodes to each byte exactly.
  std::string everyByte, percentEncoded;
  for (int c = 0; c < 256; ++c) {
    everyByte += static_cast<char>(c);
    percentEncoded += fmt::format("%{:02X}", c);
  }
  struct Case {
    const char* why;
    std::string image;
    std::string error;  // "" for a stored post
    std::string bytes;  // what the stored file holds
  };
  const std::string png = b64(tinyPng());
  // Media types compare case-sensitively and only png, jpeg and jpg pass, each stored as
  // image.png; parameters may come before ";base64" but not after it.
  const Case cases[] = {
      {"png", "data:image/png;base64," + png, "", tinyPng()},
      {"jpeg, stored under image.png", "data:image/jpeg;base64," + b64("\xff\xd8\xff jpeg"), "",
       "\xff\xd8\xff jpeg"},
      {"jpg", "data:image/jpg;base64," + b64("jpg"), "", "jpg"},
      {"base64 with no data", "data:image/png;base64,", "", ""},
      {"plain data, percent-decoded", "data:image/png," + percentEncoded + "a+b~", "",
       everyByte + "a+b~"},
      {"a parameter before base64", "data:image/png;charset=utf-8;base64," + png, "", tinyPng()},
      {"line feeds inside base64",
       "data:image/png;base64," + png.substr(0, 8) + "\n" + png.substr(8), "", tinyPng()},
      {"subtype in capitals", "data:image/PNG;base64," + png, "invalid media type", ""},
      {"type with a capital", "data:Image/png;base64," + png, "invalid media type", ""},
      {"gif", "data:image/gif;base64,R0lGODlhAQABAAAAACw=", "invalid media type", ""},
      {"no media type", "data:;base64," + png, "invalid media type", ""},
      {"a parameter after base64", "data:image/png;base64;charset=utf-8," + png,
       "invalid character for parameter attribute", ""},
      {"bad base64", "data:image/png;base64,AAAAB===", "illegal base64 data at input byte 5", ""},
      {"character outside base64", "data:image/png;base64,AA!A", "invalid data character", ""},
      {"bad escape in plain data", "data:image/png,ab%zz", "invalid URL escape \"%zz\"", ""},
  };
  for (const Case& c : cases) {
    const int64_t rows = b().rowCount();
    Response r = b().create("alice", postBody(c.why, c.image));
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorJson(c.error)) << c.why;
      EXPECT_EQ(b().rowCount(), rows) << c.why;
      continue;
    }
    auto p = parsePost(r.body);
    ASSERT_TRUE(p) << c.why << ": " << r.body;
    EXPECT_EQ(p->image, "image.png") << c.why;
    const fs::path dir = b().postDir("alice", p->id);
    // The post's directory holds exactly one file.
    EXPECT_EQ(b().filesIn(dir), std::vector<std::string>{"image.png"}) << c.why;
    // The stored bytes are the decoded data; an empty base64 payload gives an empty file.
    EXPECT_EQ(readFile(dir / "image.png"), c.bytes) << c.why;
  }
}

// The image text "url:..." against a local origin: the name comes from the
// URL, the bytes from whatever the origin answered.
TEST_F(Posts, FetchedImages) {
  // The origin's port as text, for cases that write the host part of the URL themselves.
  const std::string port = std::to_string(b().origin.port());
  struct Case {
    const char* why;
    std::string url;
    std::string nameOrError;  // the stored name, or the error text
    bool stored;
    std::string bytes;    // the stored file
    std::string fetched;  // how the target the origin saw begins; "" if it saw none
  };
  // 8000 bytes of one repeated word, what the stored file must hold for the /gzip case.
  std::string decoded;
  for (int i = 0; i < 1000; ++i) decoded += "decoded ";
  // The name keeps the word before the last dot and what follows: my.cat.png is stored as cat.png,
  // a name without a dot becomes image.png, and a trailing dot leaves cat. For the loopback host
  // with a lone "/", its last label becomes the extension and is refused.
  const Case cases[] = {
      {"plain name", origin(b(), "/pics/cat.png"), "cat.png", true, "image bytes for /pics/cat.png",
       "/pics/cat.png"},
      {"only the part before the extension", origin(b(), "/pics/my.cat.png"), "cat.png", true,
       "image bytes for /pics/my.cat.png", "/pics/my.cat.png"},
      {"one trailing / left out of the name, kept in the fetch", origin(b(), "/pics/dog.jpg/"),
       "dog.jpg", true, "image bytes for /pics/dog.jpg/", "/pics/dog.jpg/"},
      {"escapes decoded", origin(b(), "/a%20b.jpeg"), "a b.jpeg", true,
       "image bytes for /a%20b.jpeg", "/a%20b.jpeg"},
      {"no dot", origin(b(), "/pics/cat"), "image.png", true, "image bytes for /pics/cat",
       "/pics/cat"},
      {"empty extension", origin(b(), "/pics/cat."), "cat", true, "image bytes for /pics/cat.",
       "/pics/cat."},
      {"escaped slash would leave the directory", origin(b(), "/%2E%2E%2Fx.png"), "image.png", true,
       "image bytes for /%2E%2E%2Fx.png", "/%2E%2E%2Fx.png"},
      {"a 404 answer is stored all the same", origin(b(), "/missing"), "image.png", true,
       "not here", "/missing"},
      {"gzip answer stored decoded", origin(b(), "/gzip"), "image.png", true, decoded, "/gzip"},
      {"host without a dot, no path", "http://localhost:" + port, "image.png", true,
       "image bytes for /", "/"},
      {"host with dots, lone /: its last label is the extension", "http://127.0.0.1:" + port + "/",
       "invalid media type", false, "", "/"},
      {"redirects past the limit", origin(b(), "/hop/1"),
       "Get \"/hop/11\": stopped after 10 redirects", false, "", "/hop/10"},
      {"gif refused after the fetch", origin(b(), "/pics/cat.gif"), "invalid media type", false, "",
       "/pics/cat.gif"},
      {"extension in capitals", origin(b(), "/pics/cat.PNG"), "invalid media type", false, "",
       "/pics/cat.PNG"},
      {"a query makes the extension", origin(b(), "/pics/cat.png?size=2"), "invalid media type",
       false, "", "/pics/cat.png?size=2"},
      // How a lone "%" in a query goes on the wire is the client's affair.
      {"bad escape in the name only, found after the fetch", origin(b(), "/q?x=/a%zz.png"),
       "invalid URL escape \"%zz\"", false, "", "/q?x=/a"},
      {"bad escape in the path is no URL", origin(b(), "/a%zz.png"),
       "parse \"" + origin(b(), "/a%zz.png") + "\": invalid URL escape \"%zz\"", false, "", ""},
      {"nothing after url:", "", "Get \"\": unsupported protocol scheme \"\"", false, "", ""},
      {"ftp", "ftp://127.0.0.1:" + port + "/x.png",
       "Get \"ftp://127.0.0.1:" + port + "/x.png\": unsupported protocol scheme \"ftp\"", false, "",
       ""},
  };
  for (const Case& c : cases) {
    const int64_t rows = b().rowCount();
    const size_t seenBefore = requestsSeen(b().origin);
    // For a case that must fetch, the count of targets with that prefix before the request; the
    // request must add exactly one.
    const int targetBefore = c.fetched.empty() ? 0 : timesSeen(b().origin, c.fetched);
    Response r = b().create("alice", postBody(c.why, "url:" + c.url));

    if (c.fetched.empty()) {
      // A case refused before any fetch must leave the origin's log as it was.
      EXPECT_EQ(requestsSeen(b().origin), seenBefore) << c.why << ": the origin was asked";
    } else {
      EXPECT_EQ(timesSeen(b().origin, c.fetched), targetBefore + 1) << c.why << ": not fetched";
    }
    if (!c.stored) {
      EXPECT_EQ(r.body, errorJson(c.nameOrError)) << c.why;
      EXPECT_EQ(b().rowCount(), rows) << c.why;
      // A refusal after the fetch, such as a refused media type, must still remove its staging
      // file.
      EXPECT_EQ(b().staging(), std::vector<std::string>{}) << c.why;
      continue;
    }
    auto p = parsePost(r.body);
    ASSERT_TRUE(p) << c.why << ": " << r.body;
    EXPECT_EQ(p->image, c.nameOrError) << c.why;
    const fs::path dir = b().postDir("alice", p->id);
    EXPECT_EQ(b().filesIn(dir), std::vector<std::string>{c.nameOrError}) << c.why;
    EXPECT_EQ(readFile(dir / c.nameOrError), c.bytes) << c.why;
  }
  // The redirect case fetched /hop/10 last; no eleventh request reached the origin.
  EXPECT_EQ(timesSeen(b().origin, "/hop/11"), 0) << "an eleventh request was made";
}

TEST_F(Posts, TwentyConcurrentCreationsEachGetTheirOwnPostAndFile) {
  constexpr int kCount = 20;
  struct Job {
    std::string body, name, bytes;
    Response answer;
  };
  std::vector<Job> jobs(kCount);
  for (int i = 0; i < kCount; ++i) {
    Job& j = jobs[i];
    if (i % 2 == 0) {  // inline, 64 KiB of its own
      std::string bytes;
      while (bytes.size() < (64u << 10)) bytes += fmt::format("image {} ", i);
      j = {postBody(fmt::format("concurrent {}", i), "data:image/png;base64," + b64(bytes)),
           "image.png",
           bytes,
           {}};
    } else {  // fetched from the origin, a name of its own
      // Odd jobs fetch a path of their own, so the stored name pic<i>.png tells which job a file
      // belongs to.
      const std::string path = fmt::format("/c{}/pic{}.png", i, i);
      j = {postBody(fmt::format("concurrent {}", i), "url:" + origin(b(), path)),
           fmt::format("pic{}.png", i),
           "image bytes for " + path,
           {}};
    }
  }
  // The latch releases all twenty threads at once, so the creations overlap instead of running one
  // after another.
  std::latch start(kCount);
  std::vector<std::thread> threads;
  for (Job& j : jobs) {
    // Each thread writes only its own job, so the vector needs no lock; the joins below make the
    // answers visible to this thread.
    threads.emplace_back([&start, job = &j] {
      start.arrive_and_wait();
      try {
        job->answer = b().create("alice", job->body);
      } catch (const std::exception& e) {
        // A client-side exception is kept as the body, so the parse assertion below reports it.
        job->answer.body = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<int64_t> ids;
  for (const Job& j : jobs) {
    auto p = parsePost(j.answer.body);
    ASSERT_TRUE(p) << j.answer.body;
    ids.insert(p->id);
    EXPECT_EQ(p->image, j.name);
    EXPECT_EQ(readFile(b().postDir("alice", p->id) / j.name), j.bytes) << p->id;
  }
  // Twenty answers must carry twenty distinct ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount)) << "two creations share an id";
  const auto list = b().listing("alice");
  for (int64_t id : ids) EXPECT_NE(findPost(list, id), nullptr) << id;
}

// A listener that takes one connection, reads its request and never answers.
class StalledOrigin {
 public:
  StalledOrigin() {
    sockaddr_in a;
    fd_ = fetch_test::listenOnLoopback(4, a, "stalled origin: cannot listen");
    // The port is read from the address listenOnLoopback filled in, turned from network byte
    // order.
    port_ = ntohs(a.sin_port);
  }
  ~StalledOrigin() { release(); }
  StalledOrigin(const StalledOrigin&) = delete;
  StalledOrigin& operator=(const StalledOrigin&) = delete;

  int port() const { return port_; }

  // Waits for the request head; from then on the fetch is waiting on us.
  std::string awaitRequest(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // One wait for the connection; on a timeout the empty head makes the caller's assertion fail.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends a request head, or until the peer closes, a read fails
    // or a wait times out.
    while (conn_ >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{conn_, POLLIN, 0};
      if (::poll(&q, 1, static_cast<int>(timeout.count())) <= 0) break;
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  // Hangs up without a word.
  void release() {
    // Both sockets are closed and set to -1, so a second call, as from the destructor after
    // HangUp, does nothing.
    for (int* fd : {&conn_, &fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int fd_ = -1, conn_ = -1, port_ = 0;
};

TEST_F(Posts, AStalledImageServerHoldsUpOnlyItsOwnRequest) {
  StalledOrigin stalled;
  const std::string url = fmt::format("http://127.0.0.1:{}/slow.png", stalled.port());
  // The stalled creation runs on its own thread; its future waits for that request when destroyed.
  auto waiting = std::async(std::launch::async,
                            [&] { return b().create("alice", postBody("stalled", "url:" + url)); });
  // Hang up before the future is destroyed, should an assertion end the test
  // early: the future waits for its request.
  struct HangUp {
    StalledOrigin& origin;
    ~HangUp() { origin.release(); }
  } hangUp{stalled};
  // Once the head has arrived, the server is inside the fetch for this post.
  const std::string head = stalled.awaitRequest(std::chrono::seconds(10));
  ASSERT_TRUE(head.starts_with("GET /slow.png HTTP/1.1\r\n")) << head;

  // Everything else answers while that fetch waits.
  const auto deadline = std::chrono::seconds(5);
  const auto t0 = Clock::now();
  EXPECT_NO_THROW(parseListing(timedGet(b().port, "/api/posts", b().cookie("alice")).body));
  EXPECT_NO_THROW(parseStats(timedGet(b().port, "/api/stats", b().cookie("alice")).body));
  auto other = std::async(std::launch::async,
                          [&] { return b().create("bob_2", postBody("meanwhile", inlinePng())); });
  ASSERT_EQ(other.wait_for(deadline), std::future_status::ready);
  EXPECT_TRUE(parsePost(other.get().body));
  auto fetched = std::async(std::launch::async, [&] {
    return b().create("bob_2", postBody("meanwhile", "url:" + origin(b(), "/quick.png")));
  });
  ASSERT_EQ(fetched.wait_for(deadline), std::future_status::ready);
  EXPECT_TRUE(parsePost(fetched.get().body));
  EXPECT_LT(Clock::now() - t0, deadline);
  // The stalled creation must still be pending after all of that.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the stalled creation answered before its origin did";

  // Rows are counted before the hang-up, so the failed creation can be shown to add none.
  const int64_t rows = b().rowCount();
  stalled.release();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string body = waiting.get().body;
  // Hanging up ends the fetch with an error that begins with the URL; the rest of its text is not
  // checked.
  EXPECT_TRUE(body.starts_with(R"({"error":"Get \")" + url + R"(\": )")) << body;
  EXPECT_EQ(b().rowCount(), rows);
  // No post with the stalled content was stored under any id.
  EXPECT_EQ(Database(b().database()).scalar("SELECT count(*) FROM posts WHERE content = 'stalled'"),
            0);
}

// ---- the proxy rule --------------------------------------------------------------

TEST(PostsProxy, LoopbackIsFetchedDirectlyOtherHostsThroughTheProxy) {
  // A second FetchServer plays the proxy; the final check expects its log to hold only the far
  // URL.
  FetchServer proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings of the proxy variables are set and both no-proxy lists cleared, so direct
  // loopback fetches can come only from the server's own rule, not from the environment.
  Board b({"erin"}, {"HTTP_PROXY=" + proxyUrl, "http_proxy=" + proxyUrl, "NO_PROXY=", "no_proxy="});
  const std::string port = std::to_string(b.origin.port());

  struct Case {
    std::string url, name, bytes;
  };
  const Case cases[] = {
      {origin(b, "/direct.png"), "direct.png", "image bytes for /direct.png"},
      {"http://localhost:" + port + "/local.png", "local.png", "image bytes for /local.png"},
      // Proves the proxy is in force: this host exists only on its side.
      {"http://example.invalid/far.png", "far.png", "via proxy http://example.invalid/far.png"},
  };
  for (const Case& c : cases) {
    const PostJson p = b.created("erin", postBody("proxy", "url:" + c.url));
    EXPECT_EQ(p.image, c.name);
    EXPECT_EQ(readFile(b.postDir("erin", p.id) / c.name), c.bytes) << c.url;
  }
  // The proxy saw exactly one request, the far one.
  EXPECT_EQ(proxy.seen(), "http://example.invalid/far.png");
}

// ---- figures, printed and not judged -------------------------------------------

int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident size is reset to the current one, so each figure is the
// peak of one request.
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

TEST(PostsFigures, ListingTimeAndPeakMemory) {
  Board b({"mia_4"});
  Database db(b.database());
  // mia_4's user id, so posts can be written under her name straight into the table.
  const int64_t mia = db.scalar("SELECT id FROM users WHERE name = 'mia_4'");

  // Rows go straight into the table inside one transaction, far quicker than one request per post.
  auto insertPosts = [&](int count) {
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      db.exec(
          fmt::format("INSERT INTO posts (author, content, image, timestamp, is_private) "
                      "VALUES ({}, 'post number {} with a little text', 'image.png', {}, 0)",
                      mia, i, nowMillis()));
    }
    db.exec("COMMIT");
  };
  // Five timed listings; sorted, ms[2] is the median and ms[0] the fastest. Each run must list the
  // expected number of objects, counted by the text each object starts with.
  auto timeListing = [&](int expected) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int run = 0; run < 5; ++run) {
      const auto t0 = Clock::now();
      Response r = get(b.port, "/api/posts", {{"Cookie", b.cookie("mia_4")}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      bytes = r.body.size();
      size_t objects = 0;
      // ++at after a hit moves the search past it, so each object is counted once.
      for (size_t at = 0; (at = r.body.find("{\"id\":", at)) != std::string::npos; ++at) ++objects;
      EXPECT_EQ(objects, static_cast<size_t>(expected));
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "[figure] GET /api/posts, %d visible posts, %zu bytes: median %.1f ms, min %.1f ms\n",
        expected, bytes, ms[2], ms[0]);
  };
  // 1000 rows first, then 9000 more for 10000, so the two figures show how listing time grows with
  // size.
  insertPosts(1000);
  timeListing(1000);
  insertPosts(9000);
  timeListing(10000);

  const pid_t pid = b.server->pid();
  // 20 shifted left by 20: a 20 MiB image.
  const size_t size = 20u << 20;
  std::string image(size, '\0');
  // A formula on the index fills the image, so it is not one repeated byte.
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);

  struct Way {
    const char* what;
    std::string body, name, bytes;
  };
  const Way ways[] = {
      {"inline", postBody("big", "data:image/png;base64," + b64(image)), "image.png", image},
      {"by URL", postBody("big", "url:" + origin(b, fmt::format("/bytes/{}", size))), "image.png",
       std::string(size, 'x')},
  };
  for (const Way& w : ways) {
    resetPeak(pid);
    // VmRSS before the request is the baseline; VmHWM read right after gives the peak the creation
    // reached.
    const int64_t rss = statusKiB(pid, "VmRSS");
    const PostJson p = b.created("mia_4", w.body);
    const int64_t peak = statusKiB(pid, "VmHWM");
    // The size is checked first, so a short file fails cheaply before the full byte comparison.
    EXPECT_EQ(fs::file_size(b.postDir("mia_4", p.id) / w.name), size);
    EXPECT_TRUE(readFile(b.postDir("mia_4", p.id) / w.name) == w.bytes);
    std::printf(
        "[figure] 20 MiB image %s (request body %zu bytes): VmRSS before %lld KiB, "
        "VmHWM during %lld KiB\n",
        w.what, w.body.size(), static_cast<long long>(rss), static_cast<long long>(peak));
  }
}

}  // namespace
