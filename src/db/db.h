#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

// Storage: users and posts in ./data/app.db. Every function hands the engine's
// error text back unchanged; callers pass some of them on to clients.
namespace corkboard::db {

struct User {
  int64_t ID = 0;
  std::string Username;  // column "name"
  std::string Password;  // encoded password hash (or the admin marker)
};

struct Post {
  int64_t ID = 0;
  int64_t Author = 0;  // the author's user id
  std::string Content;
  std::string Image;      // file name inside the post's upload directory
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  bool IsPrivate = false;
};

// Makes ./data, opens the pool, creates both tables and seeds the
// administrator account. Ends the process with a fatal entry on failure.
void InitDB();

Result<User> GetUser(std::string_view name);
Result<User> MakeUser(std::string_view name, std::string_view password);
Result<User> GetUserWithID(int64_t id);
Result<std::unordered_map<int64_t, User>> GetUsers();
Result<std::vector<Post>> GetPostsByUser(const User& user);
Result<std::vector<Post>> GetAllPosts();
Result<Post> GetPostByID(int64_t id);
Result<Post> MakePost(const Post& post);

}  // namespace corkboard::db
