#include "api/auth.h"

#include <ctime>
#include <optional>

#include <fmt/core.h>

#include "api/api.h"
#include "platform/http_date.h"
#include "platform/json_writer.h"
#include "platform/jwt.h"

namespace corkboard::api {
namespace {

constexpr std::string_view kCookieName = "session";
constexpr std::time_t kCookieLifetime = 24 * 60 * 60;

// cookie-octet of RFC 6265: visible ASCII except DQUOTE, comma, semicolon
// and backslash.
bool isCookieOctet(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x21 && b <= 0x7e && b != '"' && b != ',' && b != ';' && b != '\\';
}

bool isCookieValue(std::string_view v) {
  for (char c : v) {
    if (!isCookieOctet(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == s.npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// The value of the first "session" pair on one Cookie line whose value is
// well formed, without its surrounding double quotes.
std::optional<std::string_view> sessionValue(std::string_view line) {
  while (!line.empty()) {
    const size_t semicolon = line.find(';');
    const std::string_view pair = trim(line.substr(0, semicolon));
    line = semicolon == line.npos ? std::string_view{} : line.substr(semicolon + 1);

    const size_t eq = pair.find('=');
    if (trim(pair.substr(0, eq)) != kCookieName) continue;
    std::string_view value = eq == pair.npos ? std::string_view{} : pair.substr(eq + 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (isCookieValue(value)) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> signJwt(const db::User& user) {
  // Members in key order, compact: the exact bytes every token has carried.
  std::string claims = fmt::format(R"({{"sub":"{}","username":)", user.ID);
  json::appendQuoted(claims, user.Username);
  claims += '}';
  return jwt::signHs256(R"({"alg":"HS256","typ":"JWT"})", claims, jwtKey);
}

Result<db::User> verifyJwt(std::string_view token) {
  Result<int64_t> id = jwt::verifyHs256(token, jwtKey, std::time(nullptr));
  if (!id) return fail(id.error());
  return db::GetUserWithID(*id);
}

void setAuthCookie(http::ResponseWriter& w, std::string_view token) {
  // Tokens are plain cookie-octets already; anything else is dropped so a
  // stray byte can never break the header line.
  std::string value;
  for (char c : token) {
    if (isCookieOctet(c)) value.push_back(c);
  }
  const std::time_t expires = std::time(nullptr) + kCookieLifetime;
  w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Strict",
                                           kCookieName, value, httpDate(expires)));
}

Result<db::User> checkAuth(const http::Request& r) {
  for (std::string_view line : r.headers.values("Cookie")) {
    if (std::optional<std::string_view> token = sessionValue(line)) return verifyJwt(*token);
  }
  return fail("not logged in");
}

}  // namespace corkboard::api
