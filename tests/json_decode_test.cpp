/*
 * Tests decodeObject, which fills named fields of a caller's record from a JSON body and reports
 * failures with the exact texts Go's encoding/json would give. Each test binds the fields through
 * decode or its own call and compares either the filled values or the error text from errorOf. The
 * tables cover end of input, syntax errors, type mismatches, case-insensitive name matching with
 * Unicode folding, duplicate and null members, and the limits on integers and nesting. They also
 * cover the replacement of bad UTF-8 and lone surrogates.
 */
#include "platform/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using corkboard::Status;
using corkboard::json::decodeObject;

// The shape of a post body: one field of each kind the decoder fills.
struct Rec {
  int64_t id = 0;
  std::string content;
  std::string image;
  bool isPrivate = false;
};

// Binds each JSON member name to one member of r, and passes "db.Post" as the type name. The
// expected texts show its last part in field errors ("Post.content") and the whole name for a
// top-level mismatch.
Status decode(std::string_view body, Rec& r) {
  return decodeObject(
      body, "db.Post",
      {{"id", &r.id}, {"content", &r.content}, {"image", &r.image}, {"is_private", &r.isPrivate}});
}

std::string errorOf(std::string_view body) {
  // A fresh record for every body, so nothing filled by an earlier row can affect a later one.
  Rec r;
  Status st = decode(body, r);
  // An empty text would be ambiguous with a real message, so success maps to a marker that no
  // decoder error equals.
  return st ? "(no error)" : st.error().text;
}

// One table row: the body to decode and the exact error text it must produce.
struct Row {
  std::string body;
  std::string message;
};

// A body with nothing but whitespace gives plain "EOF", while one that starts a value and stops
// gives "unexpected EOF", whatever the value was.
TEST(JsonDecode, EmptyAndTruncatedBodies) {
  const Row rows[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"content\":\"ab", "unexpected EOF"},
      {"{\"content\":", "unexpected EOF"},
      {"[1,2", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
  };
  for (const Row& row : rows) EXPECT_EQ(errorOf(row.body), row.message) << row.body;
}

// The offending character is quoted as Go quotes a rune: a control byte shows as \x01, and the
// lone byte 0xff is reported as the two-byte UTF-8 form of the character with that value. In
// "{\"a\":01}" the number ends at the 0, so the 1 is reported after the key:value pair; "[1-2]"
// fails the same way after the element.
TEST(JsonDecode, SyntaxErrorsInGoWords) {
  const Row rows[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value"},
      {"{\"a\":[,]}", "invalid character ',' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":trux}", "invalid character 'x' in literal true (expecting 'e')"},
      {"{\"a\":fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"a\":nUll}", "invalid character 'U' in literal null (expecting 'u')"},
      {"[truex]", "invalid character 'x' after array element"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":1E+}", "invalid character '}' in exponent of numeric literal"},
      {"[1-2]", "invalid character '-' after array element"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12x4\"}", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      // The whole value is checked before any type is: the syntax error wins.
      {"{\"content\":1,\"image\":x}", "invalid character 'x' looking for beginning of value"},
  };
  for (const Row& row : rows) EXPECT_EQ(errorOf(row.body), row.message) << row.body;
}

// Only an integer field quotes the number's own text, and only when that text is not a plain
// in-range integer. So 1.0 and 1e2 fail even though their values are whole. 9223372036854775808 is
// one past INT64_MAX and -9223372036854775809 one below INT64_MIN. A top-level value that is not
// an object names the whole type instead of a field.
TEST(JsonDecode, WrongTypesInGoWords) {
  const std::string field = "json: cannot unmarshal ";
  const Row rows[] = {
      {"{\"content\":1}", field + "number into Go struct field Post.content of type string"},
      {"{\"content\":true}", field + "bool into Go struct field Post.content of type string"},
      {"{\"image\":[\"a\"]}", field + "array into Go struct field Post.image of type string"},
      {"{\"image\":{\"a\":1}}", field + "object into Go struct field Post.image of type string"},
      {"{\"is_private\":\"true\"}",
       field + "string into Go struct field Post.is_private of type bool"},
      {"{\"is_private\":0}", field + "number into Go struct field Post.is_private of type bool"},
      {"{\"id\":\"7\"}", field + "string into Go struct field Post.id of type int64"},
      {"{\"id\":1.5}", field + "number 1.5 into Go struct field Post.id of type int64"},
      {"{\"id\":1e2}", field + "number 1e2 into Go struct field Post.id of type int64"},
      {"{\"id\":1.0}", field + "number 1.0 into Go struct field Post.id of type int64"},
      {"{\"id\":9223372036854775808}",
       field + "number 9223372036854775808 into Go struct field Post.id of type int64"},
      {"{\"id\":-9223372036854775809}",
       field + "number -9223372036854775809 into Go struct field Post.id of type int64"},
      // The first mismatch is reported, matched whatever the case of its name.
      {"{\"CONTENT\":1,\"image\":true}",
       field + "number into Go struct field Post.content of type string"},
      {"[]", field + "array into Go value of type db.Post"},
      {"\"post\"", field + "string into Go value of type db.Post"},
      {"12", field + "number into Go value of type db.Post"},
      {"false", field + "bool into Go value of type db.Post"},
  };
  for (const Row& row : rows) EXPECT_EQ(errorOf(row.body), row.message) << row.body;
}

// Members with no bound name, including the nested object whose inner "content" key must not reach
// r.content, are skipped without error.
TEST(JsonDecode, FillsFieldsMatchingNamesIgnoringCase) {
  Rec r;
  ASSERT_TRUE(decode(R"({"ID":7,"Content":"hi","IMAGE":"url:x","iS_PrIvAtE":true,
                         "author":3,"timestamp":"1","extra":{"content":"no"}})",
                     r));
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.content, "hi");
  EXPECT_EQ(r.image, "url:x");
  EXPECT_TRUE(r.isPrivate);
}

TEST(JsonDecode, FoldsKelvinSignAndLongS) {
  int64_t kind = 0;
  std::string name;
  // Resets both targets before each body, so a check sees only what that body filled.
  auto run = [&](std::string_view body) {
    kind = 0;
    name.clear();
    return decodeObject(body, "x.Rec", {{"kind", &kind}, {"is_set", &name}});
  };
  ASSERT_TRUE(run("{\"\\u212aIND\":1,\"i\\u017f_\\u017fet\":\"a\"}"));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(run("{\"\xe2\x84\xaaind\":2}"));  // the same sign written raw
  EXPECT_EQ(kind, 2);
  // Dotted capital I and dotless i fold to no ASCII letter.
  ASSERT_TRUE(run("{\"\\u0130s_set\":\"b\",\"\\u0131s_set\":\"c\"}"));
  // Neither key matched "is_set", so name keeps the value the lambda reset it to.
  EXPECT_EQ(name, "");
}

TEST(JsonDecode, LastOccurrenceWinsAndNullLeavesFieldAlone) {
  Rec r;
  r.image = "kept";
  r.isPrivate = true;
  // "Content" matches the same field as "content", so the later value replaces the earlier one. A
  // null member leaves its field as it was, not reset.
  ASSERT_TRUE(decode(R"({"content":"a","Content":"b","image":null,"is_private":null})", r));
  EXPECT_EQ(r.content, "b");
  EXPECT_EQ(r.image, "kept");
  EXPECT_TRUE(r.isPrivate);

  // A later null does not undo an earlier value for the same key.
  ASSERT_TRUE(decode(R"({"content":"c","content":null})", r));
  EXPECT_EQ(r.content, "c");
}

TEST(JsonDecode, TopLevelNullLeavesRecordEmpty) {
  Rec r;
  ASSERT_TRUE(decode(" null ", r));
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.id, 0);
}

// Decoding stops after the first complete value, so nothing after it, even broken text, is parsed.
TEST(JsonDecode, ReadsOnlyTheFirstValue) {
  Rec r;
  ASSERT_TRUE(decode(R"({"content":"a"} {"content":"b"} not json at all [)", r));
  EXPECT_EQ(r.content, "a");
  EXPECT_EQ(errorOf("nullx"), "(no error)");  // a complete null, then text not read
}

TEST(JsonDecode, IntegersAtTheEdgesOfSixtyFourBits) {
  Rec r;
  ASSERT_TRUE(decode(R"({"id":9223372036854775807})", r));
  EXPECT_EQ(r.id, INT64_MAX);
  ASSERT_TRUE(decode(R"({"id":-9223372036854775808})", r));
  EXPECT_EQ(r.id, INT64_MIN);
  // Negative zero decodes to the integer 0.
  ASSERT_TRUE(decode(R"({"id":-0})", r));
  EXPECT_EQ(r.id, 0);
}

// Each bad byte becomes U+FFFD (EF BF BD), so the encoded surrogate ED A0 80 gives three of them.
// A high surrogate escape not followed by a low one becomes one U+FFFD, and the next escape is
// decoded on its own, as the 'A' shows. A valid pair joins into one four-byte character.
TEST(JsonDecode, ReplacesInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\xc3\"",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 of a surrogate
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\u0000\/")", std::string("\0/", 2)},
  };
  for (const Case& c : cases) {
    Rec r;
    // The case text is spliced in as the value of "content", so only string decoding is exercised.
    ASSERT_TRUE(decode("{\"content\":" + c.json + "}", r)) << c.json;
    EXPECT_EQ(r.content, c.want) << c.json;
  }
}

// Builds depth nested empty arrays, e.g. nested(2) is "[[]]".
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Go accepts up to 10000 levels, the outer object included.
TEST(JsonDecode, SkipsDeeplyNestedMembersUpToTheLimit) {
  Rec r;
  // 9999 arrays inside the outer object reach the limit exactly. The member after them still fills
  // r.content, so skipping ends at the right closing bracket.
  ASSERT_TRUE(decode("{\"x\":" + nested(9999) + ",\"content\":\"deep\"}", r));
  EXPECT_EQ(r.content, "deep");
  // With one more level, the error names the '[' that goes past the limit.
  EXPECT_EQ(errorOf("{\"x\":" + nested(10000) + "}"), "invalid character '[' exceeded max depth");
}

}  // namespace
