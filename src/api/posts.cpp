#include "api/posts.h"

#include <mutex>

#include "api/api.h"
#include "api/auth.h"
#include "api/post_data.h"
#include "db/db.h"

namespace corkboard::api {

void handlePosts(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(handlerMutex);
  auto user = checkAuth(r);
  if (!user) return respondWithError(w, user.error());
  auto posts = db::GetPostsByUser(*user);
  if (!posts) return respondWithError(w, posts.error());
  auto users = db::GetUsers();
  if (!users) return respondWithError(w, users.error());

  std::vector<PostData> visible;
  visible.reserve(posts->size());
  for (const auto& p : *posts) {
    auto author = users->find(p.Author);
    // A post whose author row is gone is left out without a word.
    if (author == users->end()) continue;
    visible.push_back(makePostData(p, author->second.Username));
  }
  jsonResponse(w, visible);
}

}  // namespace corkboard::api
