/*
 * Helpers that act on a running board over HTTP: registering a member to get a session cookie,
 * turning a cookie into a Cookie header, sending a HEAD that reads until the server closes, and
 * formatting a file's modification time to compare with Last-Modified. registerMember goes through
 * the client's post and sessionCookie. headToTheEnd opens its own Connection and parses the raw
 * bytes itself, because Connection::read stops at the head of a HEAD answer and would hide any
 * bytes that follow it.
 */
#include "support/board.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <regex>
#include <stdexcept>

namespace testing_support {

std::string registerMember(int port, const std::string& name) {
  auto r = post(port, "/api/register", "application/x-www-form-urlencoded",
                "username=" + name + "&password=correct+horse+1");
  std::string cookie = sessionCookie(r);
  // Success needs a 302 to "/" and a cookie longer than the 8 characters of "session=", so a
  // cookie with an empty value also counts as a failure.
  if (r.status != 302 || r.header("Location") != "/" || cookie.size() <= 8) {
    throw std::runtime_error("registering " + name + " failed: " + std::to_string(r.status) + " " +
                             r.header("Location"));
  }
  return cookie;
}

HeaderList cookieHeader(const std::string& cookie) {
  if (cookie.empty()) return {};
  return {{"Cookie", cookie}};
}

Response headToTheEnd(int port, const std::string& target, const HeaderList& headers) {
  Connection c(port);
  // A 10-second receive timeout makes the recv loop end even if the server never closes, although
  // "Connection: close" asks it to.
  timeval tv{10, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw = "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  c.send(raw + "\r\n");
  std::string all;
  char buf[4096];
  // Reads until recv returns 0 on an orderly close, or -1 on error or timeout.
  for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) all.append(buf, n);

  Response r;
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no complete head: " + all);
  // Every byte after the blank line lands in body, so a HEAD answer that leaks content shows up
  // there.
  r.body = all.substr(end + 4);
  const std::string head = all.substr(0, end);
  const std::regex statusLine(R"(HTTP/1\.1 (\d{3}) [^\r]*)");
  std::smatch m;
  if (!std::regex_search(head, m, statusLine)) throw std::runtime_error("bad head: " + head);
  r.status = std::stoi(m[1]);
  // Each field must follow a CRLF, so the status line, which starts the head with none before it,
  // is never taken as a field.
  const std::regex field(R"(\r\n([^:\r\n]+): ?([^\r\n]*))");
  for (std::sregex_iterator it(head.begin(), head.end(), field), e; it != e; ++it) {
    r.headers.emplace_back((*it)[1], (*it)[2]);
  }
  return r;
}

std::string lastModifiedOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace testing_support
