#pragma once

#include <filesystem>
#include <string>

#include "support/http_client.h"

// Steps that many integration tests take against a running board.
namespace testing_support {

// Registers `name` with a valid password through the form endpoint and
// returns the session cookie ("session=..."); throws if registration fails.
std::string registerMember(int port, const std::string& name);

// {"Cookie", cookie}, or no header for an empty cookie.
HeaderList cookieHeader(const std::string& cookie);

// A HEAD request on its own connection, read until the server closes it, so
// that any byte sent after the head shows up in the response's body.
Response headToTheEnd(int port, const std::string& target, const HeaderList& headers = {});
inline Response headToTheEnd(int port, const std::string& target, const std::string& cookie) {
  return headToTheEnd(port, target, cookieHeader(cookie));
}

// IMF-fixdate of a file's modification time, formatted independently of the
// server's own helper.
std::string lastModifiedOf(const std::filesystem::path& p);

}  // namespace testing_support
