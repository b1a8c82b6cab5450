// Storage against a real SQLite file in a scratch working directory.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/admin.h"
#include "db/db.h"
#include "support/scratch.h"

namespace {

using namespace corkboard::db;
using testing_support::ScratchDir;

// Each test runs in a fresh working directory with a fresh database. The
// first start seeds the administrator (id 1) and its private post (id 1).
class Storage : public ::testing::Test {
 protected:
  // getcwd returns its buffer on success, so the comparison checks that it did not fail. The
  // directory change comes before InitDB so that relative paths such as data/app.db resolve inside
  // the scratch directory.
  void SetUp() override {
    ASSERT_EQ(::getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    dir_.write("flag.png", testing_support::tinyPng());
    InitDB();
  }
  // Restores the working directory that SetUp recorded, so later tests start from it.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_), 0); }

  // Runs SQL on a connection of the test's own, as an operator would.
  void sql(const std::string& text) {
    // Each call opens its own connection and closes it before asserting, so a failed statement
    // cannot leave the handle open. The error text is copied before sqlite3_free releases it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data/app.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  // Builds an unsaved Post with a fixed image name and, unless given, timestamp 1000.
  static Post post(int64_t author, std::string content, bool priv, int64_t ts = 1000) {
    Post p;
    p.Author = author;
    p.Content = std::move(content);
    p.Image = "cat.png";
    p.Timestamp = ts;
    p.IsPrivate = priv;
    return p;
  }

  ScratchDir dir_;
  // getcwd fails on a path longer than this buffer, and SetUp's assertion then stops the test.
  char old_cwd_[4096];
};

TEST_F(Storage, FirstStartMakesDataDirectoryAndTables) {
  // The expected mode is 0755 minus the process umask. umask can only be read by setting it, so
  // the lambda sets 0 and at once puts the old value back.
  struct stat st {};
  ASSERT_EQ(::stat("data", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("data/app.db", &db), SQLITE_OK);
  std::vector<std::string> tables;
  // The callback appends the first column of each row. sqlite_sequence exists only because a table
  // was declared AUTOINCREMENT.
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;",
      [](void* out, int, char** v, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
        return 0;
      },
      &tables, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(tables, (std::vector<std::string>{"posts", "sqlite_sequence", "users"}));
}

TEST_F(Storage, IdsStartAtOneAndAreNeverReused) {
  // The seeded administrator stores the marker constant in Password, not a hash.
  auto admin = GetUser("admin");
  ASSERT_TRUE(admin) << admin.error().text;
  EXPECT_EQ(admin->ID, 1);
  EXPECT_EQ(admin->Password, kAdminPasswordMarker);

  auto alice = MakeUser("alice", "hash");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->ID, 2);
  // Deleting id 2 and inserting again yields 3, not 2, which is what the AUTOINCREMENT high-water
  // mark in sqlite_sequence provides.
  sql("DELETE FROM users WHERE id = 2;");
  auto bob = MakeUser("bob", "hash");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->ID, 3) << "a deleted id must not be handed out again";

  auto p = MakePost(post(bob->ID, "hi", false));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, 2);  // the seed post is 1
  sql("DELETE FROM posts WHERE id = 2;");
  auto q = MakePost(post(bob->ID, "again", false));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ID, 3);
}

TEST_F(Storage, NamesCompareByteForByte) {
  // Lookups are exact, so other casings find nothing, and "Admin" can be created beside "admin".
  EXPECT_FALSE(GetUser("ADMIN"));
  EXPECT_FALSE(GetUser("Admin"));
  auto capital = MakeUser("Admin", "hash");
  ASSERT_TRUE(capital) << capital.error().text;
  EXPECT_EQ(capital->Username, "Admin");
  EXPECT_NE(capital->ID, GetUser("admin")->ID);
}

TEST_F(Storage, DuplicateNameFailsAndLeavesTableUnchanged) {
  ASSERT_TRUE(MakeUser("alice", "first"));
  auto again = MakeUser("alice", "second");
  ASSERT_FALSE(again);
  // The SQLite constraint message comes back unchanged as the error text.
  EXPECT_EQ(again.error().text, "UNIQUE constraint failed: users.name");
  auto users = GetUsers();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 2u);
  // The failed insert left the first row, and its password, untouched.
  EXPECT_EQ(GetUser("alice")->Password, "first");
}

TEST_F(Storage, MissingRowsAreNoRowsErrors) {
  // Every single-row lookup reports a missing row with this same text.
  for (auto err : {GetUser("nobody").error(), GetUserWithID(999).error()}) {
    EXPECT_EQ(err.text, "sql: no rows in result set");
  }
  EXPECT_EQ(GetPostByID(999).error().text, "sql: no rows in result set");
}

TEST_F(Storage, PostsByUserShowPublicAndOwnInAscendingId) {
  auto a = *MakeUser("alice", "h");
  auto b = *MakeUser("bob", "h");
  auto c = *MakeUser("carol", "h");
  // Authors and privacy are interleaved so that ordering by id differs from grouping by author.
  ASSERT_TRUE(MakePost(post(a.ID, "a-public", false)));
  ASSERT_TRUE(MakePost(post(b.ID, "b-private", true)));
  ASSERT_TRUE(MakePost(post(a.ID, "a-private", true)));
  ASSERT_TRUE(MakePost(post(b.ID, "b-public", false)));

  auto contents = [](const std::vector<Post>& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p.Content);
    return out;
  };
  auto forA = GetPostsByUser(a);
  ASSERT_TRUE(forA);
  // Alice gets all public posts plus her own private one, in id order, and never bob's private
  // one.
  EXPECT_EQ(contents(*forA), (std::vector<std::string>{"a-public", "a-private", "b-public"}));
  for (size_t i = 1; i < forA->size(); ++i) EXPECT_LT((*forA)[i - 1].ID, (*forA)[i].ID);
  auto forC = GetPostsByUser(c);
  // Carol has no posts of her own and sees only the public ones.
  EXPECT_EQ(contents(*forC), (std::vector<std::string>{"a-public", "b-public"}));

  // An empty table yields a successful empty list, not a no-rows error.
  sql("DELETE FROM posts;");
  auto none = GetPostsByUser(c);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

TEST_F(Storage, PostFieldsRoundTrip) {
  auto a = *MakeUser("alice", "h");
  // The value is larger than 2^31, so the round trip shows Timestamp is kept as a 64-bit integer.
  const int64_t ms = 1734270000123;
  auto p = MakePost(post(a.ID, "héllo <b>", true, ms));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Author, a.ID);
  EXPECT_EQ(p->Content, "héllo <b>");
  EXPECT_EQ(p->Image, "cat.png");
  EXPECT_EQ(p->Timestamp, ms);
  EXPECT_TRUE(p->IsPrivate);
  auto again = GetPostByID(p->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Timestamp, ms);
  EXPECT_TRUE(again->IsPrivate);

  // Stored as the integer 1, and any positive value reads as private.
  sql("UPDATE posts SET is_private = 5 WHERE id = " + std::to_string(p->ID) + ";");
  EXPECT_TRUE(GetPostByID(p->ID)->IsPrivate);
}

TEST_F(Storage, EmptyTablesGiveEmptyResults) {
  // Even with the seeded administrator and post removed, both list queries succeed with empty
  // vectors.
  sql("DELETE FROM posts; DELETE FROM users;");
  auto users = GetUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  auto posts = GetAllPosts();
  ASSERT_TRUE(posts);
  EXPECT_TRUE(posts->empty());
}

TEST_F(Storage, ExtraColumnFailsEveryPostQueryEvenWithoutRows) {
  // The column check runs before any row is read, so even GetPostByID on an absent id reports the
  // extra column rather than a missing row.
  sql("ALTER TABLE posts ADD COLUMN mood TEXT;");
  sql("DELETE FROM posts;");
  auto a = *GetUser("admin");
  EXPECT_EQ(GetAllPosts().error().text, "missing destination name mood in *[]db.Post");
  EXPECT_EQ(GetPostsByUser(a).error().text, "missing destination name mood in *[]db.Post");
  EXPECT_EQ(GetPostByID(12345).error().text, "missing destination name mood in *db.Post");
  // The insert happens; only its read-back fails.
  auto made = MakePost(post(a.ID, "x", false));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "missing destination name mood in *db.Post");
}

// Sixteen threads each make ten posts. A post read back with another thread's content would count
// as a mismatch, as would any failed call.
TEST_F(Storage, ConcurrentMakePostsReadBackTheirOwnRows) {
  auto a = *MakeUser("alice", "h");
  constexpr int kThreads = 16;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string content = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto p = MakePost(post(a.ID, content, false));
        if (!p) {
          ++failures;
        } else if (p->Content != content) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // The seed post plus 16 × 10 new ones gives 161.
  EXPECT_EQ(GetAllPosts()->size(), 1u + kThreads * 10);
}

}  // namespace
