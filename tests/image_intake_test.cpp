#include "api/image_intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fetch_server.h"
#include "platform/fs.h"
#include "support/scratch.h"

namespace {

namespace api = corkboard::api;
namespace stdfs = std::filesystem;
using testing_support::ScratchDir;

std::string errorText(const auto& result) {
  return result ? "(no error)" : result.error().text;
}

TEST(FileNameFromURL, DerivesNameFromTheLastPathElement) {
  struct Case {
    std::string url, name;
  };
  const Case cases[] = {
      {"http://h/cat.png", "cat.png"},
      {"http://h/pics/my.cat.png", "cat.png"},  // only the part before the extension
      {"http://h/a.b.c.jpeg", "c.jpeg"},
      {"http://h/cat", "image.png"},
      {"http://h/cat.", "cat"},  // an empty extension is not checked
      {"http://h/.png", ".png"},
      {"http://h/a%20b.png", "a b.png"},
      {"http://h/a+b.jpg", "a+b.jpg"},
      {"http://h/cat.png/", "cat.png"},  // one trailing "/" goes
      {"http://h/cat.png//", "image.png"},
      {"http://localhost", "image.png"},  // a host without a dot
      {"http://localhost/", "image.png"},
      {"http://h/%2E%2E%2Fx.png", "image.png"},  // would leave the directory
      {"http://h/..png", ".png"},
      {"", "image.png"},
      {"nothing", "image.png"},
  };
  for (const Case& c : cases) {
    auto got = api::fileNameFromURL(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().text;
    EXPECT_EQ(*got, c.name) << c.url;
  }
}

TEST(FileNameFromURL, DotNamesFallBack) {
  // "%2e%2e." decodes to "..": never a file name.
  EXPECT_EQ(api::fileNameFromURL("http://h/%2e%2e.").value(), "image.png");
  EXPECT_EQ(api::fileNameFromURL("http://h/%2e.").value(), "image.png");
  // A last element "." gives an empty name, which storing then refuses.
  EXPECT_EQ(api::fileNameFromURL("http://h/.").value(), "");
}

TEST(FileNameFromURL, RefusesOtherExtensionsAndBadEscapes) {
  struct Case {
    std::string url, message;
  };
  const Case cases[] = {
      {"http://h/cat.gif", "invalid media type"},
      {"http://h/cat.PNG", "invalid media type"},
      {"http://h/cat.png?size=2", "invalid media type"},
      {"http://example.com", "invalid media type"},  // the host's last label
      {"http://example.com/", "invalid media type"},
      {"http://h/a%zz.png", "invalid URL escape \"%zz\""},
      {"http://h/a%2.png", "invalid URL escape \"%2.\""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(api::fileNameFromURL(c.url)), c.message) << c.url;
}

TEST(DecodeInlineImage, AcceptsAllowedImageTypesOnly) {
  auto jpeg = api::decodeInlineImage("data:image/jpeg;base64,/9j/4A==");
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().text;
  EXPECT_EQ(jpeg->fileName, "image.png");  // whatever the subtype
  EXPECT_EQ(jpeg->bytes, "\xff\xd8\xff\xe0");

  auto empty = api::decodeInlineImage("data:image/png;base64,");
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_EQ(empty->bytes, "");

  struct Case {
    std::string uri, message;
  };
  const Case refused[] = {
      {"data:image/PNG;base64,AAAA", "invalid media type"},  // by the subtype check
      {"data:Image/png;base64,AAAA", "invalid media type"},  // by the decoder
      {"data:image/gif;base64,AAAA", "invalid media type"},
      {"data:imagery/png;base64,AAAA", "invalid media type"},
      {"data:,hello", "invalid media type"},  // text/plain
      {"data:", "missing comma before data"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(errorText(api::decodeInlineImage(c.uri)), c.message) << c.uri;
  }
}

TEST(DecodePostBody, ReadsThePostMembers) {
  auto post = api::decodePostBody(
      R"({"id":99,"content":"hello","image":"url:http://h/x.png","is_private":true,"author":5})");
  ASSERT_TRUE(post.has_value()) << post.error().text;
  EXPECT_EQ(post->Content, "hello");
  EXPECT_EQ(post->Image, "url:http://h/x.png");
  EXPECT_TRUE(post->IsPrivate);
  EXPECT_EQ(post->Author, 0);  // never from the body
  EXPECT_EQ(post->Timestamp, 0);

  EXPECT_EQ(errorText(api::decodePostBody(R"({"id":1.5})")),
            "json: cannot unmarshal number 1.5 into Go struct field Post.id of type int64");
  EXPECT_EQ(errorText(api::decodePostBody("")), "EOF");
  auto null = api::decodePostBody("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Content, "");
  EXPECT_FALSE(null->IsPrivate);
}

class StagingTest : public ::testing::Test {
 protected:
  std::string root() const { return (scratch.path() / "uploads").string(); }
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    stdfs::path dir = scratch.path() / "uploads" / ".staging";
    if (!stdfs::exists(dir)) return names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().string());
    return names;
  }
  ScratchDir scratch;
};

TEST_F(StagingTest, WritesThenRenamesIntoThePostDirectory) {
  mode_t old = ::umask(022);
  auto image = api::StagedImage::create(root());
  ASSERT_TRUE(image.has_value()) << image.error().text;
  EXPECT_TRUE(image->path().starts_with(root() + "/.staging/")) << image->path();
  ASSERT_TRUE(image->write("\x89PNG"));
  ASSERT_TRUE(image->write("rest"));

  std::string dir = api::postDirectory("bob", 42, root());
  EXPECT_EQ(dir, root() + "/bob/42");
  ASSERT_TRUE(corkboard::fs::mkdirAll(dir, 0755));
  ASSERT_TRUE(image->moveTo(dir + "/image.png")) << "rename";
  ::umask(old);

  EXPECT_EQ(testing_support::readFile(dir + "/image.png"), "\x89PNGrest");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/image.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(staged().empty());
}

TEST_F(StagingTest, RequestsGetFilesOfTheirOwn) {
  auto a = api::StagedImage::create(root());
  auto b = api::StagedImage::create(root());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(staged().size(), 2u);
}

TEST_F(StagingTest, RemovesTheFileOnEveryFailure) {
  {
    auto image = api::StagedImage::create(root());
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(image->write("abandoned"));
    EXPECT_EQ(staged().size(), 1u);
  }
  EXPECT_TRUE(staged().empty());  // dropped without being moved

  std::string dir = api::postDirectory("bob", 1, root());
  ASSERT_TRUE(corkboard::fs::mkdirAll(dir, 0755));
  {
    // The empty file name of a URL ending in "." makes the post directory
    // itself the target.
    auto image = api::StagedImage::create(root());
    ASSERT_TRUE(image.has_value());
    std::string path = image->path();
    EXPECT_EQ(errorText(image->moveTo(dir + "/")),
              "rename " + path + " " + dir + "/: not a directory");
  }
  {
    // A NUL in the name must not cut it short into another name.
    auto image = api::StagedImage::create(root());
    ASSERT_TRUE(image.has_value());
    std::string path = image->path();
    std::string target = dir + "/a" + std::string(1, '\0') + "b.png";
    EXPECT_EQ(errorText(image->moveTo(target)),
              "rename " + path + " " + target + ": invalid argument");
    EXPECT_FALSE(stdfs::exists(dir + "/a"));
  }
  {
    auto image = api::StagedImage::create(root());
    ASSERT_TRUE(image.has_value());
    std::string path = image->path();
    std::string missing = root() + "/nobody/7/image.png";
    EXPECT_EQ(errorText(image->moveTo(missing)),
              "rename " + path + " " + missing + ": no such file or directory");
  }
  EXPECT_TRUE(staged().empty());
}

TEST_F(StagingTest, ReportsAnUploadTreeThatCannotHoldTheStagingDirectory) {
  testing_support::writeFile(scratch.path() / "uploads", "a file, not a directory");
  auto image = api::StagedImage::create(root());
  EXPECT_EQ(errorText(image), "mkdir " + root() + ": not a directory");
}

TEST_F(StagingTest, ReceivesInlineImages) {
  auto got = api::receiveImage("data:image/png;base64,iVBORw==", root());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->fileName, "image.png");
  EXPECT_EQ(testing_support::readFile(got->file.path()), "\x89PNG");

  EXPECT_EQ(errorText(api::receiveImage("DATA:image/png;base64,AAAA", root())),
            "invalid image data");
  EXPECT_EQ(errorText(api::receiveImage("URL:http://h/x.png", root())), "invalid image data");
  EXPECT_EQ(errorText(api::receiveImage("data:image/gif,x", root())), "invalid media type");
}

TEST_F(StagingTest, ReceivesFetchedImagesAndNamesThemAfterTheFetch) {
  fetch_test::FetchServer origin;
  auto got = api::receiveImage("url:" + origin.url("/pics/my.cat.png"), root());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->fileName, "cat.png");
  EXPECT_EQ(testing_support::readFile(got->file.path()), "image bytes for /pics/my.cat.png");

  // The server has been asked before the extension is refused; nothing stays.
  EXPECT_EQ(errorText(api::receiveImage("url:" + origin.url("/cat.gif"), root())),
            "invalid media type");
  EXPECT_NE(origin.seen().find("/cat.gif"), std::string::npos);
  EXPECT_EQ(errorText(api::receiveImage("url:", root())),
            "Get \"\": unsupported protocol scheme \"\"");
  EXPECT_EQ(errorText(api::receiveImage("url:ftp://h/x.png", root())),
            "Get \"ftp://h/x.png\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(staged().size(), 1u);  // only the one still held in `got`
}

}  // namespace
