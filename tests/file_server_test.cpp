/*
 * Tests corkboard::http::FileServer first by calling serve directly on a hand-built Request and
 * ResponseWriter, then through the real HTTP server in a forked child on loopback. The direct
 * tests cover content types, conditional requests, single and multipart ranges, If-Range,
 * redirects, not-found and forbidden answers, confinement to the root, symbolic links and prefix
 * stripping. A response body is a sequence of strings and FileRange pieces. bodyOf reads the
 * ranges back through their descriptors so both kinds compare as bytes, and parseMultipart checks
 * multipart/byteranges framing. The fixture rebuilds its files for each test, while the loopback
 * suite shares one directory and one server process across its tests.
 */
#include "platform/file_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_date.h"
#include "platform/server.h"
#include "support/http_client.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using corkboard::httpDate;
using corkboard::http::FileRange;
using corkboard::http::FileServer;
using corkboard::http::Request;
using corkboard::http::ResponseWriter;
using testing_support::ScratchDir;

// A whole-second time, so Last-Modified and the conditional dates built from it compare exactly.
constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// Sets both the access and modification times. With AT_FDCWD, a relative path resolves from the
// working directory.
void setModified(const fs::path& p, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// One request to pass to serve: no headers, GET and an empty query unless given.
struct Call {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string method = "GET";
  std::string rawQuery = "";
};

// path and rawPath are set to the same string, so callers pass paths with nothing left to
// unescape. The target gains "?query" only when a query is given. The returned writer holds
// status, headers and body, none of it sent.
ResponseWriter serve(const FileServer& server, const Call& call) {
  Request r;
  r.method = call.method;
  r.path = call.path;
  r.rawPath = call.path;
  r.rawQuery = call.rawQuery;
  r.target = call.rawQuery.empty() ? call.path : call.path + "?" + call.rawQuery;
  for (const auto& [name, value] : call.headers) r.headers.add(name, value);
  ResponseWriter w;
  server.serve(w, r);
  return w;
}

// The body as the client would receive it: strings as they are, file ranges
// read back from their descriptors.
std::string bodyOf(const ResponseWriter& w) {
  std::string out;
  for (const auto& part : w.body()) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
      continue;
    }
    // Any part that is not a string is a FileRange. pread reads at the range's offset without
    // moving the descriptor's position. A short read is reported, and the unread tail stays
    // zero-filled in the result.
    const FileRange& range = std::get<FileRange>(part);
    std::string bytes(range.length, '\0');
    ssize_t n = ::pread(range.file->fd(), bytes.data(), bytes.size(), range.offset);
    EXPECT_EQ(n, static_cast<ssize_t>(range.length));
    out += bytes;
  }
  return out;
}

// An absent header reads as "", so use hasHeader where absence itself is being tested.
std::string header(ResponseWriter& w, std::string_view name) {
  return std::string(w.header().get(name).value_or(""));
}

bool hasHeader(ResponseWriter& w, std::string_view name) {
  return w.header().has(name);
}

// The shape shared by 403, 404 and 416: the status text plus a newline, as UTF-8 text, with
// nosniff set.
void expectPlainError(ResponseWriter w, int status, const std::string& message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(bodyOf(w), message + "\n");
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
}

class FileServerTest : public ::testing::Test {
 protected:
  // secret lies beside root, not inside it, for the escape tests. Only alphabet.txt gets the fixed
  // time that the conditional tests compare against.
  void SetUp() override {
    dir_.write("root/alphabet.txt", kAlphabet);
    dir_.write("root/page.html", "<p>hi</p>");
    dir_.write("root/sub/style.css", "p{}");
    dir_.write("secret", "outside the root");
    setModified(dir_ / "root/alphabet.txt", kModified);
  }

  ScratchDir dir_;
  // Declared after dir_, so dir_ is constructed first and its path exists when the server is built
  // from it.
  FileServer server_{(dir_ / "root").string()};
};

TEST_F(FileServerTest, ServesFileBytesWithHeaders) {
  ResponseWriter w = serve(server_, {"/alphabet.txt"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(bodyOf(w), kAlphabet);
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  // 26 is the length of kAlphabet.
  EXPECT_EQ(header(w, "Content-Length"), "26");
  EXPECT_EQ(header(w, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
  // The bytes stay in the file for the server to send; nothing is copied.
  ASSERT_EQ(w.body().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FileRange>(w.body().front()));
}

TEST_F(FileServerTest, HeadGetsTheHeadersOfGet) {
  // Covers no Range, a single range and two ranges, the last giving a multipart answer.
  for (const char* range : {"", "bytes=1-2", "bytes=0-0,2-2"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*range) headers.emplace_back("Range", range);
    ResponseWriter get = serve(server_, {"/alphabet.txt", headers});
    ResponseWriter head = serve(server_, {"/alphabet.txt", headers, "HEAD"});
    EXPECT_EQ(head.status(), get.status()) << range;
    for (const char* name : {"Content-Length", "Content-Range", "Last-Modified", "Accept-Ranges"}) {
      EXPECT_EQ(header(head, name), header(get, name)) << range << " " << name;
    }
    // Each multipart answer draws a boundary of its own; the rest must agree.
    auto typeOf = [](ResponseWriter& w) {
      std::string type = header(w, "Content-Type");
      return type.substr(0, type.find("boundary="));
    };
    EXPECT_EQ(typeOf(head), typeOf(get)) << range;
  }
}

TEST_F(FileServerTest, ContentTypeFromExtensionThenContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  const std::string html = "<!DOCTYPE html><title>x</title>";
  // A known extension, compared without case, decides the type. Otherwise the first bytes decide:
  // HTML markup, PNG content, plain text, or octet-stream for binary bytes. Only the last
  // extension counts, and neither .bin nor .txt is in the list, so x.bin and x.bin.txt are both
  // typed by content.
  const Case cases[] = {
      {"a.html", "plain words", "text/html; charset=utf-8"},
      {"a.css", "p{}", "text/css; charset=utf-8"},
      {"a.js", "let x;", "text/javascript; charset=utf-8"},
      {"a.png", "not really", "image/png"},
      {"a.jpg", "", "image/jpeg"},
      {"a.jpeg", "", "image/jpeg"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"UPPER.PNG", html, "image/png"},  // the extension, lower-cased, wins over content
      {"Mixed.Html", "", "text/html; charset=utf-8"},
      {"x.bin", testing_support::tinyPng(), "image/png"},
      {"x.bin.txt", html, "text/html; charset=utf-8"},
      {"noext", "just some words\n", "text/plain; charset=utf-8"},
      {"blob.dat", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
      {"trailing.", "words", "text/plain; charset=utf-8"},
      {"png.d/data", testing_support::tinyPng(),
       "image/png"},  // a dot in a directory is no extension
  };
  for (const Case& c : cases) {
    // Each case writes its own file, nested directory included, before requesting it.
    dir_.write(std::string("root/") + c.name, c.content);
    ResponseWriter w = serve(server_, {std::string("/") + c.name});
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(header(w, "Content-Type"), c.type) << c.name;
    EXPECT_EQ(bodyOf(w), c.content) << c.name;
  }
}

TEST_F(FileServerTest, SniffingReadsTheHeadButServesTheWholeFile) {
  // The binary byte lies past the sniffed window, so the type is text; the
  // body must still start at byte 0 and hold every byte.
  std::string content = std::string(600, 'x') + '\x01';
  dir_.write("root/long.log", content);
  ResponseWriter w = serve(server_, {"/long.log"});
  EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
  // 600 x bytes plus the final 0x01 give 601.
  EXPECT_EQ(header(w, "Content-Length"), "601");
  EXPECT_EQ(bodyOf(w), content);
}

// The table fixes both the answer to each header and the precedence among them. Since no entity
// tag is ever handed out, only * can match If-Match or If-None-Match.
TEST_F(FileServerTest, ConditionalRequests) {
  const std::string at = httpDate(kModified);
  const std::string before = httpDate(kModified - 1);
  // before and after lie one second and one hour either side of the file's time.
  const std::string after = httpDate(kModified + 3600);
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string method = "GET";
  };
  const Case cases[] = {
      {"no conditions", {}, 200},
      {"not modified since that second", {{"If-Modified-Since", at}}, 304},
      {"not modified since a later date", {{"If-Modified-Since", after}}, 304},
      {"modified after the date", {{"If-Modified-Since", before}}, 200},
      {"an invalid date is ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"RFC 850 date", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"asctime date", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"If-Modified-Since is for GET and HEAD only", {{"If-Modified-Since", at}}, 200, "POST"},
      {"HEAD too", {{"If-Modified-Since", at}}, 304, "HEAD"},
      {"any representation matches *", {{"If-None-Match", "*"}}, 304},
      {"* fails other methods", {{"If-None-Match", "*"}}, 412, "POST"},
      {"no tag of ours can match", {{"If-None-Match", "\"abc\", W/\"def\""}}, 200},
      {"If-None-Match overrides If-Modified-Since",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}},
       200},
      {"If-Match with a tag fails", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match * holds", {{"If-Match", "*"}}, 200},
      {"If-Match * in a list holds", {{"If-Match", "\"a\", *"}}, 200},
      {"unmodified since a later date", {{"If-Unmodified-Since", after}}, 200},
      {"unmodified since that second", {{"If-Unmodified-Since", at}}, 200},
      {"modified since an earlier date", {{"If-Unmodified-Since", before}}, 412},
      {"If-Match overrides If-Unmodified-Since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200},
      {"If-Match is checked before If-None-Match",
       {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}},
       412},
      {"If-Unmodified-Since before If-Modified-Since",
       {{"If-Unmodified-Since", before}, {"If-Modified-Since", at}},
       412},
  };
  for (const Case& c : cases) {
    ResponseWriter w = serve(server_, {"/alphabet.txt", c.headers, c.method});
    EXPECT_EQ(w.status(), c.status) << c.why;
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(w), kAlphabet) << c.why;
      continue;
    }
    // Neither 304 nor 412 carries content or its description.
    EXPECT_EQ(bodyOf(w), "") << c.why;
    EXPECT_FALSE(hasHeader(w, "Content-Type")) << c.why;
    EXPECT_FALSE(hasHeader(w, "Content-Length")) << c.why;
    // Last-Modified is still sent on 304 and on 412.
    EXPECT_EQ(header(w, "Last-Modified"), at) << c.why;
  }
}

TEST_F(FileServerTest, SingleRange) {
  struct Case {
    const char* range;
    const char* contentRange;
    std::string body;
  };
  // bytes=-3 means the last three of 26 bytes, 23-25. An end past the file, as in 25-99, is cut to
  // 25.
  const Case cases[] = {
      {"bytes=2-5", "bytes 2-5/26", "cdef"},
      {"bytes=-3", "bytes 23-25/26", "xyz"},
      {"bytes=20-", "bytes 20-25/26", "uvwxyz"},
      {"bytes=25-99", "bytes 25-25/26", "z"},
  };
  for (const Case& c : cases) {
    ResponseWriter w = serve(server_, {"/alphabet.txt", {{"Range", c.range}}});
    EXPECT_EQ(w.status(), 206) << c.range;
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(header(w, "Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(bodyOf(w), c.body) << c.range;
  }
}

struct Part {
  std::string contentRange;
  std::string contentType;
  std::string bytes;
};

// Splits a multipart/byteranges body at its boundary, checking the framing.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  // The closing delimiter carries its leading CRLF, which belongs to the boundary and not to the
  // last part's bytes.
  const std::string close = "\r\n" + delimiter + "--\r\n";
  EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
  EXPECT_TRUE(body.ends_with(close));
  size_t pos = 0;
  // Each pass takes one part: the delimiter line, header lines up to the blank line, then the
  // bytes up to the next CRLF and delimiter.
  while (body.compare(pos, delimiter.size() + 2, delimiter + "\r\n") == 0) {
    pos += delimiter.size() + 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    EXPECT_NE(headEnd, std::string::npos);
    if (headEnd == std::string::npos) break;
    Part part;
    // Keeps the CRLF of the last header line, so the loop below sees every line terminated.
    std::string head = body.substr(pos, headEnd - pos + 2);
    for (size_t line = 0; line < head.size();) {
      size_t eol = head.find("\r\n", line);
      std::string field = head.substr(line, eol - line);
      line = eol + 2;
      size_t colon = field.find(": ");
      std::string name = field.substr(0, colon), value = field.substr(colon + 2);
      if (name == "Content-Range")
        part.contentRange = value;
      else if (name == "Content-Type")
        part.contentType = value;
      else
        ADD_FAILURE() << "unexpected part header " << field;
    }
    pos = headEnd + 4;
    size_t next = body.find("\r\n" + delimiter, pos);
    // The bytes end where the CRLF before the next delimiter begins.
    part.bytes = body.substr(pos, next - pos);
    parts.push_back(part);
    // Skips that CRLF, so pos rests on the next delimiter, either another part's opening or the
    // closing one.
    pos = next + 2;
  }
  // pos now sits on the closing delimiter just past its CRLF. Adding close's length less those 2
  // bytes must reach exactly the end of the body.
  EXPECT_EQ(pos + close.size() - 2, body.size()) << "trailing bytes after the last part";
  return parts;
}

TEST_F(FileServerTest, SeveralRangesMakeMultipartByteranges) {
  // Three ranges, with optional spaces after commas: 0-1, 24 to the end, and the last byte. The
  // overlapping 24- and -1 still come back as separate parts.
  ResponseWriter w = serve(server_, {"/alphabet.txt", {{"Range", "bytes=0-1, 24-,-1"}}});
  ASSERT_EQ(w.status(), 206);
  EXPECT_FALSE(hasHeader(w, "Content-Range"));
  std::string type = header(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);

  std::string body = bodyOf(w);
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(body.size()));
  std::vector<Part> parts = parseMultipart(body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  // The Content-Type field is left empty here because each part's type is checked against one
  // fixed value below.
  const Part expected[] = {
      {"bytes 0-1/26", "", "ab"}, {"bytes 24-25/26", "", "yz"}, {"bytes 25-25/26", "", "z"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].contentRange, expected[i].contentRange) << i;
    EXPECT_EQ(parts[i].contentType, "text/plain; charset=utf-8") << i;
    EXPECT_EQ(parts[i].bytes, expected[i].bytes) << i;
  }
  // Part bytes come from the file, not from a copy.
  EXPECT_EQ(std::count_if(w.body().begin(), w.body().end(),
                          [](const auto& p) { return std::holds_alternative<FileRange>(p); }),
            3);

  ResponseWriter again = serve(server_, {"/alphabet.txt", {{"Range", "bytes=0-1,3-4"}}});
  EXPECT_NE(header(again, "Content-Type"), type) << "the boundary is drawn anew";
}

TEST_F(FileServerTest, RangesThatCannotOrNeedNotBeServed) {
  ResponseWriter w = serve(server_, {"/alphabet.txt", {{"Range", "bytes=26-40"}}});
  expectPlainError(w, 416, "416 Range Not Satisfiable");
  EXPECT_EQ(header(w, "Content-Range"), "bytes */26");

  // Answered whole: ranges adding up to more than the file, a malformed
  // header (ignored rather than refused), a Range on another method.
  for (const auto& [range, method] :
       std::vector<std::pair<std::string, std::string>>{{"bytes=0-20,5-25", "GET"},
                                                        {"bytes=9-3", "GET"},
                                                        {"lines=1-2", "GET"},
                                                        {"bytes=0-1", "POST"}}) {
    // 0-20 and 5-25 add up to 21 + 21 = 42 bytes, more than the 26 in the file, so the whole file
    // is sent. In 9-3 the end comes before the start.
    ResponseWriter whole = serve(server_, {"/alphabet.txt", {{"Range", range}}, method});
    EXPECT_EQ(whole.status(), 200) << range;
    EXPECT_EQ(bodyOf(whole), kAlphabet) << range;
    EXPECT_FALSE(hasHeader(whole, "Content-Range")) << range;
  }
}

TEST_F(FileServerTest, IfRangeOnlyWithTheExactDate) {
  struct Case {
    std::string ifRange;
    int status;
  };
  // The range is honored only when If-Range equals Last-Modified exactly. Anything else, an entity
  // tag included, gets the whole file.
  const Case cases[] = {
      {httpDate(kModified), 206},
      {httpDate(kModified - 60), 200},  // the file changed since the client's copy
      {httpDate(kModified + 60), 200},  // not the same second either
      {"\"some-etag\"", 200},           // we give out no entity tags
      {"W/\"weak\"", 200},
      {"not a date", 200},
  };
  for (const Case& c : cases) {
    ResponseWriter w =
        serve(server_, {"/alphabet.txt", {{"Range", "bytes=0-2"}, {"If-Range", c.ifRange}}});
    EXPECT_EQ(w.status(), c.status) << c.ifRange;
    EXPECT_EQ(bodyOf(w), c.status == 206 ? "abc" : kAlphabet) << c.ifRange;
  }
}

TEST_F(FileServerTest, RedirectsIndexHtmlAndDirectories) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Locations are relative. An index.html becomes ./, a directory becomes its last segment plus /,
  // and the raw query is carried over after ?.
  const Case cases[] = {
      {"/index.html", "", "./"},
      {"/sub/index.html", "a=1&b", "./?a=1&b"},
      {"/no/such/dir/index.html", "", "./"},  // decided before anything is opened
      {"/sub", "", "sub/"},
      {"/sub", "x=%20", "sub/?x=%20"},
      {"/.", "", "./"},  // the root, named without its "/"
  };
  for (const Case& c : cases) {
    ResponseWriter w = serve(server_, {c.path, {}, "GET", c.query});
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(header(w, "Location"), c.location) << c.path;
    EXPECT_EQ(bodyOf(w), "") << c.path;
  }
  // A path ending in "/" names the directory itself, which is never listed.
  for (const char* path : {"/sub/", "/sub/./", "/"}) {
    expectPlainError(serve(server_, {path}), 404, "404 page not found");
  }
}

TEST_F(FileServerTest, NotFoundAnswers) {
  // A missing file, and a file used as if it were a directory, both give 404. The .. paths are
  // clamped at the root, where no secret file exists, so they miss instead of reaching the file
  // beside root.
  for (const char* path : {"/missing.html", "/page.html/x", "/sub/style.css/more", "/../secret",
                           "/sub/../../secret"}) {
    expectPlainError(serve(server_, {path}), 404, "404 page not found");
  }
  // A NUL would cut the name short and open "page.html".
  expectPlainError(serve(server_, {std::string("/page.html\0.png", 15)}), 404,
                   "404 page not found");
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  // The same name inside root tells a clamped path from an escape. Each form, whether .. steps, a
  // missing leading slash or doubled slashes, must land on root/etc/passwd.
  dir_.write("root/etc/passwd", "the root's own");
  for (const char* path :
       {"/../../etc/passwd", "../etc/passwd", "/etc/../../../etc/passwd", "//etc//passwd"}) {
    ResponseWriter w = serve(server_, {path});
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(bodyOf(w), "the root's own") << path;
  }
}

TEST_F(FileServerTest, FollowsSymbolicLinks) {
  dir_.write("elsewhere/shared.css", "a{}");
  // A link inside the root is followed even though its target lies outside it.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root/linked");
  ResponseWriter w = serve(server_, {"/linked/shared.css"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(bodyOf(w), "a{}");

  // The root itself is often a link to the installed pages.
  fs::create_directory_symlink(dir_ / "root", dir_ / "pages");
  // A root that is itself a link works as well.
  FileServer viaLink((dir_ / "pages").string());
  EXPECT_EQ(bodyOf(serve(viaLink, {"/page.html"})), "<p>hi</p>");
}

TEST_F(FileServerTest, UnreadableFilesAreForbidden) {
  // A FIFO is not a regular file and gets 403. This check runs before the skip, so it holds even
  // when the tests run as root.
  ASSERT_EQ(::mkfifo((dir_ / "root/pipe").c_str(), 0644), 0);
  expectPlainError(serve(server_, {"/pipe"}), 403, "403 Forbidden");

  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads files whatever their mode, so a permission "
                    "failure cannot be provoked";
  }
  // page.html loses every permission, and sub loses search permission so style.css cannot be
  // reached. owner_all restores sub afterwards so it can be traversed again.
  fs::permissions(dir_ / "root/page.html", fs::perms::none);
  expectPlainError(serve(server_, {"/page.html"}), 403, "403 Forbidden");
  fs::permissions(dir_ / "root/sub", fs::perms::owner_read);  // no search permission
  expectPlainError(serve(server_, {"/sub/style.css"}), 403, "403 Forbidden");
  fs::permissions(dir_ / "root/sub", fs::perms::owner_all);
}

TEST_F(FileServerTest, StripsItsPrefix) {
  dir_.write("root/alice/7/cat.png", testing_support::tinyPng());
  // The prefix /uploads/ is removed before the path is looked up under root.
  FileServer uploads((dir_ / "root").string(), "/uploads/");
  ResponseWriter w = serve(uploads, {"/uploads/alice/7/cat.png"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(header(w, "Content-Type"), "image/png");
  EXPECT_EQ(bodyOf(w), testing_support::tinyPng());

  // Requests without the prefix, with different case, or with /uploads missing its trailing slash
  // are all 404.
  for (const char* path : {"/alice/7/cat.png", "/uploads", "/Uploads/alice/7/cat.png"}) {
    expectPlainError(serve(uploads, {path}), 404, "404 page not found");
  }
  // The redirect stays relative to the requested path, so the prefix never appears in Location.
  ResponseWriter dir = serve(uploads, {"/uploads/alice"});
  EXPECT_EQ(dir.status(), 301);
  EXPECT_EQ(header(dir, "Location"), "alice/");
}

// The same handler behind the real server on loopback, in a child process
// of its own: what a client receives once the server has framed the answer
// and sent the file ranges.
class FileServerOverLoopback : public ::testing::Test {
 protected:
  // Writes the files, forks a child that runs the real server until it is killed, then polls until
  // the server accepts connections.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    dir_->write("root/alphabet.txt", kAlphabet);
    dir_->write("root/big.bin", bigFile());
    setModified(dir_->path() / "root/alphabet.txt", kModified);
    // The port is chosen before the fork, so parent and child agree on it.
    port_ = testing_support::freePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child builds its own FileServer from the inherited directory. _exit(3) ends it without
      // running exit handlers.
      FileServer files((dir_->path() / "root").string());
      // serve() comes back only when the listener fails.
      (void)corkboard::http::serve(port_,
                                   [&files](ResponseWriter& w, Request& r) { files.serve(w, r); });
      ::_exit(3);
    }
    ASSERT_GT(pid_, 0);
    waitUntilListening();
  }

  static void TearDownTestSuite() {
    // waitpid reaps the killed child before the scratch files are deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }

  // 1 MiB where byte i is i*131 mod 251; byte 2, for example, is 262 mod 251 = 11. The pattern
  // repeats only every 251 bytes, which does not divide the sizes involved, so shifted or dropped
  // bytes show up as a mismatch.
  static std::string bigFile() {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
  }

  static void waitUntilListening() {
    // 500 attempts 10 ms apart allow about five seconds. A Connection that throws means the server
    // is not listening yet.
    for (int i = 0; i < 500; ++i) {
      try {
        testing_support::Connection probe(port_);
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    FAIL() << "the server never listened on port " << port_;
  }

  static std::string request(std::string_view method, std::string_view target,
                             std::string_view extra = "") {
    // The Host header makes the request valid HTTP/1.1. extra must bring its own CRLF-terminated
    // lines before the blank line that ends the request.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(extra) + "\r\n";
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(FileServerOverLoopback, WholeFilesAndHead) {
  testing_support::Connection c(port_);
  c.send(request("GET", "/big.bin"));
  testing_support::Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(1 << 20));
  // EXPECT_TRUE over == keeps a failure from printing a megabyte of bytes.
  EXPECT_TRUE(r.body == bigFile()) << "the body differs from the file";

  // Same connection: HEAD gets GET's headers and no body, and the
  // connection stays usable after it.
  c.send(request("HEAD", "/alphabet.txt"));
  testing_support::Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "26");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.header("Last-Modified"), httpDate(kModified));
  EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.body, "");
  c.send(request("GET", "/alphabet.txt"));
  EXPECT_EQ(c.read().body, kAlphabet);
}

TEST_F(FileServerOverLoopback, ConditionalAndRangeAnswers) {
  testing_support::Connection c(port_);
  c.send(request("GET", "/alphabet.txt", "If-Modified-Since: " + httpDate(kModified) + "\r\n"));
  testing_support::Response notModified = c.read();
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_FALSE(notModified.hasHeader("Content-Type"));

  // 1000-1009 is ten bytes. -5 is the last five of 1048576 bytes, 1048571 to 1048575.
  c.send(request("GET", "/big.bin", "Range: bytes=1000-1009,-5\r\n"));
  testing_support::Response multi = c.read();
  ASSERT_EQ(multi.status, 206);
  std::string type = multi.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::vector<Part> parts = parseMultipart(multi.body, type.substr(prefix.size()));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].contentRange, "bytes 1000-1009/1048576");
  EXPECT_EQ(parts[0].bytes, bigFile().substr(1000, 10));
  EXPECT_EQ(parts[1].contentRange, "bytes 1048571-1048575/1048576");
  EXPECT_EQ(parts[1].bytes, bigFile().substr((1 << 20) - 5));

  // bytes=26- starts at the file size, so nothing can be satisfied.
  c.send(request("GET", "/alphabet.txt", "Range: bytes=26-\r\n"));
  testing_support::Response unsatisfiable = c.read();
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.header("Content-Range"), "bytes */26");

  c.send(request("GET", "/nothing/here"));
  testing_support::Response missing = c.read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

}  // namespace
