#include "db/admin.h"

#include <chrono>

#include <fmt/core.h>

#include "db/db.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace corkboard::db {

void createAdminAccount() {
  // Any failure to find the account, not only a missing row, means another
  // try; if the account does exist, the insert below fails on the unique name.
  if (GetUser("admin")) return;

  auto admin = MakeUser("admin", kAdminPasswordMarker);
  if (!admin) log::fatal(admin.error().text);

  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  Post seed;
  seed.Author = admin->ID;
  seed.Content = "meow meow";
  seed.Image = "flag.png";
  seed.Timestamp = now;
  seed.IsPrivate = true;
  auto post = MakePost(seed);
  if (!post) log::fatal(post.error().text);

  auto image = fs::readFile("flag.png");
  if (!image) log::fatal(image.error().text);

  std::string dir = fmt::format("./uploads/{}/{}", admin->Username, post->ID);
  if (auto st = fs::mkdirAll(dir, 0755); !st) log::fatal(st.error().text);
  if (auto st = fs::writeFile(fmt::format("{}/{}", dir, post->Image), *image, 0755); !st) {
    log::fatal(st.error().text);
  }
  if (auto st = fs::removeFile("flag.png"); !st) log::fatal(st.error().text);
}

}  // namespace corkboard::db
