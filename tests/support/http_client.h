#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (names compared ignoring case), or "" if absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port, for tests that need keep-alive,
// pipelining or byte-exact requests.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Reads one response. `head` says the request was HEAD (no body follows).
  Response read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once the peer has closed the connection (waits up to `timeout`).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// Sends `raw` on a new connection and reads one response.
Response rawRequest(int port, std::string_view raw, bool head = false);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Convenience requests with "Connection: close"; `headers` are added as given.
Response request(int port, std::string_view method, std::string_view target,
                 const HeaderList& headers = {}, std::string_view body = {});
inline Response get(int port, std::string_view target, const HeaderList& headers = {}) {
  return request(port, "GET", target, headers);
}
inline Response post(int port, std::string_view target, std::string_view contentType,
                     std::string_view body, HeaderList headers = {}) {
  if (!contentType.empty()) headers.emplace_back("Content-Type", std::string(contentType));
  return request(port, "POST", target, headers, body);
}

// "session=VALUE" from a response's Set-Cookie line, or "" if there is none.
std::string sessionCookie(const Response& r);

}  // namespace testing_support
