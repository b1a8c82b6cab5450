#pragma once

#include "platform/http.h"

namespace corkboard::api {

// GET /api/posts: every post the signed-in member may see, ascending id.
void handlePosts(http::ResponseWriter& w, http::Request& r);

// POST /api/post: creates a post with an inline or fetched image.
void handleMakePost(http::ResponseWriter& w, http::Request& r);

}  // namespace corkboard::api
