#include "api/static.h"

#include "api/auth.h"
#include "platform/url.h"

namespace corkboard::api {

const http::FileServer templatesServer{"./templates"};

std::string pagePath(std::string_view path) {
  // Cleaning matters for dots and slashes that arrived escaped (%2E, %2F):
  // the gate below must judge the same path that is served.
  std::string p;
  if (!path.empty()) {
    p = url::cleanPath(path);
    if (path.back() == '/' && p != "/") p.push_back('/');
  }
  if (p.empty() || p == "/") p = "/home";
  if (p.back() == '/') p.pop_back();
  if (!p.starts_with("/static/") && !p.ends_with(".html")) p += ".html";
  return p;
}

void handleStatic(http::ResponseWriter& w, http::Request& r) {
  r.path = pagePath(r.path);
  bool signedIn = checkAuth(r).has_value();
  if (!signedIn && r.path != "/login.html" && !r.path.starts_with("/static/")) {
    return http::redirect(w, r, "/login", 302);
  }
  if (signedIn && r.path == "/login.html") return http::redirect(w, r, "/", 302);
  templatesServer.serve(w, r);
}

}  // namespace corkboard::api
