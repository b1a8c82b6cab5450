#include "api/login.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "api/api.h"
#include "api/auth.h"
#include "api/password.h"
#include "api/validate.h"
#include "db/db.h"
#include "platform/ascii.h"
#include "platform/form.h"
#include "platform/json_decode.h"
#include "platform/log.h"

namespace corkboard::api {
namespace {

constexpr std::string_view kLoginPage = "/login";

// Reads the name and password from a form or a JSON body, chosen by the
// whole Content-Type value (no parameters stripped, so "application/json;
// charset=utf-8" is neither and reads nothing). On bad input it logs the
// warning "<what> error: ..." and returns nothing.
std::optional<LoginRequest> readLoginRequest(const http::Request& r, std::string_view what) {
  LoginRequest req;
  std::string_view type = r.headers.get("Content-Type").value_or("");
  if (ascii::equalsIgnoringCase(type, "application/x-www-form-urlencoded")) {
    auto values = form::parseForm(r.body, r.rawQuery);
    if (!values) {
      log::warningf("{} error: {}", what, values.error().text);
      return std::nullopt;
    }
    req.Username = values->first("username").value_or("");
    req.Password = values->first("password").value_or("");
    if (req.Username.empty() && req.Password.empty()) {
      log::warningf("{} error: empty form", what);
      return std::nullopt;
    }
  } else if (ascii::equalsIgnoringCase(type, "application/json")) {
    auto st = json::decodeObject(r.body, "api.LoginRequest",
                                 {{"username", &req.Username}, {"password", &req.Password}});
    if (!st) {
      log::warningf("{} error: {}", what, st.error().text);
      return std::nullopt;
    }
  }
  return req;
}

// Success of registration and sign-in: the cookie, then off to the board.
void signIn(http::ResponseWriter& w, const http::Request& r, const std::string& token) {
  setAuthCookie(w, token);
  http::redirect(w, r, "/", 302);
}

}  // namespace

void writeJson(json::JsonWriter& w, const ProfileResponse& p) {
  w.beginObject();
  w.field("username", p.Username);
  w.endObject();
}

void handleRegister(http::ResponseWriter& w, http::Request& r) {
  auto input = readLoginRequest(r, "register");
  if (!input) return redirectWithError(w, r, kLoginPage, Error{"invalid request"});

  // Held across the existence check and the insert, so of two concurrent
  // registrations of one name the second sees the first's row.
  std::lock_guard lock(handlerMutex);
  if (auto st = validateUsernameAndPassword(input->Username, input->Password); !st) {
    return redirectWithError(w, r, kLoginPage, st.error());
  }
  auto hash = hashPassword(input->Password, passwordParams);
  if (!hash) return redirectWithError(w, r, kLoginPage, hash.error());
  auto user = db::MakeUser(input->Username, *hash);
  if (!user) return redirectWithError(w, r, kLoginPage, user.error());
  auto token = signJwt(*user);
  if (!token) return redirectWithError(w, r, kLoginPage, token.error());
  log::infof("Registered user {}: {}", user->ID, user->Username);
  signIn(w, r, *token);
}

void handleLogin(http::ResponseWriter& w, http::Request& r) {
  auto input = readLoginRequest(r, "login");
  if (!input) return redirectWithError(w, r, kLoginPage, Error{"invalid request"});

  std::lock_guard lock(handlerMutex);
  // One message for an unknown name and a wrong password, so the answer
  // does not tell which of the two was wrong.
  const Error wrong{"incorrect username or password"};
  auto user = db::GetUser(input->Username);
  if (!user) return redirectWithError(w, r, kLoginPage, wrong);
  auto match = verifyPassword(input->Password, user->Password);
  if (!match || !*match) return redirectWithError(w, r, kLoginPage, wrong);
  auto token = signJwt(*user);
  if (!token) return redirectWithError(w, r, kLoginPage, token.error());
  log::infof("Logged in user {}: {}", user->ID, user->Username);
  signIn(w, r, *token);
}

void handleLogout(http::ResponseWriter& w, http::Request& r) {
  auto user = checkAuth(r);
  if (!user) return redirectWithError(w, r, kLoginPage, user.error());
  // The token itself stays valid; only the browser's copy is replaced.
  setAuthCookie(w, "");
  http::redirect(w, r, "/", 302);
}

void handleProfile(http::ResponseWriter& w, http::Request& r) {
  auto user = checkAuth(r);
  if (!user) return respondWithError(w, user.error());
  jsonResponse(w, ProfileResponse{user->Username});
}

}  // namespace corkboard::api
