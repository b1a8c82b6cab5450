#include "api/validate.h"

#include "db/db.h"
#include "platform/utf8.h"

namespace corkboard::api {
namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz1234567890_";
constexpr std::string_view kPasswordChars = "abcdefghijklmnopqrstuvwxyz1234567890_ !@#$%^&*(){}[]~";

// The simple lower-case form of `c`, as far as it matters here: only ASCII
// results can be in the allowed sets, and the only non-ASCII characters
// whose simple lower-case form is ASCII are U+0130 and U+212A.
char32_t lowerForTest(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x0130) return 'i';
  if (c == 0x212A) return 'k';
  return c;
}

// Every character, decoded from UTF-8 (a bad byte counts as U+FFFD, which is
// in no set) and lower-cased, must be one of `allowed`.
bool onlyFrom(std::string_view text, std::string_view allowed) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = utf8::decode(text.substr(i));
    i += len;
    char32_t c = cp == utf8::kInvalid ? utf8::kReplacement : lowerForTest(cp);
    if (c >= 0x80 || allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Status validateUsernameAndPassword(std::string_view username, std::string_view password) {
  if (username.size() < 4) return fail("username too short");
  if (username.size() > 32) return fail("username too long");
  if (!onlyFrom(username, kNameChars)) return fail("username invalid");
  if (password.size() < 4) return fail("password too short");
  if (password.size() > 64) return fail("password too long");
  if (!onlyFrom(password, kPasswordChars)) return fail("password invalid");
  if (db::GetUser(username)) return fail("user already exists");
  return {};
}

}  // namespace corkboard::api
