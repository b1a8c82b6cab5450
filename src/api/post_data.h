#pragma once

#include <string>

#include "db/db.h"
#include "platform/json_writer.h"

namespace corkboard::api {

// A post as it leaves the server: the stored row's public members, then the
// author's name and the time stamp as decimal text, in one flat object.
struct PostData {
  db::Post post;
  std::string Username;   // "author"
  std::string CreatedAt;  // "timestamp"
};

PostData makePostData(const db::Post& post, const std::string& author);

void writeJson(json::JsonWriter& w, const PostData& p);

}  // namespace corkboard::api
