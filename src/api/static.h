#pragma once

#include "platform/file_server.h"
#include "platform/http.h"

namespace corkboard::api {

// The pages and their assets in ./templates.
extern const http::FileServer templatesServer;

// GET / (every path no other route takes): pages for signed-in members, the
// sign-in page for everyone else, assets under /static/ for all.
void handleStatic(http::ResponseWriter& w, http::Request& r);

// The page-file path for a request path: cleaned, "/home" for the root, one
// trailing "/" dropped, ".html" added except under "/static/".
std::string pagePath(std::string_view path);

}  // namespace corkboard::api
