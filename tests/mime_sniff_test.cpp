/*
 * Tests sniffContentType, which guesses a MIME type from the leading bytes of some data. The table
 * feeds short samples of text, markup, images, audio, video, fonts and archives and expects one
 * type string for each. The helpers build an MP3 frame pair and a WebM header that need more than
 * a fixed prefix to recognise. The second test checks that only the first 512 bytes are examined.
 */
#include "platform/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

namespace {

using corkboard::http::sniffContentType;
using namespace std::string_literals;  // byte strings with NULs

// One sample: a label printed on failure, the bytes, and the type expected for them.
struct Case {
  const char* why;
  std::string data;
  std::string type;
};

// Two MPEG-1 layer III frame headers (128 kbit/s, 44.1 kHz) 417 bytes apart,
// which is where the first frame says the second begins.
std::string mp3Frames() {
  std::string header = "\xFF\xFB\x90\x00"s;
  // The second header starts at 4 + 413 = 417 bytes, and the trailing NULs give the data some
  // length past it.
  std::string data = header + std::string(413, '\0') + header;
  return data + std::string(20, '\0');
}

// Only the document type inside the header differs between the WebM and Matroska samples.
std::string webmHeader(std::string_view docType) {
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s +
         "\x42\x82\x84"s + std::string(docType) + "\x42\x87\x81\x02"s;
}

// BOM checks run before markup, so a UTF-8 mark in front of <html> still gives plain text. A tag
// name counts only when it is followed by a space or '>', so <Bogus> and a bare <html at the end
// are text. An ftyp box needs an MP4 brand and a box size that fits in the data.
TEST(SniffContentType, RecognisesEachFamily) {
  const std::string ftypIso =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00"
      "iso2"s;
  // Only some control bytes, such as 0x01 and NUL, make data binary; escape, tab, form feed, CR
  // and LF do not.
  const Case cases[] = {
      {"empty is text", "", "text/plain; charset=utf-8"},
      {"plain text", "Hello, world\n", "text/plain; charset=utf-8"},
      {"escape, tab, form feed are text", "\x1B[31mred\t\f\r\n", "text/plain; charset=utf-8"},
      {"UTF-8 letters are text", "gr\xC3\xBC\xC3\x9F dich", "text/plain; charset=utf-8"},
      {"control byte is binary", "abc\x01", "application/octet-stream"},
      {"NUL is binary", "abc\0def"s, "application/octet-stream"},
      {"doctype, any case", "<!doctype HTML>", "text/html; charset=utf-8"},
      {"leading whitespace skipped", " \t\r\n\f<HtMl lang=en>", "text/html; charset=utf-8"},
      {"short tag", "<p>hi</p>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"<B must end the tag", "<Bogus>", "text/plain; charset=utf-8"},
      {"tag cut off at the end", "<html", "text/plain; charset=utf-8"},
      {"xml declaration", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf signature must come first", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16BE mark", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"UTF-16LE mark", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"UTF-8 mark hides markup", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
      {"png", testing_support::tinyPng(), "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"bmp", "BM\x3A\x00\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3 with ID3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"mp3 without ID3", mp3Frames(), "audio/mpeg"},
      {"second mp3 frame header cut off", mp3Frames().substr(0, 419), "application/octet-stream"},
      {"mp4 compatible brand", ftypIso + "mp41", "video/mp4"},
      {"mp4 major brand",
       "\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00\x00"s,
       "video/mp4"},
      {"ftyp without an mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x02\x00"
       "qt  "s,
       "application/octet-stream"},
      {"ftyp box longer than the data",
       "\x00\x00\x10\x00"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", webmHeader("webm"), "video/webm"},
      {"matroska is not webm", webmHeader("matroska"), "application/octet-stream"},
      {"webm size field runs past the end", "\x1A\x45\xDF\xA3\x42\x82\x01"s,
       "application/octet-stream"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"truetype", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"embedded opentype", std::string(34, '\x07') + "LP\x00"s, "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffContentType(c.data), c.type) << c.why;
  }
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  // The 513th byte, 0x01, lies outside the window, so the data is still text; moving it to byte
  // 512 makes it binary.
  std::string text(512, 'a');
  EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  text.back() = '\x01';
  EXPECT_EQ(sniffContentType(text), "application/octet-stream");
  // The second MP3 frame header lies beyond the window here: 320 kbit/s at
  // 32 kHz makes a 1440-byte frame.
  std::string header = "\xFF\xFB\xE8\x00"s;
  // 4 + 1436 puts the second header at byte 1440, beyond the 512 examined, so the frames are not
  // confirmed and the data counts as binary.
  std::string longFrames = header + std::string(1436, '\0') + header;
  EXPECT_EQ(sniffContentType(longFrames), "application/octet-stream");
}

}  // namespace
