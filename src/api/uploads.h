#pragma once

#include "platform/file_server.h"
#include "platform/http.h"

namespace corkboard::api {

// The images of the upload tree, served below "/uploads/".
extern const http::FileServer uploadsServer;

// GET /uploads/{owner}/{post_id}/{filename}/: a post's image, to any
// signed-in member for a public post and only to its author for a private one.
void handleUploads(http::ResponseWriter& w, http::Request& r);

}  // namespace corkboard::api
