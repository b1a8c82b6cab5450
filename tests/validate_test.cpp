// The registration rules, in their order, against a real database.

#include <unistd.h>

#include <gtest/gtest.h>

#include "api/validate.h"
#include "db/db.h"
#include "support/scratch.h"

namespace {

using corkboard::api::validateUsernameAndPassword;

TEST(Validate, RulesInOrder) {
  testing_support::ScratchDir dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  dir.write("flag.png", testing_support::tinyPng());
  corkboard::db::InitDB();  // seeds "admin"

  const std::string kelvin = "\xe2\x84\xaa";  // U+212A, lower-cases to "k"
  const std::string dottedI = "\xc4\xb0";     // U+0130, lower-cases to "i"
  struct Case {
    std::string name, password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"abc", "secret", "username too short"},
      {"ab", "x", "username too short"},  // the name rules come first
      {std::string(33, 'a'), "secret", "username too long"},
      {std::string(32, 'a'), "secret", nullptr},
      {"ali-ce", "secret", "username invalid"},
      {"al ice", "secret", "username invalid"},
      {"\xc3\xa9t\xc3\xa9", "secret", "username invalid"},  // é is refused, 6 bytes long
      {"abc\xff", "secret", "username invalid"},            // an invalid byte
      {"Alice_99", "secret", nullptr},
      {kelvin + "ate", "secret", nullptr},  // 4 characters, 6 bytes
      {dottedI + "van", "secret", nullptr},
      {"alice", "abc", "password too short"},
      {"alice", std::string(65, 'p'), "password too long"},
      {"alice", std::string(64, 'p'), nullptr},
      {"alice", "pass\tword", "password invalid"},
      {"alice", "p\xc3\xa9ss", "password invalid"},
      {"alice", "a b!@#$%^&*(){}[]~_", nullptr},
      {"alice", "Pass-word", "password invalid"},
      {"alice", "PASS" + kelvin, nullptr},
      {"admin", "secret", "user already exists"},
      {"Admin", "secret", nullptr},          // names are compared byte for byte
      {"admin", "x", "password too short"},  // existence is checked last
  };
  for (const auto& c : cases) {
    auto st = validateUsernameAndPassword(c.name, c.password);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << " / " << c.password << ": " << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.name << " / " << c.password;
      EXPECT_EQ(st.error().text, c.error) << c.name << " / " << c.password;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
