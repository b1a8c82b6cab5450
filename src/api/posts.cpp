#include "api/posts.h"

#include <chrono>
#include <mutex>

#include "api/api.h"
#include "api/auth.h"
#include "api/image_intake.h"
#include "api/post_data.h"
#include "db/db.h"
#include "platform/fs.h"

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

void handleMakePost(http::ResponseWriter& w, http::Request& r) {
  auto user = checkAuth(r);
  if (!user) return respondWithError(w, user.error());
  auto post = decodePostBody(r.body);
  if (!post) return respondWithError(w, post.error());
  if (post->Content.empty()) return respondWithError(w, Error{"post body is required"});
  if (post->Image.empty()) return respondWithError(w, Error{"an image is required"});

  // The image is obtained, and for a URL fetched in full, into a staging
  // file before anything is stored: a refused image, a failed fetch or a
  // full disk then leaves no row behind.
  auto image = receiveImage(post->Image);
  if (!image) return respondWithError(w, image.error());

  db::Post row;
  row.Author = user->ID;
  row.Content = std::move(post->Content);
  row.Image = image->fileName;
  row.IsPrivate = post->IsPrivate;
  row.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto stored = db::MakePost(row);
  if (!stored) return respondWithError(w, stored.error());

  std::string dir = postDirectory(user->Username, stored->ID);
  if (auto st = fs::mkdirAll(dir, 0755); !st) return respondWithError(w, st.error());
  // The rename puts the whole image in place at once: a reader sees no file
  // or the complete one.
  if (auto st = image->file.moveTo(dir + "/" + image->fileName); !st) {
    return respondWithError(w, st.error());
  }
  jsonResponse(w, makePostData(*stored, user->Username));
}

}  // namespace corkboard::api
