// Routing as clients see it: the real route table in the recording server,
// reached over loopback. Every handler of the table reports the route it was
// registered for, the request's path and query and its path values.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api.h"
#include "platform/router.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

using testing_support::Response;

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::ScratchDir();
    port_ = testing_support::freePort();
    testing_support::prepareWorkDir(dir_->path(), port_, false);
    server_ = new testing_support::ServerProcess(dir_->path(), port_, RECORDING_SERVER);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // Sends one request per call on the suite's port. The targets below carry escapes such as %2F
  // and %6De, which the expected rawPath lines show arriving at the server as written.
  static Response send(const std::string& method, const std::string& target) {
    return testing_support::request(port_, method, target);
  }

  // Static inline members let the static suite hooks and the static send() reach them without an
  // instance. They stay null and 0 until SetUpTestSuite runs.
  static inline testing_support::ScratchDir* dir_ = nullptr;
  static inline testing_support::ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

// Matches a whole line, not a substring. The leading "\n" lets the first line match, and the
// required trailing "\n" depends on the recorder ending every line with one. For example, "query="
// matches the line "query=" but not "query=limit=5&x", because "\n" must follow right after the
// "=".
bool hasLine(const std::string& body, const std::string& line) {
  return ("\n" + body).find("\n" + line + "\n") != std::string::npos;
}

// Each case names the pattern the router is expected to choose. The recorder echoes that pattern
// back as its route= line, so a wrong match shows up as a different route.
TEST_F(Routing, EachRequestReachesTheMostSpecificPattern) {
  struct Case {
    const char* method;
    const char* target;
    const char* route;
    std::vector<std::string> lines;  // further lines the handler must report
  };
  const Case cases[] = {
      {"GET", "/api/posts", "GET /api/posts", {"query="}},
      {"GET", "/api/posts?limit=5&x", "GET /api/posts", {"query=limit=5&x"}},
      {"POST", "/api/register", "POST /api/register", {}},
      {"POST", "/api/login", "POST /api/login", {}},
      {"POST", "/api/post", "POST /api/post", {}},
      {"POST", "/api/logout", "POST /api/logout", {}},
      {"GET", "/api/me", "GET /api/me", {}},
      {"GET", "/api/stats", "GET /api/stats", {}},
      // A POST-only path is a page path for GET, not a 405.
      {"GET", "/api/register", "GET /", {"path=/api/register"}},
      {"GET", "/", "GET /", {"path=/"}},
      {"GET", "/static/app.js", "GET /", {"path=/static/app.js"}},
      // No subtree below a literal API path.
      {"GET", "/api/me/", "GET /", {}},
      {"GET", "/api/mex", "GET /", {}},
      // Literals are compared with the segment unescaped.
      {"GET", "/api/%6De", "GET /api/me", {"rawPath=/api/%6De", "path=/api/me"}},
      {"GET",
       "/uploads/alice/7/cat.png/",
       "GET /uploads/{owner}/{post_id}/{filename}/",
       {"value:owner=alice", "value:post_id=7", "value:filename=cat.png"}},
      // The uploads pattern is a subtree: anything below still reaches it.
      {"GET",
       "/uploads/alice/7/cat.png/x/y",
       "GET /uploads/{owner}/{post_id}/{filename}/",
       {"value:filename=cat.png"}},
      // %2F stays inside its segment, and the handler sees it unescaped.
      {"GET",
       "/uploads/al%2Fice/7/c%20t.png/",
       "GET /uploads/{owner}/{post_id}/{filename}/",
       {"value:owner=al/ice", "value:filename=c t.png", "rawPath=/uploads/al%2Fice/7/c%20t.png/",
        "path=/uploads/al/ice/7/c t.png/"}},
      // A missing segment cannot match the uploads pattern: it is a page.
      {"GET", "/uploads/alice/7/", "GET /", {}},
      {"GET", "/uploads/", "GET /", {}},
      // An escaped dot segment is not a dot segment: no redirect.
      {"GET", "/static/%2E%2E/x", "GET /", {"rawPath=/static/%2E%2E/x", "path=/static/../x"}},
  };
  // SCOPED_TRACE tags every failure with the method and target of the case that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = send(c.method, c.target);
    // Every case expects 200 because each target lands on some handler. The catch-all "GET /"
    // counts as one, so unclean paths are left to the redirect test.
    EXPECT_EQ(r.status, 200);
    // The route line proves which pattern won. The method line proves the handler saw the method
    // as it was sent.
    EXPECT_TRUE(hasLine(r.body, std::string("route=") + c.route)) << r.body;
    EXPECT_TRUE(hasLine(r.body, std::string("method=") + c.method)) << r.body;
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(r.body, line)) << line << "\n" << r.body;
  }
}

TEST_F(Routing, HeadRunsTheGetHandlerWithoutABody) {
  // Apart from the method line ("method=GET" against "method=HEAD"), the recorder's lines are the
  // same for both requests, so the GET body gives the size the HEAD answer must declare.
  Response get = send("GET", "/api/me");
  // A raw Connection keeps the socket open, so the test can check that nothing trails the HEAD
  // answer before the next request.
  testing_support::Connection c(port_);
  c.send("HEAD /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  // read(true) is the form these tests use for answers to HEAD.
  Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  // The recorder reports the method, one letter longer for HEAD.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size() + 1));
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  // Had any body bytes been sent, they would spoil the next answer.
  c.send("GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n");
  Response next = c.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(hasLine(next.body, "route=GET /api/stats")) << next.body;
}

// Each case must get a 301 with the cleaned Location. Query strings are carried over unchanged,
// and no handler may run.
TEST_F(Routing, UncleanPathsAndMissingTrailingSlashesRedirect) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/uploads/alice/7/cat.png", "/uploads/alice/7/cat.png/"},
      {"GET", "/uploads/alice/7/cat.png?v=2&w", "/uploads/alice/7/cat.png/?v=2&w"},
      {"GET", "/uploads/al%2Fice/7/c%20t.png", "/uploads/al%2Fice/7/c%20t.png/"},
      // Cleaning and the slash are settled in one step.
      {"GET", "/uploads/alice/7/../8/cat.png", "/uploads/alice/8/cat.png/"},
      {"GET", "/static/../api/me", "/api/me"},
      {"GET", "/static/./app.js?x=1", "/static/app.js?x=1"},
      {"GET", "//api/me", "/api/me"},
      {"GET", "/a//b/", "/a/b/"},
      {"GET", "/a/b/.", "/a/b"},
      {"GET", "/..", "/"},
      {"GET", "/../../etc/passwd", "/etc/passwd"},
      // Cleaning comes before the method is looked at.
      {"POST", "/api/../api/login", "/api/login"},
      {"DELETE", "/x/./y", "/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = send(c.method, c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    // Only GET is checked for the HTML body. The anchor escapes '&' as "&amp;", so
    // "/uploads/alice/7/cat.png/?v=2&w" must appear as "...?v=2&amp;w".
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      std::string href = c.location;
      // Only the first '&' is replaced, which is enough because no location in the table has more
      // than one.
      if (auto amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
      EXPECT_NE(r.body.find("<a href=\"" + href + "\">Moved Permanently</a>"), std::string::npos)
          << r.body;
    } else {
      // The non-GET redirects carry no Content-Type and an empty body.
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      EXPECT_EQ(r.body, "");
    }
    // A recorder body always contains "route=", so its absence shows the redirect was answered
    // before any handler.
    EXPECT_EQ(r.body.find("route="), std::string::npos) << "a handler ran";
  }
}

// A HEAD redirect keeps the Content-Type a GET would get but sends no body. The follow-up GET on
// the same connection would be corrupted by any stray body bytes.
TEST_F(Routing, HeadRedirectHasTheTypeButNoBody) {
  testing_support::Connection c(port_);
  c.send("HEAD /uploads/alice/7/cat.png HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = c.read(true);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/uploads/alice/7/cat.png/");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  c.send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(hasLine(c.read().body, "route=GET /api/me"));
}

// Allow lists the methods of every pattern that matches the path. "GET, HEAD" appears in every
// case because "GET /" matches any path. POST is added where a POST pattern exists, so PUT
// /api/register gets "GET, HEAD, POST".
TEST_F(Routing, MethodsNoPatternAcceptsGet405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/api/posts", "GET, HEAD"},
      {"PUT", "/api/register", "GET, HEAD, POST"},
      {"DELETE", "/anything", "GET, HEAD"},
      {"DELETE", "/api/logout", "GET, HEAD, POST"},
      {"OPTIONS", "/api/login", "GET, HEAD, POST"},
      {"PATCH", "/api/post", "GET, HEAD, POST"},
      {"POST", "/api/me", "GET, HEAD"},
      {"PATCH", "/", "GET, HEAD"},
      // Not redirected: only GET and HEAD would find the uploads pattern.
      {"POST", "/uploads/alice/7/cat.png", "GET, HEAD"},
      {"POST", "/uploads/alice/7/cat.png/", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = send(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), c.allow);
    // Each 405 has the same plain-text body and nosniff header, whatever the method or path.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
}

// routeTable() and kRoutePatterns must agree index by index, and each entry needs a non-empty
// handler. A fresh Router must also accept all of them in order, which proves none is malformed or
// conflicts with an earlier one.
TEST(RouteTable, HasEveryPatternInOrderWithAHandler) {
  auto table = corkboard::api::routeTable();
  // ASSERT stops the test if the sizes differ, so the indexing below stays in range for both
  // sequences.
  ASSERT_EQ(table.size(), corkboard::api::kRoutePatterns.size());
  corkboard::http::Router router;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].pattern, corkboard::api::kRoutePatterns[i]);
    EXPECT_TRUE(table[i].handler) << table[i].pattern;
    EXPECT_TRUE(router.handle(table[i].pattern, table[i].handler)) << table[i].pattern;
  }
}

TEST(RouterPatterns, MalformedAndConflictingPatternsAreRefused) {
  corkboard::http::Router router;
  auto noop = [](corkboard::http::ResponseWriter&, corkboard::http::Request&) {};
  // These four registrations are the ground the refused cases conflict with. ASSERT is used
  // because every later expectation depends on them.
  ASSERT_TRUE(router.handle("GET /a/{x}/b", noop));
  // The same prefix followed by a different literal after the wildcard is not a conflict.
  ASSERT_TRUE(router.handle("GET /a/{y}/c", noop)) << "other literals after the wildcard";
  ASSERT_TRUE(router.handle("POST /a/{x}/b", noop)) << "another method";
  // A trailing {rest...} wildcard claims the whole subtree, so the literal "GET /files/" below
  // clashes with it.
  ASSERT_TRUE(router.handle("GET /files/{rest...}", noop));

  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"GET /a/{z}/b", "route pattern \"GET /a/{z}/b\" conflicts with \"GET /a/{x}/b\""},
      {"GET /files/", "route pattern \"GET /files/\" conflicts with \"GET /files/{rest...}\""},
      {"GET api", "invalid route pattern \"GET api\": the path must start with \"/\""},
      {"GET /a/{x}/{x}", "invalid route pattern \"GET /a/{x}/{x}\": duplicate wildcard name"},
      {"GET /a/{}", "invalid route pattern \"GET /a/{}\": bad wildcard name"},
      {"GET /a/{x...}/b",
       "invalid route pattern \"GET /a/{x...}/b\": {...} must be the last segment"},
      {"GET /a//b", "invalid route pattern \"GET /a//b\": empty segment"},
      {"GET /a/b{x}", "invalid route pattern \"GET /a/b{x}\": bad wildcard"},
  };
  for (const auto& c : cases) {
    auto st = router.handle(c.pattern, noop);
    // The status is checked as false before error() is read, so error() is only touched on a
    // refused registration.
    ASSERT_FALSE(st) << c.pattern;
    EXPECT_EQ(st.error().text, c.error);
  }
}

}  // namespace
