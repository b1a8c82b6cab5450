#pragma once

// The HTTP interface's spine: the route table, the server start, and the
// three ways handlers answer (a JSON body, a JSON error body, a redirect
// that carries an error to the sign-in page).

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json_writer.h"

namespace corkboard::api {

// The HMAC key of the session tokens: set once by RunAPI from the
// configuration before serving starts, read-only afterwards.
extern std::string jwtKey;

// The one process-wide lock, not re-entrant. handleRegister and handleLogin
// hold it from the moment their input has been read, handlePosts and
// handleStats from their start, each until its answer is written; no other
// handler takes it.
extern std::mutex handlerMutex;

// The route patterns, in registration order.
inline constexpr std::string_view kRouteRegister = "POST /api/register";
inline constexpr std::string_view kRouteLogin = "POST /api/login";
inline constexpr std::string_view kRoutePosts = "GET /api/posts";
inline constexpr std::string_view kRouteMakePost = "POST /api/post";
inline constexpr std::string_view kRouteUploads = "GET /uploads/{owner}/{post_id}/{filename}/";
inline constexpr std::string_view kRouteProfile = "GET /api/me";
inline constexpr std::string_view kRouteStats = "GET /api/stats";
inline constexpr std::string_view kRouteLogout = "POST /api/logout";
inline constexpr std::string_view kRouteStatic = "GET /";

inline constexpr std::array<std::string_view, 9> kRoutePatterns = {
    kRouteRegister, kRouteLogin, kRoutePosts,  kRouteMakePost, kRouteUploads,
    kRouteProfile,  kRouteStats, kRouteLogout, kRouteStatic};

struct Route {
  std::string_view pattern;
  http::Handler handler;
};

// The routes RunAPI serves: the patterns above with their handlers.
std::vector<Route> routeTable();

// Copies the configured key, registers the routes and serves HTTP on the
// configured port until the listener fails; then logs a fatal entry.
[[noreturn]] void RunAPI();

// The one JSON error body: {"error":"..."}.
struct ErrorResponse {
  std::string Error;  // "error"
};
void writeJson(json::JsonWriter& w, const ErrorResponse& e);

// Answers `value` as compact JSON plus a newline, Content-Type
// "application/json". The status is left alone, so it goes out as 200.
// Records are written by their writeJson (see platform/json_writer.h).
template <class T>
void jsonResponse(http::ResponseWriter& w, const T& value) {
  std::string body = json::encode(value);
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.write(body);
}

// Logs the error's text at level error, then answers it as an ErrorResponse
// (status 200: clients tell errors by the "error" member).
void respondWithError(http::ResponseWriter& w, const Error& err);

// Logs the error's text at level error, then answers 302 Found to
// page + "?e=" + the text in query-component escaping.
void redirectWithError(http::ResponseWriter& w, const http::Request& r, std::string_view page,
                       const Error& err);

}  // namespace corkboard::api
