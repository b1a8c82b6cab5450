/*
 * Connects each handler to its route pattern, starts the HTTP server and holds the shared ways of
 * answering. RunAPI copies the session key, registers every row of routeTable into one router,
 * hands the router to serve and only comes back to end the process. The error helpers log the text
 * first, then answer it either as a JSON body or as a redirect that carries it in the query.
 */
#include "api/api.h"

#include <fmt/core.h>

#include "api/login.h"
#include "api/posts.h"
#include "api/static.h"
#include "api/stats.h"
#include "api/uploads.h"
#include "config/reader.h"
#include "platform/log.h"
#include "platform/router.h"
#include "platform/server.h"
#include "platform/url.h"

namespace corkboard::api {

std::string jwtKey;
std::mutex handlerMutex;

std::vector<Route> routeTable() {
  // One row per pattern, in the order of kRoutePatterns.
  return {
      {kRouteRegister, handleRegister},  // api/login
      {kRouteLogin, handleLogin},        // api/login
      {kRoutePosts, handlePosts},        // api/posts
      {kRouteMakePost, handleMakePost},  // api/posts
      {kRouteUploads, handleUploads},    // api/uploads
      {kRouteProfile, handleProfile},    // api/login
      {kRouteStats, handleStats},        // api/stats
      {kRouteLogout, handleLogout},      // api/login
      {kRouteStatic, handleStatic},      // api/static
  };
}

void RunAPI() {
  // Copied before any route is served, because handlers read jwtKey without taking a lock.
  jwtKey = config::appConfig.General.JwtKey;

  http::Router router;
  for (auto& route : routeTable()) {
    // Each handler is moved out of the temporary table; a pattern the router refuses ends the
    // process before anything is served.
    if (auto st = router.handle(route.pattern, std::move(route.handler)); !st) {
      log::fatal(st.error().text);
    }
  }
  auto port = config::appConfig.General.HttpPort;
  log::infof("Starting server on :{}", port);
  auto st = http::serve(port, http::Router::share(std::move(router)));
  // Both outcomes end in a fatal entry: a clean return from serve is reported as "http: server
  // stopped", a failure by its own text.
  log::fatal(st ? "http: server stopped" : st.error().text);
}

void writeJson(json::JsonWriter& w, const ErrorResponse& e) {
  w.beginObject();
  w.field("error", e.Error);
  w.endObject();
}

void respondWithError(http::ResponseWriter& w, const Error& err) {
  log::error(err.text);
  jsonResponse(w, ErrorResponse{err.text});
}

void redirectWithError(http::ResponseWriter& w, const http::Request& r, std::string_view page,
                       const Error& err) {
  log::error(err.text);
  // The text is query-escaped so that characters such as '&' or '#' in an error message cannot end
  // the e parameter early.
  http::redirect(w, r, fmt::format("{}?e={}", page, url::queryEscape(err.text)), 302);
}

}  // namespace corkboard::api
