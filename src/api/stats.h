#pragma once

#include <cstdint>

#include "platform/http.h"
#include "platform/json_writer.h"

namespace corkboard::api {

struct SiteStats {
  int64_t UserCount = 0;     // "user_count"
  int64_t PublicPosts = 0;   // "public_posts"
  int64_t PrivatePosts = 0;  // "private_posts"
};

void writeJson(json::JsonWriter& w, const SiteStats& s);

// GET /api/stats: the three site counters; any signed-in member may ask.
void handleStats(http::ResponseWriter& w, http::Request& r);

}  // namespace corkboard::api
