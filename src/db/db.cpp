#include "db/db.h"

#include "platform/log.h"

namespace corkboard::db {

// Placeholder until the storage layer lands: start-up stops here honestly.
void InitDB() { log::fatal("storage is not built yet"); }

Result<User> GetUser(std::string_view) { return fail("storage is not built yet"); }
Result<User> MakeUser(std::string_view, std::string_view) {
  return fail("storage is not built yet");
}
Result<User> GetUserWithID(int64_t) { return fail("storage is not built yet"); }
Result<std::unordered_map<int64_t, User>> GetUsers() { return fail("storage is not built yet"); }
Result<std::vector<Post>> GetPostsByUser(const User&) { return fail("storage is not built yet"); }
Result<std::vector<Post>> GetAllPosts() { return fail("storage is not built yet"); }
Result<Post> GetPostByID(int64_t) { return fail("storage is not built yet"); }
Result<Post> MakePost(const Post&) { return fail("storage is not built yet"); }

}  // namespace corkboard::db
