/*
 * Builds and reads the plain-text parts of HTTP/1.x messages: splitting a request target into raw
 * path and query, naming status codes, and writing an answer's status line and header block.
 * responseHead passes the handler's fields through validFieldName and serverOwned, writes each
 * with appendField, then adds Date, Content-Length and Connection itself from HeadFacts and the
 * writer's body size. handlerClosesConnection reads the handler's Connection values, which
 * responseHead never copies.
 */
#include "platform/http_wire.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <strings.h>

namespace corkboard::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so "Date" never matches a longer name that begins with it.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  // An empty name, or one holding a space, colon, CR or LF, is refused, so no name can end its
  // field early.
  return !name.empty() && std::all_of(name.begin(), name.end(), tokenChar);
}

std::optional<uint64_t> parseLength(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no sign or blanks, so "+5", " 5", "5x", "" and anything past uint64 all give
  // nothing rather than a partial number.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  // Only the value is scrubbed, since names reaching here are already checked or fixed; "a\r\nb"
  // is written as "a  b".
  size_t start = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
}

// Fields the server writes itself from what it knows about the exchange.
bool serverOwned(std::string_view name) {
  return sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
         sameName(name, "Connection");
}

}  // namespace

Result<TargetParts> splitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: a scheme, "://", an authority, then the path.
    size_t sep = target.find("://");
    // A target without "://", or starting with it, fails; "*" and "host:443" both end here.
    if (sep == std::string_view::npos || sep == 0) return fail("malformed request target");
    target.remove_prefix(sep + 3);
    size_t pathStart = target.find_first_of("/?");
    if (pathStart == std::string_view::npos) return TargetParts{"/", ""};
    target.remove_prefix(pathStart);
    if (target.starts_with('?')) return TargetParts{"/", std::string(target.substr(1))};
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) return TargetParts{std::string(target), ""};
  return TargetParts{std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, text] : kReasons) {
    if (code == status) return std::string(text);
  }
  // E.g. 418 gives "status code 418".
  return fmt::format("status code {}", status);
}

std::string responseHead(const ResponseWriter& w, const HeadFacts& facts) {
  const int status = w.status();
  const bool withBody = bodyAllowed(status);
  std::string out;
  out.reserve(256);
  out += facts.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  fmt::format_to(std::back_inserter(out), "{} {}\r\n", status, reasonPhrase(status));

  bool hasDate = false;
  for (const auto& [name, value] : w.header().fields()) {
    // Server-owned names are dropped so the framing comes only from what this function writes
    // below.
    if (!validFieldName(name) || serverOwned(name)) continue;
    // A 304 describes a body it does not carry; its type would only mislead.
    if (status == 304 && sameName(name, "Content-Type")) continue;
    // A handler's own Date is kept and suppresses the generated one.
    hasDate = hasDate || sameName(name, "Date");
    appendField(out, name, value);
  }
  if (!hasDate) appendField(out, "Date", facts.date);

  // Where the status forbids a body, no Content-Length is sent at all.
  if (withBody) {
    std::optional<uint64_t> length = w.bodySize();
    if (facts.headRequest) {
      // The body is not sent, so a handler's own figure (a file's size) is
      // the one that describes the GET answer.
      auto declared = w.header().get("Content-Length");
      std::optional<uint64_t> given = declared ? parseLength(*declared) : std::nullopt;
      // E.g. a declared "1234" wins; with none declared and a body size of 0 the field is left
      // out; an unparsable "abc" with a body size of 5 gives 5.
      if (given) {
        length = given;
      } else if (w.bodySize() == 0) {
        length.reset();  // nothing known about the body
      }
    }
    if (length) appendField(out, "Content-Length", fmt::format("{}", *length));
  }

  if (!facts.keepAlive) {
    appendField(out, "Connection", "close");
  } else if (!facts.http11) {
    appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

bool handlerClosesConnection(const ResponseWriter& w) {
  for (auto value : w.header().values("Connection")) {
    // A comma-separated list of options; "close" among them ends it.
    size_t pos = 0;
    // The <= bound visits the item after the last comma; pos then passes the end and the loop
    // stops. E.g. "keep-alive, Close" yields "keep-alive" then "Close", which matches.
    while (pos <= value.size()) {
      size_t end = std::min(value.find(',', pos), value.size());
      std::string_view item = value.substr(pos, end - pos);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (sameName(item, "close")) return true;
      pos = end + 1;
    }
  }
  return false;
}

}  // namespace corkboard::http
