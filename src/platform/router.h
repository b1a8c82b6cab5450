#pragma once

// Picks one handler per request from method-and-path patterns such as
// "GET /api/posts" or "GET /uploads/{owner}/{post_id}/{filename}/".
//
// A pattern is an optional method and a blank, then a path starting with
// "/". Path segments are literals, "{name}" (exactly one non-empty segment)
// or, last only, "{name...}" (the rest of the path). A path ending in "/"
// matches itself and everything below it. Requests are matched on their
// escaped path split at literal "/", each segment unescaped before it is
// compared, so "%2F" stays inside its segment.
//
// When several patterns match, the most specific wins: at each segment a
// literal before a named segment before the rest-of-path; a pattern with the
// request's method before one without a method; a GET pattern also serves
// HEAD. Before any handler runs, a path holding ".", ".." or "//" is
// redirected (301) to its cleaned form, and a path that matches a pattern only
// with "/" appended is redirected to that; the query is kept in both. A path
// that some pattern matches under another method gets 405 with an Allow
// header; no match at all gets 404.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace corkboard::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `pattern`. Fails on a malformed pattern or one
  // that has the same method and shape as an earlier one.
  Status handle(std::string_view pattern, Handler handler);

  // Routes one request; sets r.pathValues for the chosen handler.
  void serve(ResponseWriter& w, Request& r) const;

  // The router as a handler for the server; registration is over by then.
  static Handler share(Router router);

 private:
  struct Node;
  struct Route;
  struct Match;

  Match match(std::string_view method, std::string_view path) const;
  std::vector<std::string> allowedMethods(std::string_view path) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> roots_;  // by method; "" = any
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace corkboard::http
