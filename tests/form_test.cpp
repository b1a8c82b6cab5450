// URL-encoded form parsing, as sign-in and registration read their input.

#include <gtest/gtest.h>

#include "platform/form.h"
#include "platform/url.h"

namespace {

using namespace corkboard;

TEST(Form, BodyFieldsComeBeforeQueryFields) {
  auto v = form::parseForm("username=a%20b&password=p+q&username=second", "username=q&extra=1");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->first("username"), "a b");
  EXPECT_EQ(v->first("password"), "p q");
  EXPECT_EQ(v->first("extra"), "1");
  EXPECT_FALSE(v->first("missing"));
  auto onlyQuery = form::parseForm("", "username=fromquery");
  EXPECT_EQ(onlyQuery->first("username"), "fromquery");
}

TEST(Form, Faults) {
  struct Case {
    const char* body;
    const char* query;
    const char* error;
  } cases[] = {
      {"username=%zz", "", "invalid URL escape \"%zz\""},
      {"username=a%2", "", "invalid URL escape \"%2\""},
      {"username=a;password=b", "", "invalid semicolon separator in query"},
      {"username=a", "x=%", "invalid URL escape \"%\""},
      // The body's error is the one reported when both fail.
      {"a=%g0", "b=%zz", "invalid URL escape \"%g0\""},
  };
  for (const auto& c : cases) {
    auto v = form::parseForm(c.body, c.query);
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().text, c.error);
  }
  std::string big(form::kMaxFormBody + 1, 'a');
  EXPECT_EQ(form::parseForm(big, "").error().text, "http: POST too large");
  EXPECT_TRUE(form::parseForm(std::string(form::kMaxFormBody, 'a'), ""));
}

TEST(Form, EmptyPairsAndNamesWithoutValues) {
  auto v = form::parseQuery("&&a&b=&=c");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first("a"), "");
  EXPECT_EQ(v->first("b"), "");
  EXPECT_EQ(v->first(""), "c");
}

TEST(Url, QueryEscapeIsByteByByte) {
  EXPECT_EQ(url::queryEscape("incorrect username or password"), "incorrect+username+or+password");
  EXPECT_EQ(url::queryEscape("a&b=c?d/e+f:g~h-i_j.k"), "a%26b%3Dc%3Fd%2Fe%2Bf%3Ag~h-i_j.k");
  EXPECT_EQ(url::queryEscape("\xc3\xa9\x01"), "%C3%A9%01");
}

TEST(Url, PathUnescapeKeepsPlus) {
  EXPECT_EQ(*url::pathUnescape("a+b%20c%2F"), "a+b c/");
  EXPECT_EQ(url::pathUnescape("a%zz.png").error().text, "invalid URL escape \"%zz\"");
  EXPECT_EQ(url::pathUnescape("x%4").error().text, "invalid URL escape \"%4\"");
  EXPECT_EQ(url::pathUnescape("%e9%ZZ").error().text, "invalid URL escape \"%ZZ\"");
}

TEST(Url, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"//a//b/", "/a/b"},
               {"/a/./b/../c", "/a/c"},
               {"/../../etc", "/etc"},
               {"a/../..", ".."},
               {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(url::cleanPath(c.in), c.out) << c.in;
}

}  // namespace
