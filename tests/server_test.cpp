// The HTTP server on loopback: connection handling, framing, limits, slow
// handlers and file ranges, through the recording server; and the listen
// failure of serve() itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_date.h"
#include "platform/server.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Connection;
using testing_support::Response;

// 3 MiB of a repeating pattern: larger than loopback socket buffers, so the
// server must wait for the client while sending it.
std::string fileBytes() {
  // 3 << 20 is 3,145,728 bytes.
  std::string s(3 << 20, '\0');
  // Each byte is a lowercase letter from a 7-step cycle through the 26 letters, shifted by one
  // more every 251 bytes. So i=0 gives 'a', i=1 gives 'h', and i=251 gives (1757+1)%26=16, which
  // is 'q'.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The server process and scratch directory are shared across the suite. file.bin is written before
// the server starts because /_t/file opens it relative to the server's working directory.
class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::ScratchDir();
    port_ = testing_support::freePort();
    testing_support::prepareWorkDir(dir_->path(), port_, false);
    dir_->write("file.bin", fileBytes());
    server_ = new testing_support::ServerProcess(dir_->path(), port_, RECORDING_SERVER);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static inline testing_support::ScratchDir* dir_ = nullptr;
  static inline testing_support::ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

// Builds a raw GET with a Host header. A non-empty extra must end in "\r\n" itself, since the
// blank line follows it directly.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is taken from body.size(), so the framing matches the bytes appended after the
// blank line exactly.
std::string postBody(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The same whole-line match as the router tests use on recorder output.
bool reports(const Response& r, const std::string& line) {
  return ("\n" + r.body).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Server, KeepAliveServesRequestsOneAfterAnother) {
  Connection c(port_);
  for (const char* path : {"/api/posts", "/api/me", "/a/b", "/api/stats"}) {
    c.send(get(path));
    Response r = c.read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(reports(r, std::string("rawPath=") + path)) << r.body;
    // An HTTP/1.1 answer that keeps the connection open carries no Connection header at all.
    EXPECT_FALSE(r.hasHeader("Connection")) << "HTTP/1.1 stays open silently";
  }
  // After the last answer, the connection must still be open once the 100 ms wait is over.
  EXPECT_FALSE(c.closedByPeer(100ms));
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
  Connection c(port_);
  // A slow handler first: the quick ones behind it must still come after it.
  c.send(get("/_t/sleep/300") + get("/api/posts") + "HEAD /api/me HTTP/1.1\r\nHost: x\r\n\r\n" +
         postBody("/_t/echo", "pipelined body") + get("/api/stats"));
  // The answers must come back in request order: the 300 ms sleeper's answer is read first even
  // though the quicker ones behind it could be ready sooner.
  EXPECT_EQ(c.read().body, "slept");
  EXPECT_TRUE(reports(c.read(), "route=GET /api/posts"));
  // The HEAD answer sits between two bodies. Reading it without a body keeps the next read aligned
  // on the echo answer.
  Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.header("Content-Length"), "");
  EXPECT_EQ(c.read().body, "pipelined body");
  EXPECT_TRUE(reports(c.read(), "route=GET /api/stats"));
}

TEST_F(Server, ConnectionHeaderAndVersionDecideWhetherItCloses) {
  struct Case {
    const char* request;
    bool closes;
    const char* connectionHeader;  // in the answer
  };
  const Case cases[] = {
      {"GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /api/me HTTP/1.0\r\n\r\n", true, "close"},
      {"GET /api/me HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET /_t/close HTTP/1.1\r\nHost: x\r\n\r\n", true, "close"},  // the handler asks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Connection conn(port_);
    conn.send(c.request);
    Response r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), c.connectionHeader);
    // A short wait is enough to judge that the peer did not close, while an expected close is
    // given up to 3 s to arrive.
    EXPECT_EQ(conn.closedByPeer(c.closes ? 3s : 200ms), c.closes);
  }
  // An HTTP/1.0 request gets an HTTP/1.0 status line.
  Connection conn(port_);
  conn.send("GET /api/me HTTP/1.0\r\n\r\n");
  // buf has nine zeroed bytes, so the eight read form a terminated string for EXPECT_STREQ.
  char buf[9] = {};
  // MSG_WAITALL waits until all eight bytes of "HTTP/1.x" are in, so the version is read straight
  // off the wire.
  ASSERT_EQ(::recv(conn.fd(), buf, 8, MSG_WAITALL), 8);
  EXPECT_STREQ(buf, "HTTP/1.0");
}

TEST_F(Server, AnswersCarryDateAndContentLength) {
  Response r = testing_support::get(port_, "/api/me");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  auto date = corkboard::parseHttpDate(r.header("Date"));
  ASSERT_TRUE(date) << r.header("Date");
  // HTTP dates have one-second resolution, and the 5 s slack also covers the time between the
  // answer and this check.
  EXPECT_LE(std::abs(*date - std::time(nullptr)), 5);
  EXPECT_EQ(r.headerValues("Date").size(), 1u);
}

// Each malformed request gets a fixed plain-text 400 with "Connection: close", after which the
// server closes the socket. Cases include a non-numeric length, two conflicting Content-Length
// headers, a bad chunk size, an unescapable path and an unsupported version.
TEST_F(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",  // the path does not unescape
      "GET relative/path HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",  // only 1.0 and 1.1 are spoken here
  };
  for (const char* raw : requests) {
    SCOPED_TRACE(raw);
    Connection c(port_);
    c.send(raw);
    Response r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "400 Bad Request\n");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(Server, BodiesAreBoundedAt64MiB) {
  const uint64_t limit = corkboard::http::kMaxRequestBody;
  {
    // Exactly at the bound: read whole and handed over.
    std::string body(limit, 'b');
    Connection c(port_);
    c.send(postBody("/api/register", body));
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(reports(r, "route=POST /api/register"));
  }
  {
    // Declared larger: refused before any of it is read.
    Connection c(port_);
    // Only the head is sent. The 413 must come back on the declared length alone, without waiting
    // for a body.
    c.send("POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(limit + 1) + "\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "413 Request Entity Too Large\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked, with no length up front: refused once it grows past the bound.
    Connection c(port_);
    c.send("POST /api/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // "100000" is hex for 1,048,576, the same as 1 << 20, so each chunk's size line matches its
    // data.
    std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    bool refused = false;
    // Up to 80 chunks of 1 MiB, 80 MiB in all, is enough to pass a 64 MiB bound. The loop stops
    // early once a send fails.
    for (int i = 0; i < 80 && !refused; ++i) {
      try {
        c.send(chunk);
      } catch (const std::exception&) {
        refused = true;  // the server stopped reading and closed
      }
    }
    // The 413 is still readable after the server has stopped reading the body.
    Response r = c.read();
    EXPECT_EQ(r.status, 413);
  }
  // And the server is still there.
  EXPECT_EQ(testing_support::get(port_, "/api/me").status, 200);
}

TEST_F(Server, OversizedHeadersGet431) {
  Connection c(port_);
  // The X-Big value alone is kMaxRequestHead bytes, so the whole head necessarily exceeds the
  // limit.
  c.send(get("/api/me", "X-Big: " + std::string(corkboard::http::kMaxRequestHead, 'h') + "\r\n"));
  Response r = c.read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Server, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  Connection c(port_);
  c.send("POST /_t/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The 3 s timeout bounds the wait for the interim 100, which must come before any body is sent.
  Response interim = c.read(false, 3s);
  EXPECT_EQ(interim.status, 100);
  c.send("hello");
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // Without a body to wait for there is nothing to continue.
  c.send("POST /_t/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  // The next answer read is already the final 200, with no interim answer in front of it.
  EXPECT_EQ(c.read().status, 200);
}

TEST_F(Server, ABlockedHandlerDelaysNoOtherConnection) {
  // More sleepers than there are I/O threads or idle workers: the pool must
  // grow for each of them and leave the loop free.
  std::vector<std::unique_ptr<Connection>> sleepers;
  // Six connections each park a handler for 3 s.
  for (int i = 0; i < 6; ++i) {
    sleepers.push_back(std::make_unique<Connection>(port_));
    sleepers.back()->send(get("/_t/sleep/3000"));
  }
  std::this_thread::sleep_for(200ms);  // let them all reach their handlers
  auto start = Clock::now();
  // Twenty quick requests on new connections must all finish within 1.5 s while the sleepers still
  // block.
  for (int i = 0; i < 20; ++i) {
    Response r = testing_support::get(port_, "/api/posts");
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_LT(Clock::now() - start, 1500ms);
  // The 10 s timeout leaves room for each 3 s sleep. Every sleeper must still get its own answer.
  for (auto& s : sleepers) EXPECT_EQ(s->read(false, 10s).body, "slept");
  // The sleepers started about 200 ms before start and sleep 3 s each, so by the time all have
  // answered, at least 2.5 s must have passed since start.
  EXPECT_GE(Clock::now() - start, 2500ms) << "the sleepers ran concurrently with the rest";
}

TEST_F(Server, FileRangesAndStringsMakeOneBody) {
  const std::string file = fileBytes();
  // The expected length is 5+5+5+3,145,728+5 = 3,145,748 bytes, which must match both the header
  // and the body.
  const std::string expected = "head-" + file.substr(2, 5) + "-mid-" + file + "-tail";
  Connection c(port_);
  c.send(get("/_t/file"));
  Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r.body.size(), expected.size());
  // EXPECT_TRUE on == avoids printing multi-megabyte strings when the bodies differ.
  EXPECT_TRUE(r.body == expected) << "body differs";
  // HEAD: the handler's own Content-Length, and nothing of the file.
  c.send("HEAD /_t/file HTTP/1.1\r\nHost: x\r\n\r\n");
  Response head = c.read(true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));
  // A GET on the same connection would be corrupted by any file bytes sent after the HEAD answer.
  c.send(get("/api/me"));
  EXPECT_TRUE(reports(c.read(), "route=GET /api/me"));
}

TEST_F(Server, LargeAnswersArriveWhole) {
  Connection c(port_);
  c.send(get("/_t/big/8388608"));
  Response r = c.read();
  EXPECT_EQ(r.body.size(), 8388608u);
  // find_first_not_of returns npos only if every one of the 8,388,608 bytes is 'x'.
  EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
}

TEST_F(Server, AThrowingHandlerEndsOnlyItsConnection) {
  Connection c(port_);
  c.send(get("/_t/throw"));
  // The connection ends without an answer, which read reports by throwing, while the server keeps
  // serving others.
  EXPECT_THROW(c.read(false, 5s), std::runtime_error);
  EXPECT_EQ(testing_support::get(port_, "/api/me").status, 200);
  // The exception's message reaches the server log.
  EXPECT_TRUE(server_->waitForLog("handler failed on purpose"));
}

TEST_F(Server, AbsoluteFormTargetsAndOptionsAsterisk) {
  // The scheme and host of an absolute-form target are dropped. The route and query come from the
  // path part alone.
  Response r = testing_support::rawRequest(
      port_, "GET http://example.com/api/posts?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_TRUE(reports(r, "route=GET /api/posts")) << r.body;
  EXPECT_TRUE(reports(r, "query=x=1")) << r.body;

  // OPTIONS * is answered 200 with an empty body, unlike "GET *", which the malformed test expects
  // to get a 400.
  Response opt = testing_support::rawRequest(port_, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.header("Content-Length"), "0");
}

TEST_F(Server, ListensOnIPv6LoopbackToo) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(port_));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  // EADDRNOTAVAIL means the host has no ::1 address, which is a reason to skip rather than fail.
  if (rc != 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(rc, 0) << std::strerror(errno);
}

// A listening IPv4 socket on every interface, holding a port.
class PortHolder {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. A failed bind or listen throws, so a constructed holder always owns a
  // listening socket.
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the held port.
  ~PortHolder() { ::close(fd_); }
  // Copying is deleted because two copies would close the same fd twice.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// serve() is called in this process: it must return its listen error.
TEST(Serve, ReturnsTheListenErrorWhenThePortIsTaken) {
  // The held socket listens on every interface, so serve's own bind to this port fails.
  PortHolder held;
  int port = held.port();
  auto noop = [](corkboard::http::ResponseWriter&, corkboard::http::Request&) {};
  // Called in this process, serve returns its failure status instead of blocking in a serve loop.
  auto st = corkboard::http::serve(port, noop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  // 65536 is the first value past the 16-bit port range; -1 and 70000 fall outside it too. Each
  // must be refused with the invalid-port text before any bind is tried.
  for (int64_t bad : {-1ll, 65536ll, 70000ll}) {
    auto out = corkboard::http::serve(bad, noop);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "listen tcp: address " + std::to_string(bad) + ": invalid port");
  }
}

// The real binary: start line, then the bind error as a fatal entry.
TEST(RealBinary, LogsTheStartAndEndsWithTheBindErrorWhenThePortIsTaken) {
  PortHolder held;
  testing_support::ScratchDir dir;
  testing_support::prepareWorkDir(dir.path(), held.port());
  // The real binary runs from a directory configured with the held port and is waited on until it
  // exits.
  auto result = testing_support::runToExit(dir.path());
  // The fatal log entry ends the process with exit status 1.
  EXPECT_EQ(result.status, 1);
  std::string port = std::to_string(held.port());
  auto start = result.stderrText.find("level=info msg=\"Starting server on :" + port + "\"");
  auto fatal = result.stderrText.find("level=fatal msg=\"listen tcp :" + port +
                                      ": bind: address already in use\"");
  EXPECT_NE(start, std::string::npos) << result.stderrText;
  EXPECT_NE(fatal, std::string::npos) << result.stderrText;
  // The start line must come before the fatal entry in stderr.
  EXPECT_LT(start, fatal);
}

}  // namespace
