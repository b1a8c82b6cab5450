/*
 * Answers the stats request by checking the caller's sign-in, reading every user and every post,
 * and splitting the posts into public and private. It writes the three counters as one JSON
 * object.
 */
#include "api/stats.h"

#include <mutex>

#include "api/api.h"
#include "api/auth.h"
#include "db/db.h"

namespace corkboard::api {

void writeJson(json::JsonWriter& w, const SiteStats& s) {
  w.beginObject();
  w.field("user_count", s.UserCount);
  w.field("public_posts", s.PublicPosts);
  w.field("private_posts", s.PrivatePosts);
  w.endObject();
}

void handleStats(http::ResponseWriter& w, http::Request& r) {
  // Held for the whole handler, so the sign-in check, both reads and the count run without any
  // other handler that takes this lock.
  std::lock_guard lock(handlerMutex);
  auto user = checkAuth(r);
  if (!user) return respondWithError(w, user.error());
  auto posts = db::GetAllPosts();
  if (!posts) return respondWithError(w, posts.error());
  auto users = db::GetUsers();
  if (!users) return respondWithError(w, users.error());

  SiteStats stats;
  stats.UserCount = static_cast<int64_t>(users->size());
  // Every post counts, also one whose author no longer exists.
  for (const auto& p : *posts) ++(p.IsPrivate ? stats.PrivatePosts : stats.PublicPosts);
  jsonResponse(w, stats);
}

}  // namespace corkboard::api
