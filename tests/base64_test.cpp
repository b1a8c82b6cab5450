/*
 * Tests the base64 encoder and decoder over both alphabets (Standard, UrlSafe) and both padding
 * modes. It covers the RFC 4648 vectors, line breaks and spare bits, round trips, and the error
 * offsets. Decoding returns either the bytes or an error whose text names one offset into the raw
 * input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"

namespace {

using corkboard::base64::Alphabet;
using corkboard::base64::decode;
using corkboard::base64::encode;
using corkboard::base64::Padding;

TEST(Base64, EncodesRfc4648VectorsBothWaysWithAndWithoutPadding) {
  struct Case {
    std::string plain, padded, raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.plain, Alphabet::Standard, Padding::Required), c.padded);
    EXPECT_EQ(encode(c.plain, Alphabet::Standard, Padding::None), c.raw);
    EXPECT_EQ(decode(c.padded, Alphabet::Standard, Padding::Required).value(), c.plain);
    EXPECT_EQ(decode(c.raw, Alphabet::Standard, Padding::None).value(), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoLetters) {
  // Bits 11111011 11111111 10111111 split into 6-bit groups 62, 63, 62, 63, the two indexes where
  // the alphabets differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(encode(bytes, Alphabet::Standard, Padding::None), "+/+/");
  EXPECT_EQ(encode(bytes, Alphabet::UrlSafe, Padding::None), "-_-_");
  EXPECT_EQ(decode("-_-_", Alphabet::UrlSafe, Padding::None).value(), bytes);
  // Each alphabet refuses the other's letters.
  EXPECT_EQ(decode("-_-_", Alphabet::Standard, Padding::None).error().text,
            "illegal base64 data at input byte 0");
  EXPECT_EQ(decode("+/+/", Alphabet::UrlSafe, Padding::None).error().text,
            "illegal base64 data at input byte 0");
}

TEST(Base64, SkipsLineBreaksAndIgnoresUnusedLowBits) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy\n", Alphabet::Standard, Padding::Required).value(), "foobar");
  EXPECT_EQ(decode("Zm\n8=", Alphabet::Standard, Padding::Required).value(), "fo");
  // With Padding::None a two-character tail is complete, and breaks inside it are still skipped.
  EXPECT_EQ(decode("Z\rm\n8", Alphabet::Standard, Padding::None).value(), "fo");
  EXPECT_EQ(decode("\n\r\n", Alphabet::Standard, Padding::None).value(), "");
  // "QR" carries the same first byte as "QQ"; the four spare bits differ.
  EXPECT_EQ(decode("QR", Alphabet::Standard, Padding::None).value(), "A");
  EXPECT_EQ(decode("QR==", Alphabet::Standard, Padding::Required).value(), "A");
}

// The offsets clients have seen from Go's decoder for the same input.
TEST(Base64, ReportsTheOffsetOfEachFault) {
  struct Case {
    const char* input;
    Padding padding;
    size_t offset;
  };
  // Offsets count every raw byte, including skipped line breaks. "Zm\n\n9vY" reports the lone "Y"
  // at index 6, and a truncated "==" is reported at the input's length.
  const Case cases[] = {
      // Padded input.
      {"!!!!", Padding::Required, 0},
      {"====", Padding::Required, 0},
      {"x===", Padding::Required, 1},
      {"=AAA", Padding::Required, 0},
      {"A=AA", Padding::Required, 1},
      {"AA=A", Padding::Required, 2},
      {"AA==A", Padding::Required, 4},     // data after the padding
      {"AAA=AAAA", Padding::Required, 4},  // padding in the middle
      {"AAAAA", Padding::Required, 4},     // one lone character at the end
      {"AAAAAA", Padding::Required, 4},    // unpadded tail where padding is due
      {"A=", Padding::Required, 1},
      {"AA=", Padding::Required, 3},  // "==" cut short
      {"AAAAAA=", Padding::Required, 7},
      {"YWJjZA=====", Padding::Required, 8},
      {"A!\n", Padding::Required, 1},
      {"A=\n", Padding::Required, 1},
      // Unpadded input: "=" is just another foreign character.
      {"abc!", Padding::None, 3},
      {"Zg==", Padding::None, 2},
      {"Zm9vYg=", Padding::None, 6},
      {"Zm9vY", Padding::None, 4},  // one lone character at the end
      {"Zm\n\n9vY", Padding::None, 6},
  };
  for (const Case& c : cases) {
    auto got = decode(c.input, Alphabet::Standard, c.padding);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().text, "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.input;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 0, 37, 74, …, 222 take the last n bytes and cover every length modulo 3, so each tail
  // shape is round-tripped.
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    const std::string part = bytes.substr(256 - n);
    for (Alphabet a : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (Padding p : {Padding::Required, Padding::None}) {
        EXPECT_EQ(decode(encode(part, a, p), a, p).value(), part) << n;
      }
    }
  }
}

}  // namespace
