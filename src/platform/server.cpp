#include "platform/server.h"

#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http_date.h"
#include "platform/http_wire.h"
#include "platform/log.h"
#include "platform/url.h"
#include "platform/worker_pool.h"

namespace corkboard::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Network failures come back as values: a client that goes away is normal.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// After refusing a request the server stops reading it, and closing a socket
// with unread input makes the kernel send a reset that can destroy the
// answer before the client reads it. So it reads and discards for a while
// first, bounded in time and bytes.
constexpr auto kLingerTime = 1s;
constexpr uint64_t kLingerBytes = 4ull << 20;

// Room for body reads (Beast reads no more than the buffer's free room), and
// the most a connection keeps while it waits for its next request.
constexpr size_t kBodyReadSize = 64 << 10;
constexpr size_t kIdleBufferSize = 4 << 10;

// One event loop per I/O thread, each connection on one loop for its whole
// life: a connection's steps never run on two threads at once, so it needs
// no strand, and the loops share no lock with each other.
class EventLoops {
 public:
  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // Kept running while no connection is open on them.
      guards_.emplace_back(loops_.back()->get_executor());
    }
  }
  asio::io_context& first() { return *loops_.front(); }
  asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }
  size_t size() const { return loops_.size(); }
  asio::io_context& at(size_t i) { return *loops_[i]; }
  void stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  size_t next_ = 0;  // used by the accepting loop only
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Handler h, unsigned ioThreads) : root(std::move(h)), loops(ioThreads) {}

  Handler root;
  WorkerPool pool;
  EventLoops loops;
  std::optional<tcp::acceptor> acceptor;  // closed before the loops go
};

// One request and its answer. It lives in the connection's coroutine frame,
// which stays alive while a worker runs the handler.
struct Exchange {
  Request request;
  ResponseWriter response;
  bool handlerFailed = false;
};

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string_view currentDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    text = httpDate(now);
    cachedAt = now;
  }
  return text;
}

void invokeHandler(const Handler& root, Exchange& ex) {
  // A handler's exception ends its own connection, never the server.
  try {
    root(ex.response, ex.request);
  } catch (const std::exception& e) {
    log::errorf("http: handler for {} failed: {}", ex.request.target, e.what());
    ex.handlerFailed = true;
  } catch (...) {
    log::errorf("http: handler for {} failed", ex.request.target);
    ex.handlerFailed = true;
  }
}

// Runs the handler on the worker pool and resumes the connection on its own
// executor afterwards, so I/O threads never block in a handler.
template <class Token>
auto runHandler(ServerState& state, Exchange& ex, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<ServerState> state, Exchange* ex) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        WorkerPool& pool = state->pool;
        pool.submit([state = std::move(state), ex, handler = std::move(handler),
                     work = std::move(work)]() mutable {
          invokeHandler(state->root, *ex);
          asio::post(work.get_executor(), std::move(handler));
          work.reset();
        });
      },
      token, state.shared_from_this(), &ex);
}

// Maps a failed read to the answer it deserves; none when the client has
// simply gone away or the stream broke.
std::optional<int> refusalFor(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return {};
}

Status fillRequest(Request& r, bhttp::request<bhttp::string_body>&& msg) {
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto parts = splitTarget(r.target);
  if (!parts) return fail(parts.error());
  r.rawPath = std::move(parts->rawPath);
  r.rawQuery = std::move(parts->rawQuery);
  auto path = url::pathUnescape(r.rawPath);
  if (!path) return fail(path.error());
  r.path = std::move(*path);
  for (const auto& field : msg) {
    r.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(msg.body());
  return {};
}

asio::awaitable<bool> writeAll(tcp::socket& sock, const std::vector<asio::const_buffer>& buffers) {
  auto [ec, n] = co_await asio::async_write(sock, buffers, kNoThrow);
  co_return !ec;
}

// Hands a file range to the kernel (sendfile on the non-blocking socket),
// waiting for writability whenever the socket buffer is full.
asio::awaitable<bool> sendFileRange(tcp::socket& sock, const FileRange& range) {
  if (!range.file) co_return false;
  off_t offset = static_cast<off_t>(range.offset);
  uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, 1ull << 30));
    ssize_t n = ::sendfile(sock.native_handle(), range.file->fd(), &offset, chunk);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kNoThrow);
      if (ec) co_return false;
    } else {
      // An error, or the file shrank below the promised length: the answer
      // can no longer match its Content-Length, so the connection must end.
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> sendResponse(tcp::socket& sock, const ResponseWriter& w,
                                   const HeadFacts& facts) {
  std::string head = responseHead(w, facts);
  std::vector<asio::const_buffer> pending{asio::buffer(head)};
  if (!facts.headRequest && bodyAllowed(w.status())) {
    for (const auto& part : w.body()) {
      if (const auto* bytes = std::get_if<std::string>(&part)) {
        pending.push_back(asio::buffer(*bytes));
        continue;
      }
      if (!co_await writeAll(sock, pending)) co_return false;
      pending.clear();
      if (!co_await sendFileRange(sock, std::get<FileRange>(part))) co_return false;
    }
  }
  if (pending.empty()) co_return true;
  co_return co_await writeAll(sock, pending);
}

asio::awaitable<void> closeGracefully(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Both the timer's handler and this coroutine run on the connection's
  // event loop; `done` stops a handler that was already queued from touching the
  // socket after the coroutine has ended.
  auto done = std::make_shared<bool>(false);
  asio::steady_timer timer(sock.get_executor(), kLingerTime);
  timer.async_wait([&sock, done](error_code e) {
    if (!e && !*done) sock.cancel(e);
  });
  std::array<char, 8192> scratch;
  uint64_t drained = 0;
  while (drained < kLingerBytes) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), kNoThrow);
    if (rec) break;
    drained += n;
  }
  *done = true;
  timer.cancel();
}

asio::awaitable<void> refuse(tcp::socket& sock, int status) {
  ResponseWriter w;
  error(w, fmt::format("{} {}", status, reasonPhrase(status)), status);
  if (co_await sendResponse(sock, w, HeadFacts{true, false, false, currentDate()})) {
    co_await closeGracefully(sock);
  }
}

bool expectsContinue(const bhttp::request<bhttp::string_body>& msg) {
  auto expect = msg[bhttp::field::expect];
  return msg.version() >= 11 && expect.size() == 12 &&
         ::strncasecmp(expect.data(), "100-continue", 12) == 0;
}

asio::awaitable<void> serveConnection(tcp::socket sock, ServerState* state) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.native_non_blocking(true, ignored);  // for sendfile
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);

    auto [ec, n] = co_await bhttp::async_read_header(sock, buffer, parser, kNoThrow);
    if (ec) {
      if (auto status = refusalFor(ec)) co_await refuse(sock, *status);
      co_return;
    }
    const auto& msg = parser.get();  // HTTP/1.0 or 1.1: the parser refuses others
    if (!parser.is_done()) {
      if (expectsContinue(msg)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kNoThrow);
        if (wec) co_return;
      }
      if (buffer.capacity() < kBodyReadSize) buffer.reserve(kBodyReadSize);
      auto [bec, bn] = co_await bhttp::async_read(sock, buffer, parser, kNoThrow);
      if (bec) {
        if (auto status = refusalFor(bec)) co_await refuse(sock, *status);
        co_return;
      }
    }

    const bool http11 = msg.version() >= 11;
    bool keepAlive = msg.keep_alive();
    Exchange ex;
    if (msg.target() == "*") {
      // The only asterisk request is OPTIONS about the server as a whole.
      if (msg.method() != bhttp::verb::options) {
        co_await refuse(sock, 400);
        co_return;
      }
      ex.response.writeHeader(200);
    } else {
      if (!fillRequest(ex.request, parser.release())) {
        co_await refuse(sock, 400);
        co_return;
      }
      co_await runHandler(*state, ex, asio::use_awaitable);
      if (ex.handlerFailed) co_return;
    }

    keepAlive = keepAlive && !handlerClosesConnection(ex.response);
    HeadFacts facts{http11, ex.request.method == "HEAD", keepAlive, currentDate()};
    if (!co_await sendResponse(sock, ex.response, facts)) co_return;
    if (!keepAlive) {
      co_await closeGracefully(sock);
      co_return;
    }
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferSize) buffer.shrink_to_fit();
  }
}

bool temporaryAcceptError(const error_code& ec) {
  // Out of descriptors, memory or buffers, or a connection that died in the
  // queue: none of them is the listener's fault.
  static constexpr int kTemporary[] = {
      EMFILE,   ENFILE,      ENOBUFS,   ENOMEM, ECONNABORTED, EINTR,      EAGAIN,      EPROTO,
      ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM};
  return ec.category() == boost::system::system_category() &&
         std::find(std::begin(kTemporary), std::end(kTemporary), ec.value()) !=
             std::end(kTemporary);
}

asio::awaitable<Status> acceptConnections(ServerState& state, int64_t port) {
  auto delay = 0ms;
  for (;;) {
    tcp::socket sock(state.loops.next());
    auto [ec] = co_await state.acceptor->async_accept(sock, kNoThrow);
    if (!ec) {
      delay = 0ms;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serveConnection(std::move(sock), &state), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          log::errorf("http: connection failed: {}", err.what());
        } catch (...) {
          log::error("http: connection failed");
        }
      });
      continue;
    }
    if (!temporaryAcceptError(ec)) {
      co_return fail(fmt::format("accept tcp :{}: {}", port, lowerFirst(ec.message())));
    }
    // Retry with a growing pause rather than spin or give up.
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    log::errorf("http: accept error: {}; retrying in {}ms", lowerFirst(ec.message()),
                delay.count());
    asio::steady_timer pause(state.loops.first(), delay);
    co_await pause.async_wait(kNoThrow);
  }
}

Status openListener(tcp::acceptor& acceptor, int64_t port) {
  auto failure = [port](std::string_view step, const error_code& ec) {
    return fail(fmt::format("listen tcp :{}: {}: {}", port, step, lowerFirst(ec.message())));
  };
  const auto portNumber = static_cast<unsigned short>(port);
  error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), portNumber);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 here, or no dual-stack sockets: IPv4 alone.
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), portNumber);
    acceptor.open(tcp::v4(), ec);
    if (ec) return failure("socket", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  return {};
}

void runEventLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::errorf("http: event loop: {}", e.what());
    }
  }
}

}  // namespace

Status serve(int64_t port, Handler root) {
  if (port < 0 || port > 65535)
    return fail(fmt::format("listen tcp: address {}: invalid port", port));
  // sendfile has no MSG_NOSIGNAL: a client that leaves mid-file must give
  // EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  unsigned ioThreads = std::max(1u, std::thread::hardware_concurrency());
  auto state = std::make_shared<ServerState>(std::move(root), ioThreads);
  state->acceptor.emplace(state->loops.first());
  if (auto st = openListener(*state->acceptor, port); !st) return st;

  std::optional<Status> outcome;
  asio::co_spawn(state->loops.first(), acceptConnections(*state, port),
                 [&outcome, &loops = state->loops](std::exception_ptr e, Status st) {
                   outcome = e ? Status(fail("http: accept loop failed")) : std::move(st);
                   loops.stop();
                 });
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < state->loops.size(); ++i) {
      others.emplace_back([&loop = state->loops.at(i)] { runEventLoop(loop); });
    }
    runEventLoop(state->loops.first());
  }
  error_code ignored;
  state->acceptor->close(ignored);
  // Handlers still running keep `state` (and so the event loop's queued
  // work) alive until they finish; nothing they touch goes away under them.
  return outcome.value_or(fail("http: server stopped"));
}

}  // namespace corkboard::http
