/*
 * A small HTTP/1.1 client over blocking loopback sockets. A Connection keeps a byte buffer that
 * fill() appends to from recv. read() takes one head off the front of that buffer and then one
 * body, framed by Content-Length, by chunked coding or by the connection closing. Extra bytes stay
 * buffered for the next read, which is what lets pipelined responses be read one at a time.
 * request() builds a request text and hands it to rawRequest, which opens a new Connection for a
 * single exchange.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstring>
#include <stdexcept>

namespace testing_support {

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

std::vector<std::string> Response::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
      out.push_back(v);
  return out;
}

bool Response::hasHeader(std::string_view name) const {
  return !headerValues(name).empty();
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    // A constructor that throws never reaches the destructor, so the socket is closed here
    // instead.
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the whole test process; the loop resends after partial writes.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(n);
  }
}

bool Connection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, and both throw; fill returns false only when recv
  // reports a close or an error.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    throw std::runtime_error("timed out waiting for the server");
  }
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Response Connection::read(bool head, std::chrono::milliseconds timeout) {
  size_t end;
  // Bytes left over from an earlier read count first, so a pipelined second head may already be
  // buffered.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(timeout)) throw std::runtime_error("connection closed before a response");
  }
  std::string head_text = buf_.substr(0, end);
  // Removes the head and its blank line, 4 bytes more than end, so buf_ starts at the body.
  buf_.erase(0, end + 4);

  Response r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  size_t sp1 = status_line.find(' ');
  size_t sp2 = status_line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK", sp1 is 8 and sp2 is 12, so substr(9, 3) gives "200". Without a reason
  // phrase sp2 is npos, the substring runs to the end, and reason stays empty.
  r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }

  // HEAD, 1xx, 204 and 304 answers carry no body, and trying to read one would block until the
  // timeout.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (r.hasHeader("Content-Length")) {
    // Only the first Content-Length value is used.
    size_t len = std::stoull(r.header("Content-Length"));
    while (buf_.size() < len) {
      if (!fill(timeout)) throw std::runtime_error("connection closed inside the body");
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(timeout)) throw std::runtime_error("connection closed inside a chunk");
      }
      // The size line is hex, and stoull stops at the first non-hex character: "1a\r\n" gives 26.
      size_t len = std::stoull(buf_.substr(0, e), nullptr, 16);
      // Waits until the size line, its CRLF, the data and the closing CRLF are all buffered:
      // "3\r\nabc\r\n" has e = 1 and needs 1+2+3+2 = 8 bytes.
      while (buf_.size() < e + 2 + len + 2) {
        if (!fill(timeout)) throw std::runtime_error("connection closed inside a chunk");
      }
      r.body += buf_.substr(e + 2, len);
      buf_.erase(0, e + 2 + len + 2);
      // The zero-size chunk ends the body. With no trailer fields, "0\r\n\r\n" has already been
      // removed whole.
      if (len == 0) break;
    }
  } else {
    // With neither kind of framing the body runs until the peer closes; a server that stalls past
    // the timeout makes fill throw.
    while (fill(timeout)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout means nothing arrived, so the connection counts as still open.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[4096];
  // MSG_PEEK leaves any data unread and buf_ untouched. Only a 0-byte result, an orderly close,
  // returns true.
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_PEEK);
  return n == 0;
}

Response rawRequest(int port, std::string_view raw, bool head) {
  Connection c(port);
  c.send(raw);
  return c.read(head);
}

Response request(int port, std::string_view method, std::string_view target,
                 const HeaderList& headers, std::string_view body) {
  std::string raw;
  raw += method;
  raw += ' ';
  raw += target;
  raw += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // POST and PUT always get a Content-Length, "Content-Length: 0" for an empty body; other methods
  // get one only when they carry a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  // Passing the HEAD flag keeps read from waiting for a body that never comes.
  return rawRequest(port, raw, method == "HEAD");
}

std::string sessionCookie(const Response& r) {
  for (const auto& v : r.headerValues("Set-Cookie")) {
    // rfind(..., 0) == 0 is a prefix test. Cutting at the first ';' drops the attributes, so
    // "session=abc; Path=/" gives "session=abc"; with no ';' the whole value is returned.
    if (v.rfind("session=", 0) == 0) return v.substr(0, v.find(';'));
  }
  return "";
}

}  // namespace testing_support
