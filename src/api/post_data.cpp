/*
 * Builds the outgoing form of a post from its stored row and author name, and writes it as one
 * flat JSON object whose timestamp is decimal text.
 */
#include "api/post_data.h"

namespace corkboard::api {

PostData makePostData(const db::Post& post, const std::string& author) {
  return PostData{post, author, std::to_string(post.Timestamp)};
}

void writeJson(json::JsonWriter& w, const PostData& p) {
  w.beginObject();
  w.field("id", p.post.ID);
  w.field("content", p.post.Content);
  w.field("image", p.post.Image);
  w.field("is_private", p.post.IsPrivate);
  w.field("author", p.Username);
  w.field("timestamp", p.CreatedAt);
  w.endObject();
}

}  // namespace corkboard::api
