// The answer helpers: JSON answers and JSON errors, redirects with an error,
// plain redirects and plain-text errors, and the header block the server
// writes around them.

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "platform/http.h"
#include "platform/http_wire.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

using corkboard::Error;
using corkboard::http::Request;
using corkboard::http::ResponseWriter;

// Joins the body parts in order; std::get throws std::bad_variant_access if any part is not held
// as a std::string, so this only suits bodies written as text.
std::string bodyText(const ResponseWriter& w) {
  std::string out;
  for (const auto& part : w.body()) out += std::get<std::string>(part);
  return out;
}

// Only the method varies between callers; target, rawPath and path are all set to the same
// "/api/login" because the helpers under test look only at the method.
Request requestWith(std::string method) {
  Request r;
  r.method = std::move(method);
  r.target = r.rawPath = r.path = "/api/login";
  return r;
}

// The error object is serialized with no spaces and a trailing newline, and the status stays 200
// even though the payload reports an error.
TEST(JsonResponse, WritesCompactJsonAndANewlineWithStatus200) {
  ResponseWriter w;
  corkboard::api::jsonResponse(w, corkboard::api::ErrorResponse{"not logged in"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  EXPECT_EQ(bodyText(w), "{\"error\":\"not logged in\"}\n");
}

TEST(RespondWithError, EscapesTheTextInsideTheErrorObject) {
  ResponseWriter w;
  corkboard::api::respondWithError(w, Error{"bad <input> & \"quotes\""});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  EXPECT_EQ(bodyText(w), "{\"error\":\"bad \\u003cinput\\u003e \\u0026 \\\"quotes\\\"\"}\n");
}

TEST(RedirectWithError, CarriesTheTextQueryEscapedInE) {
  struct Case {
    const char* text;
    const char* location;
  };
  // Spaces become '+', reserved characters are percent-encoded in upper-case hex, '-', '_', '.'
  // and '~' pass through, each UTF-8 byte is encoded on its own ("é" is C3 A9), and empty text
  // still yields "e=".
  const Case cases[] = {
      {"incorrect username or password", "/login?e=incorrect+username+or+password"},
      {"a&b=c", "/login?e=a%26b%3Dc"},
      {"what? /x+y: 100%", "/login?e=what%3F+%2Fx%2By%3A+100%25"},
      {"safe-_.~", "/login?e=safe-_.~"},
      {"caf\xc3\xa9", "/login?e=caf%C3%A9"},
      {"", "/login?e="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResponseWriter w;
    corkboard::api::redirectWithError(w, requestWith("POST"), "/login", Error{c.text});
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().get("Location"), c.location);
    // A form post gets neither a type nor a body.
    EXPECT_FALSE(w.header().has("Content-Type"));
    EXPECT_EQ(w.bodySize(), 0u);
  }
}

TEST(Redirect, GetGetsALinkHeadOnlyTheTypeOthersNeither) {
  ResponseWriter get;
  // The Location header keeps the raw target, but the HTML link escapes it, so "<1>&y" becomes
  // "&lt;1&gt;&amp;y", and the link text is the status text for 301.
  corkboard::http::redirect(get, requestWith("GET"), "/a?x=<1>&y", 301);
  EXPECT_EQ(get.status(), 301);
  EXPECT_EQ(get.header().get("Location"), "/a?x=<1>&y");
  EXPECT_EQ(get.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyText(get), "<a href=\"/a?x=&lt;1&gt;&amp;y\">Moved Permanently</a>.\n");

  ResponseWriter head;
  // HEAD gets the same Content-Type a GET would, but no body bytes.
  corkboard::http::redirect(head, requestWith("HEAD"), "/login", 302);
  EXPECT_EQ(head.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.bodySize(), 0u);

  ResponseWriter del;
  corkboard::http::redirect(del, requestWith("DELETE"), "/login", 302);
  EXPECT_FALSE(del.header().has("Content-Type"));
  EXPECT_EQ(del.bodySize(), 0u);
}

TEST(PlainError, ReplacesTheHandlersFramingAndTypes) {
  ResponseWriter w;
  // The handler's earlier Content-Length and Content-Type must not survive: a stale length of 999
  // would misframe the shorter error text.
  w.header().set("Content-Length", "999");
  w.header().set("Content-Type", "image/png");
  corkboard::http::error(w, "404 page not found", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_FALSE(w.header().has("Content-Length"));
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(bodyText(w), "404 page not found\n");
}

// The second writeHeader call is ignored, and a write with no prior writeHeader sets 200 and marks
// the header as written.
TEST(ResponseWriter, TheFirstStatusWins) {
  ResponseWriter w;
  w.writeHeader(302);
  w.writeHeader(500);
  w.write("x");
  EXPECT_EQ(w.status(), 302);
  ResponseWriter implicit;
  implicit.write("body");
  EXPECT_EQ(implicit.status(), 200);
  EXPECT_TRUE(implicit.headerWritten());
}

TEST(ResponseHead, FramingFollowsStatusMethodAndBody) {
  using corkboard::http::HeadFacts;
  using corkboard::http::responseHead;
  // These fields are positional; the second is the only one that differs between the GET and HEAD
  // cases. With all three false, as in the last case, the status line drops to HTTP/1.0 and
  // Connection: close is added.
  const HeadFacts get{true, false, true, "Sun, 06 Nov 1994 08:49:37 GMT"};
  const HeadFacts head{true, true, true, "Sun, 06 Nov 1994 08:49:37 GMT"};

  ResponseWriter body;
  body.header().set("Content-Length", "3");  // wrong: the body decides
  body.write("hello");
  // The length comes from the five body bytes written, not from the handler's value of 3.
  EXPECT_EQ(responseHead(body, get),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 5\r\n\r\n");

  ResponseWriter declared;  // a HEAD answer of a file server
  declared.header().set("Content-Length", "1234");
  declared.writeHeader(200);
  // With no body to measure, a HEAD answer keeps the length the handler declared.
  EXPECT_NE(responseHead(declared, head).find("Content-Length: 1234\r\n"), std::string::npos);

  ResponseWriter silent;  // HEAD with nothing known: no length at all
  silent.writeHeader(200);
  EXPECT_EQ(responseHead(silent, head).find("Content-Length"), std::string::npos);

  ResponseWriter notModified;
  notModified.header().set("Content-Type", "text/css");
  notModified.header().set("Content-Length", "10");
  notModified.header().set("ETag", "\"x\"");
  // A 304 loses Content-Type and Content-Length but keeps ETag, and handler headers come before
  // the added Date.
  notModified.writeHeader(304);
  EXPECT_EQ(responseHead(notModified, get),
            "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");

  ResponseWriter closing;
  closing.header().set("Date", "handler's own");
  closing.writeHeader(418);
  // A handler's own Date is kept instead of "now", 418 has no reason phrase so the text is "status
  // code 418", and the empty body gives Content-Length: 0.
  EXPECT_EQ(responseHead(closing, HeadFacts{false, false, false, "now"}),
            "HTTP/1.0 418 status code 418\r\nDate: handler's own\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// CR and LF in a value each become a space, and names that are empty or contain a space are
// dropped, so no value can start a new header line.
TEST(ResponseHead, NoHandlerValueCanSplitTheAnswer) {
  ResponseWriter w;
  w.header().set("Location", "/x\r\nSet-Cookie: evil=1");
  w.header().add("Bad Name", "v");
  w.header().add("", "v");
  w.writeHeader(302);
  std::string head = corkboard::http::responseHead(w, {true, false, true, "now"});
  EXPECT_NE(head.find("Location: /x  Set-Cookie: evil=1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\n: v"), std::string::npos) << head;
}

// Only the first '?' splits path from query. In absolute form the scheme and authority are removed
// and an empty path becomes "/". Targets with neither a leading '/' nor a scheme, such as "*", are
// rejected.
TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", "/a/b", "x=1&y"}, {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},         {"http://host:8080/p/q?z", "/p/q", "z"},
      {"http://host", "/", ""},        {"http://host?z", "/", "z"},
  };
  for (const auto& c : cases) {
    auto parts = corkboard::http::splitTarget(c.target);
    ASSERT_TRUE(parts) << c.target;
    EXPECT_EQ(parts->rawPath, c.path) << c.target;
    EXPECT_EQ(parts->rawQuery, c.query) << c.target;
  }
  EXPECT_FALSE(corkboard::http::splitTarget("a/b"));
  EXPECT_FALSE(corkboard::http::splitTarget("*"));
}

// The same helpers through the real server, log line included.
TEST(AnswerHelpersOnTheWire, ErrorBodyAndErrorRedirect) {
  testing_support::ScratchDir dir;
  int port = testing_support::freePort();
  testing_support::prepareWorkDir(dir.path(), port, false);
  // Starts the real server in a scratch working directory on a free port, so the answers pass
  // through the same head and body writing as live traffic.
  testing_support::ServerProcess server(dir.path(), port, RECORDING_SERVER);

  auto r = testing_support::post(port, "/_t/json-error", "text/plain", "no <such> post & more");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"no \\u003csuch\\u003e post \\u0026 more\"}\n");
  // The log line carries the raw text, unlike the JSON body, which escapes it.
  EXPECT_TRUE(server.waitForLog("level=error msg=\"no <such> post & more\"")) << server.log();

  // An empty content type is sent, and the redirect still has an empty body and the query-escaped
  // text in e.
  auto redirect = testing_support::post(port, "/_t/redirect-error", "", "user name taken");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/login?e=user+name+taken");
  EXPECT_EQ(redirect.body, "");
  EXPECT_TRUE(server.waitForLog("level=error msg=\"user name taken\"")) << server.log();
}

}  // namespace
