#pragma once

#include <string>

#include "platform/http.h"
#include "platform/json_writer.h"

namespace corkboard::api {

// The input of registration and sign-in, from a form or a JSON body.
struct LoginRequest {
  std::string Username;  // "username"
  std::string Password;  // "password"
};

// The answer of GET /api/me.
struct ProfileResponse {
  std::string Username;  // "username"
};
void writeJson(json::JsonWriter& w, const ProfileResponse& p);

// POST /api/register: creates an account and signs it in.
void handleRegister(http::ResponseWriter& w, http::Request& r);
// POST /api/login: signs an existing account in.
void handleLogin(http::ResponseWriter& w, http::Request& r);
// POST /api/logout: replaces the browser's session cookie with an empty one.
void handleLogout(http::ResponseWriter& w, http::Request& r);
// GET /api/me: the signed-in member's name.
void handleProfile(http::ResponseWriter& w, http::Request& r);

}  // namespace corkboard::api
