#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "fetch_server.h"
#include "support/scratch.h"

namespace {

using corkboard::Status;
namespace http_client = corkboard::http_client;
using fetch_test::FetchServer;
using fetch_test::SilentListener;

struct Fetched {
  Status status;
  std::string body;
};

Fetched fetch(const std::string& url, const http_client::Limits& limits = {}) {
  Fetched f;
  f.status = http_client::get(
      url,
      [&](std::string_view chunk) {
        f.body.append(chunk);
        return Status{};
      },
      limits);
  return f;
}

std::string errorOf(const Fetched& f) {
  return f.status ? "(no error)" : f.status.error().text;
}

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

// One origin for the whole suite; tests use paths of their own.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<FetchServer>(); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { clearProxyVars(); }
  void TearDown() override { clearProxyVars(); }
  static void clearProxyVars() {
    for (const char* v : kProxyVars) ::unsetenv(v);
  }

  static std::unique_ptr<FetchServer> server;
  FetchServer& origin = *server;
};
std::unique_ptr<FetchServer> HttpClientTest::server;

TEST_F(HttpClientTest, FetchesBodyWhateverTheContentType) {
  Fetched f = fetch(origin.url("/pictures/cat.png"));
  ASSERT_TRUE(f.status) << errorOf(f);
  EXPECT_EQ(f.body, "image bytes for /pictures/cat.png");
}

TEST_F(HttpClientTest, KeepsTheBodyOfAnErrorStatus) {
  Fetched f = fetch(origin.url("/missing"));
  ASSERT_TRUE(f.status) << errorOf(f);
  EXPECT_EQ(f.body, "not here");
}

TEST_F(HttpClientTest, StoresGzipBodiesDecoded) {
  Fetched f = fetch(origin.url("/gzip"));
  ASSERT_TRUE(f.status) << errorOf(f);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "decoded ";
  EXPECT_EQ(f.body, want);
}

TEST_F(HttpClientTest, SendsNothingButTheFetchItsOwn) {
  Fetched f = fetch(origin.url("/headers"));
  ASSERT_TRUE(f.status) << errorOf(f);
  EXPECT_NE(f.body.find("Accept-Encoding: gzip\n"), std::string::npos) << f.body;
  EXPECT_EQ(f.body.find("Cookie"), std::string::npos) << f.body;
  EXPECT_EQ(f.body.find("Authorization"), std::string::npos) << f.body;
}

TEST_F(HttpClientTest, EscapesWhatAUriCannotHoldRaw) {
  Fetched f = fetch(origin.url("/a b/caf\xc3\xa9.png"));
  ASSERT_TRUE(f.status) << errorOf(f);
  EXPECT_EQ(f.body, "image bytes for /a%20b/caf%C3%A9.png");
}

// Ten requests in all: nine redirects are followed, a tenth is refused and
// reported with its target as written in the answer.
TEST_F(HttpClientTest, FollowsRedirectsUpToTenRequests) {
  Fetched nine = fetch(origin.url("/chain/9"));
  ASSERT_TRUE(nine.status) << errorOf(nine);
  EXPECT_EQ(nine.body, "end of chain");  // no redirect body mixed in

  Fetched endless = fetch(origin.url("/hop/1"));
  EXPECT_EQ(errorOf(endless), "Get \"/hop/11\": stopped after 10 redirects");
  EXPECT_EQ(endless.body, "");
  std::string seen = origin.seen();
  EXPECT_NE(seen.find("/hop/10"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/hop/11"), std::string::npos) << seen;
}

TEST_F(HttpClientTest, RefusesRedirectToAnotherScheme) {
  EXPECT_EQ(errorOf(fetch(origin.url("/to-ftp"))),
            "Get \"ftp://127.0.0.1/x.png\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClientUrl, RefusedBeforeAnyRequest) {
  struct Case {
    std::string url, message;
  };
  const Case cases[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"ftp://example.com/a.png",
       "Get \"ftp://example.com/a.png\": unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "Get \"FILE:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"example.com/a.png", "Get \"example.com/a.png\": unsupported protocol scheme \"\""},
      {"http:///a.png", "Get \"http:///a.png\": http: no Host in request URL"},
      {"http://h/%zz.png", "parse \"http://h/%zz.png\": invalid URL escape \"%zz\""},
      {"http://h/a\n.png",
       "parse \"http://h/a\\n.png\": net/url: invalid control character in URL"},
      {"://h/a.png", "parse \"://h/a.png\": missing protocol scheme"},
      {" http://h/a.png",
       "parse \" http://h/a.png\": first path segment in URL cannot contain colon"},
      {"http://a b/x.png", "parse \"http://a b/x.png\": invalid character \" \" in host name"},
      {"http://h:8o/x.png", "parse \"http://h:8o/x.png\": invalid port \":8o\" after host"},
      {"http://[::1/x.png", "parse \"http://[::1/x.png\": missing ']' in host"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(fetch(c.url)), c.message) << c.url;
}

TEST(HttpClientConnect, ReportsRefusedConnectionInGoWords) {
  std::string port = std::to_string(testing_support::freePort());
  std::string url = "http://127.0.0.1:" + port + "/x.png";
  EXPECT_EQ(errorOf(fetch(url)),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  // A password in the URL is not repeated in the answer.
  EXPECT_EQ(errorOf(fetch("http://me:secret@127.0.0.1:" + port + "/x.png")),
            "Get \"http://me:***@127.0.0.1:" + port + "/x.png\": dial tcp 127.0.0.1:" + port +
                ": connect: connection refused");
}

TEST(HttpClientConnect, ConnectTimesOut) {
  SilentListener full(/*fill=*/true);
  std::string url = "http://127.0.0.1:" + std::to_string(full.port()) + "/x.png";
  auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(url, {.connect = std::chrono::milliseconds(1000)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorOf(f), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(full.port()) +
                            ": i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The TCP connection succeeds but the peer never answers the ClientHello.
TEST(HttpClientConnect, TlsHandshakeTimesOut) {
  SilentListener silent;
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x.png";
  auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(url, {.tlsHandshake = std::chrono::milliseconds(1500)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorOf(f), "Get \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, StalledServerBlocksOnlyItsOwnFetch) {
  SilentListener stalled;
  std::string stalledUrl = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/x.png";
  auto first = std::async(std::launch::async, [&] { return fetch(stalledUrl); });

  auto start = std::chrono::steady_clock::now();
  Fetched second = fetch(origin.url("/meanwhile.png"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(second.status) << errorOf(second);
  EXPECT_EQ(second.body, "image bytes for /meanwhile.png");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  stalled.close();  // resets the waiting connection and ends the first fetch
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Fetched ended = first.get();
  EXPECT_TRUE(errorOf(ended).starts_with("Get \"" + stalledUrl + "\": ")) << errorOf(ended);
}

TEST_F(HttpClientTest, BoundsTheBodySize) {
  http_client::Limits small{.maxBodyBytes = 1000};
  Fetched exact = fetch(origin.url("/bytes/1000"), small);
  ASSERT_TRUE(exact.status) << errorOf(exact);
  EXPECT_EQ(exact.body.size(), 1000u);

  std::string url = origin.url("/bytes/1001");
  EXPECT_EQ(errorOf(fetch(url, small)),
            "Get \"" + url + "\": response body larger than 1000 bytes");
}

// A small gzip answer that expands past the real bound is cut off while it
// is being decoded, not after.
TEST_F(HttpClientTest, BoundsGzipExpansionAtTheDefaultLimit) {
  int64_t received = 0;
  std::string url = origin.url("/bomb");
  Status st = http_client::get(url, [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Get \"" + url + "\": response body larger than 64 MiB");
  EXPECT_LE(received, http_client::kMaxBodyBytes);
}

TEST_F(HttpClientTest, HandsSinkErrorsBackUnchanged) {
  Status st = http_client::get(origin.url("/bytes/10"), [](std::string_view) -> Status {
    return corkboard::fail("write ./x: no space left on device");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write ./x: no space left on device");
}

TEST_F(HttpClientTest, LoopbackNeverGoesThroughTheProxy) {
  FetchServer proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  ::setenv("http_proxy", proxyUrl.c_str(), 1);

  Fetched direct = fetch(origin.url("/direct.png"));
  ASSERT_TRUE(direct.status) << errorOf(direct);
  EXPECT_EQ(direct.body, "image bytes for /direct.png");
  std::string localhost = "http://localhost:" + std::to_string(origin.port()) + "/named.png";
  Fetched named = fetch(localhost);
  ASSERT_TRUE(named.status) << errorOf(named);
  EXPECT_EQ(named.body, "image bytes for /named.png");
  EXPECT_EQ(proxy.seen(), "");
}

TEST_F(HttpClientTest, OtherHostsGoThroughTheProxy) {
  FetchServer proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Upper case comes first; the lower-case one here leads nowhere.
  ::setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);

  Fetched f = fetch("http://example.invalid/x.png");
  ASSERT_TRUE(f.status) << errorOf(f);
  EXPECT_EQ(f.body, "via proxy http://example.invalid/x.png");

  ::unsetenv("HTTP_PROXY");
  ::setenv("http_proxy", proxyUrl.c_str(), 1);
  Fetched lower = fetch("http://example.invalid/y.png");
  ASSERT_TRUE(lower.status) << errorOf(lower);
  EXPECT_EQ(lower.body, "via proxy http://example.invalid/y.png");
}

TEST_F(HttpClientTest, NoProxyNamesHostsReachedDirectly) {
  FetchServer proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  ::setenv("NO_PROXY", "other.example, example.invalid", 1);

  // Reached directly, the name does not resolve.
  Fetched f = fetch("http://example.invalid/x.png");
  EXPECT_TRUE(errorOf(f).starts_with("Get \"http://example.invalid/x.png\": ")) << errorOf(f);
  EXPECT_EQ(proxy.seen(), "");
}

}  // namespace
