#include "api/uploads.h"

#include <algorithm>

#include "api/api.h"
#include "api/auth.h"
#include "db/db.h"
#include "platform/strconv.h"

namespace corkboard::api {

const http::FileServer uploadsServer{"./uploads", "/uploads/"};

namespace {

void notFound(http::ResponseWriter& w) {
  http::error(w, "404 page not found", 404);
}

// The route is a subtree, so it also matches longer paths; the image is
// exactly "/uploads/<owner>/<post_id>/<filename>/" in its escaped form.
bool endsAfterFileName(const http::Request& r) {
  return r.rawPath.back() == '/' && std::count(r.rawPath.begin(), r.rawPath.end(), '/') == 5;
}

}  // namespace

void handleUploads(http::ResponseWriter& w, http::Request& r) {
  auto user = checkAuth(r);
  if (!user) return http::redirect(w, r, "/login", 302);

  std::string owner(r.pathValue("owner"));
  std::string postId(r.pathValue("post_id"));
  std::string fileName(r.pathValue("filename"));
  auto id = parseInt64(postId);
  if (!id) return respondWithError(w, id.error());
  auto author = db::GetUser(owner);
  if (!author) return respondWithError(w, author.error());
  auto post = db::GetPostByID(*id);
  if (!post) return respondWithError(w, post.error());
  // Ids, never names, decide who may see a private image.
  if (post->IsPrivate && user->ID != post->Author) {
    return respondWithError(w, Error{"file not owned by you"});
  }
  // After these checks the file served lies in the requested post's own
  // directory under its author's name, and each of the three parts is a
  // single path element.
  if (author->ID != post->Author || fileName.find('/') != std::string::npos || fileName == "." ||
      fileName == ".." || !endsAfterFileName(r)) {
    return notFound(w);
  }
  r.path = "/uploads/" + owner + "/" + postId + "/" + fileName;
  uploadsServer.serve(w, r);
}

}  // namespace corkboard::api
