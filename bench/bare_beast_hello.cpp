// A reference point for throughput: the smallest Beast coroutine server
// that answers "hello" on keep-alive connections, handling each request on
// the I/O thread itself (no worker pool, no router). bench/server_wrk.sh
// builds it and measures it beside corkboard's server.
//
//   g++ -std=c++23 -O2 bench/bare_beast_hello.cpp -o bare_beast_hello -pthread
//   ./bare_beast_hello PORT

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> session(tcp::socket sock) {
  boost::beast::flat_buffer buffer;
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buffer, req, token);
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "hello";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, token);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    sock.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io;
  tcp::acceptor acceptor(io, {tcp::v4(), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(io, listen(acceptor), asio::detached);
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < std::thread::hardware_concurrency(); ++i) {
    threads.emplace_back([&] { io.run(); });
  }
  io.run();
}
