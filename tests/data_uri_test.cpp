/*
 * Runs corkboard::data_uri::decode over tables of data URIs. Each refused input must report the
 * exact text of the first fault met while scanning left to right. Each accepted input must yield
 * the expected type, subtype, parameters, base64 flag and decoded bytes. has_value() separates the
 * two outcomes, error().text holds the message, and -> reaches the parsed fields, so the order of
 * checks inside decode is part of what these tables pin down.
 */
#include "platform/data_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using corkboard::data_uri::decode;

// The expected text is compared whole, so any rewording of a decode message must be matched here.
struct Refused {
  std::string uri;
  std::string message;
};

// Each row: the first fault the reader meets, left to right.
const Refused kRefused[] = {
    {"data:", "missing comma before data"},
    {"data: ,x", "invalid character after data prefix"},
    {"data:\"image/png,x", "invalid character after data prefix"},
    {"data:/png,x", "invalid character after data prefix"},
    {"data:ima ge/png,x", "invalid character for media type"},
    {"data:image", "missing media type slash"},
    {"data:image;base64,", "invalid character for media type"},
    {"data:Image/png,x", "invalid media type"},
    {"data:font/woff,x", "invalid media type"},
    {"data:xml/png,x", "invalid media type"},
    {"data:image/p g,x", "invalid character for media subtype"},
    {"data:image/png", "incomplete media type"},
    {"data:image/", "incomplete media type"},
    {"data:image/png;", "unterminated parameter sequence"},
    {"data:image/png;,x", "unterminated parameter sequence"},
    {"data:image/png;=v,x", "unterminated parameter sequence"},
    {"data:image/png;charset", "unterminated parameter sequence"},
    {"data:image/png;;base64,x", "invalid character for parameter attribute"},
    {"data:image/png;char set=x,y", "invalid character for parameter attribute"},
    {"data:image/png;base64;charset=utf-8,AAAA", "invalid character for parameter attribute"},
    {"data:image/png;BASE64,AAAA", "expected base64, got BASE64"},
    {"data:image/png;charset,x", "expected base64, got charset"},
    {"data:image/png;a=,x", "invalid character for parameter value"},
    {"data:image/png;a=;b=c,x", "invalid character for parameter value"},
    {"data:image/png;a=@,x", "invalid character for parameter value"},
    {"data:image/png;a=b@,x", "invalid character for parameter value"},
    {"data:image/png;a=", "missing comma before data"},
    {"data:image/png;a=b", "missing comma before data"},
    {"data:image/png;a=\"b\"", "missing comma before data"},
    {"data:image/png;a=\"\xc3\xa9\",x", "invalid character for parameter value"},
    {"data:image/png;a=\"\\\xc3\xa9\",x", "invalid escaped character"},
    {"data:image/png;a=\"b,x", "unclosed quoted string"},
    {"data:image/png;a=\"b\\", "unclosed quoted string"},
    {"data:image/png;a=\"b\"c,x", "expected semicolon or comma"},
    {"data:image/png;a=\"\\q\",x", "invalid syntax"},
    {"data:image/png;a=\"\\'\",x", "invalid syntax"},
    {"data:image/png;a=\"\\400\",x", "invalid syntax"},
    {"data:image/png;a=\"\\ud800\",x", "invalid syntax"},
    {"data:image/png;a=\"\\x4\",x", "invalid syntax"},
    {"data:image/png;a=\"line\nbreak\",x", "invalid syntax"},
    {"data:image/png;a=b%zz,x", "invalid URL escape \"%zz\""},
    {"data:image/png,a%zz", "invalid URL escape \"%zz\""},
    {"data:image/png,a%4", "invalid URL escape \"%4\""},
    {"data:image/png,a b", "invalid data character"},
    {"data:image/png,a\"b", "invalid data character"},
    {"data:image/png,a{b", "invalid data character"},
    {"data:image/png,caf\xc3\xa9", "invalid data character"},
    {"data:image/png;base64,AA AA", "invalid data character"},
    {"data:image/png;base64,AA%3D", "invalid data character"},
    {"data:image/png;base64,AA\r\nAA", "invalid data character"},
    {"data:image/png;base64,AAA", "illegal base64 data at input byte 0"},
    {"data:image/png;base64,AAAAB===", "illegal base64 data at input byte 5"},
};

// ASSERT_FALSE returns from the test at the first row that wrongly succeeds, before error() is
// read from a success value. Streaming the URI into each check names the failing row.
TEST(DataUriDecode, RefusesWithTheFirstFault) {
  for (const Refused& row : kRefused) {
    auto got = decode(row.uri);
    ASSERT_FALSE(got.has_value()) << row.uri;
    EXPECT_EQ(got.error().text, row.message) << row.uri;
  }
}

// An absent type, with or without parameters, falls back to text/plain; the remaining rows cover
// the subtype default and the type check.
TEST(DataUriDecode, ReadsMediaTypeAndDefaults) {
  struct Case {
    std::string uri, type, subtype;
  };
  const Case cases[] = {
      {"data:,x", "text", "plain"},
      {"data:;base64,", "text", "plain"},
      {"data:image/png,x", "image", "png"},
      {"data:image/,x", "image", "plain"},  // an empty subtype is "plain"
      {"data:image/;a=b,x", "image", "plain"},
      {"data:image/PNG,x", "image", "PNG"},      // case is kept for the caller to judge
      {"data:imagery/png,x", "imagery", "png"},  // only the beginning is checked
      {"data:x-foo/bar,x", "x-foo", "bar"},      // extension types skip the list
      {"data:X-foo/bar,x", "X-foo", "bar"},
  };
  for (const Case& c : cases) {
    auto got = decode(c.uri);
    // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
    // only for a result that is known to be an error.
    ASSERT_TRUE(got.has_value()) << c.uri << ": " << got.error().text;
    EXPECT_EQ(got->type, c.type) << c.uri;
    EXPECT_EQ(got->subtype, c.subtype) << c.uri;
  }
}

// After an "x" the next byte joins the type untested, even a "/" or ",".
TEST(DataUriDecode, ByteAfterXIsTakenUntested) {
  // The slash right after x is swallowed into the type, so the scan runs on to the second slash.
  // That gives the type "x/y", which the known-type check then refuses.
  auto slash = decode("data:x/y/z,x");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().text, "invalid media type");  // type "x/y" is no known type
  // Here the comma is the swallowed byte, so no slash is found before the end, and the slash check
  // fails first.
  auto comma = decode("data:x,abc");
  ASSERT_FALSE(comma.has_value());
  EXPECT_EQ(comma.error().text, "missing media type slash");
  // With "-" taken after the x, the type "x-" passes as an extension type.
  auto ext = decode("data:x-/png,x");
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->type, "x-");
}

TEST(DataUriDecode, DecodesPlainDataByteForByte) {
  // Escapes give raw bytes, including a NUL, while the listed punctuation passes through
  // unescaped. The expected string takes an explicit length of 18 because the embedded NUL would
  // otherwise end it.
  auto got = decode("data:image/png,%89PNG%0D%0A%1A%0A%00%ff+:/?=@!~");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(got->base64);
  EXPECT_EQ(got->data, std::string("\x89PNG\r\n\x1a\n\0\xff+:/?=@!~", 18));
}

TEST(DataUriDecode, DecodesBase64SkippingLineFeeds) {
  // Line feeds between base64 groups are dropped, whereas the refused rows show that a space, CR
  // LF or percent escape in base64 data is an invalid data character.
  auto got = decode("data:image/jpeg;base64,aGVs\nbG8g\nd29y\nbGQ=");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->base64);
  EXPECT_EQ(got->data, "hello world");
}

TEST(DataUriDecode, EmptyDataGivesNoBytes) {
  // Empty data after the comma succeeds with an empty string in base64, plain and default-type
  // forms.
  for (std::string uri : {"data:image/png;base64,", "data:image/png,", "data:,"}) {
    auto got = decode(uri);
    ASSERT_TRUE(got.has_value()) << uri << ": " << got.error().text;
    EXPECT_EQ(got->data, "") << uri;
  }
}

TEST(DataUriDecode, ParametersBeforeBase64AreKept) {
  auto got = decode(
      "data:image/png;charset=utf-8;name=a%20b;q=\"x\\\"y\\n\\x41\\u00e9\\101\";base64,AAEC");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Parameters keep their order of appearance, and base64 itself is not listed among them.
  EXPECT_EQ(got->params, (Params{{"charset", "utf-8"},
                                 {"name", "a b"},
                                 {"q",
                                  "x\"y\nA\xc3\xa9"
                                  "A"}}));
  // AAEC decodes to the three bytes 0, 1 and 2.
  EXPECT_EQ(got->data, std::string("\0\1\2", 3));
}

TEST(DataUriDecode, QuotedValueMayHoldSeparators) {
  // The comma and semicolon inside quotes neither end the parameter nor start the data.
  auto got = decode("data:text/plain;a=\"x,y;z\",ok");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->params.at(0).second, "x,y;z");
  EXPECT_EQ(got->data, "ok");
}

TEST(DataUriDecode, RequiresThePrefix) {
  // The scheme is matched case-sensitively.
  EXPECT_FALSE(decode("DATA:image/png,x").has_value());
  EXPECT_FALSE(decode("url:http://x/").has_value());
}

}  // namespace
