// Compact JSON output: the fixed escapes and how records plug in.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_writer.h"

namespace sample {

// A record from "another module": found through its own writeJson.
struct Item {
  int64_t Id = 0;
  std::string Name;
  bool Hidden = false;
};

// Output members follow the order of these calls, which is the order the expected texts below
// check.
void writeJson(corkboard::json::JsonWriter& w, const Item& item) {
  w.beginObject();
  w.field("id", item.Id);
  w.field("name", item.Name);
  w.field("hidden", item.Hidden);
  w.endObject();
}

struct Page {
  std::vector<Item> Items;
  std::optional<std::string> Next;
  std::vector<std::string> Tags;
};

// The vectors become JSON arrays and the empty optional becomes null, as
// RecordsNestAndWriteCompactly expects.
void writeJson(corkboard::json::JsonWriter& w, const Page& p) {
  w.beginObject();
  w.field("items", p.Items);
  w.field("next", p.Next);
  w.field("tags", p.Tags);
  w.endObject();
}

}  // namespace sample

namespace {

using corkboard::json::encode;

TEST(JsonWriter, StringsUseTheFixedEscapes) {
  struct Case {
    const char* why;
    std::string in;
    std::string out;  // without the quotes
  };
  const Case cases[] = {
      {"plain text passes", "hello, world / ok", "hello, world / ok"},
      {"HTML-sensitive characters", "<b>&</b>", "\\u003cb\\u003e\\u0026\\u003c/b\\u003e"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"backspace and form feed as Go writes them", "\b\f", "\\u0008\\u000c"},
      {"other controls", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"DEL is not a control in JSON", "\x7f", "\x7f"},
      {"valid UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"a stray byte",
       "a\xff"
       "b",
       "a\\ufffdb"},
      {"a truncated sequence, one escape per byte", "\xe2\x82", "\\ufffd\\ufffd"},
      {"an overlong form", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"an encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"a value above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // encode of a string yields a whole JSON string, so the expected escaped body is wrapped in
    // quotes here.
    EXPECT_EQ(encode(c.in), "\"" + c.out + "\"") << c.why;
  }
}

TEST(JsonWriter, RecordsNestAndWriteCompactly) {
  sample::Page page;
  // INT64_MIN is spelled as -9223372036854775807LL - 1 because the literal 9223372036854775808
  // does not fit a long long before the minus applies.
  page.Items = {{1, "one", false}, {-9223372036854775807LL - 1, "<min>", true}};
  page.Tags = {"a", "b"};
  EXPECT_EQ(encode(page),
            "{\"items\":[{\"id\":1,\"name\":\"one\",\"hidden\":false},"
            "{\"id\":-9223372036854775808,\"name\":\"\\u003cmin\\u003e\",\"hidden\":true}],"
            "\"next\":null,\"tags\":[\"a\",\"b\"]}");

  sample::Page empty;
  empty.Next = "cursor";
  // Empty vectors still write as [] rather than being left out, and a set optional writes its
  // value.
  EXPECT_EQ(encode(empty), "{\"items\":[],\"next\":\"cursor\",\"tags\":[]}");
  EXPECT_EQ(encode(std::vector<sample::Item>{}), "[]");
  // The largest uint64_t is written as unsigned digits, not as a negative number.
  EXPECT_EQ(encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

// field writes a key and value in one call, while key and value split it. Commas between members
// and elements are added by the writer, and empty containers and null nest like any other value.
TEST(JsonWriter, MemberNamesAreEscapedLikeValues) {
  corkboard::json::JsonWriter w;
  w.beginObject();
  w.field("a<b", 1);
  w.key("int");
  w.value(-5);
  w.key("size");
  w.value(size_t{7});
  w.key("nested");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.text(), "{\"a\\u003cb\":1,\"int\":-5,\"size\":7,\"nested\":[{},[],null]}");
}

}  // namespace
