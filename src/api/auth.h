#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/error.h"
#include "platform/http.h"

// Session tokens and the "session" cookie. The server keeps no session table:
// a request is signed in when its cookie holds an HS256 token that verifies
// under jwtKey (api/api.h) and names a user that still exists.
namespace corkboard::api {

// A token whose claims are {"sub":"<id>","username":"<name>"}, with no expiry.
Result<std::string> signJwt(const db::User& user);

// The user the token names, freshly read from storage; every error text is
// meant for the client as it is.
Result<db::User> verifyJwt(std::string_view token);

// Adds "session=TOKEN; Path=/; Expires=<now + 24 h>; HttpOnly; SameSite=Strict"
// to the response headers (an empty token signs the browser out). Call before
// the status is written.
void setAuthCookie(http::ResponseWriter& w, std::string_view token);

// The signed-in user of the request, judged by its first "session" cookie
// with a well-formed value; "not logged in" when there is none.
Result<db::User> checkAuth(const http::Request& r);

}  // namespace corkboard::api
