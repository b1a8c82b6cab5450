#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/error.h"

// The pieces of post creation that turn a request into a stored image: the
// request body, the inline or fetched image, its file name, and the file
// written beside the upload tree and renamed into it.
namespace corkboard::api {

// Image subtypes of inline images and extensions of fetched ones that are
// accepted, compared byte for byte ("PNG" is not accepted).
inline constexpr std::array<std::string_view, 3> allowedImageTypes = {"png", "jpeg", "jpg"};
bool isAllowedImageType(std::string_view type);

inline constexpr std::string_view kUploadsRoot = "./uploads";

// Decodes a post creation body: members id (ignored by the caller),
// content, image and is_private, with the JSON reader's error texts
// ("EOF", "unexpected EOF", ...). Author and Timestamp stay zero.
Result<db::Post> decodePostBody(std::string_view body);

struct InlineImage {
  std::string bytes;
  std::string fileName;  // always "image.png", whatever the subtype
};

// Decodes an image text that begins with "data:". Fails with the data URI
// decoder's message, or "invalid media type" unless the type is exactly
// "image" and the subtype is allowed.
Result<InlineImage> decodeInlineImage(std::string_view imageText);

// The file name a fetched image is stored under, from the last path element
// of its URL: "my.cat.png" gives "cat.png", a last element without a dot
// gives "image.png". Fails with "invalid media type" for an extension that
// is not allowed and with `invalid URL escape "%zz"` for a bad escape. The
// name may still be one the file system refuses (empty, or holding a NUL);
// storing it then fails.
Result<std::string> fileNameFromURL(std::string_view url);

// "ROOT/<username>/<post id>", the directory of one post's image.
std::string postDirectory(std::string_view username, int64_t postId,
                          std::string_view uploadsRoot = kUploadsRoot);

// An image file being written. It lives in ROOT/.staging/ (no user name can
// start with a dot, so no upload path reaches it; and it shares the upload
// tree's file system, so the final rename cannot cross devices) under a name
// unique to the request, with mode 0755 before the umask. Whatever does not
// get moved into place is removed when the object goes.
class StagedImage {
 public:
  static Result<StagedImage> create(std::string_view uploadsRoot = kUploadsRoot);

  StagedImage(StagedImage&& other) noexcept;
  StagedImage& operator=(StagedImage&&) = delete;
  StagedImage(const StagedImage&) = delete;
  StagedImage& operator=(const StagedImage&) = delete;
  ~StagedImage();

  // Appends bytes; fails with "write PATH: reason".
  Status write(std::string_view bytes);
  // Appends the body of a GET of `url` (see http_client::get for its rules
  // and errors).
  Status fetch(std::string_view url);
  // Closes the file and renames it to `target`, replacing a file of that
  // name. Fails with "close PATH: reason" or "rename OLD NEW: reason".
  Status moveTo(const std::string& target);

  const std::string& path() const { return path_; }

 private:
  StagedImage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  bool placed_ = false;
};

struct ReceivedImage {
  StagedImage file;
  std::string fileName;
};

// From a post's image text to its bytes in a staged file and its file name:
// an inline "data:" image, or a "url:" image fetched and read in full before
// its name is derived; any other text fails with "invalid image data".
Result<ReceivedImage> receiveImage(std::string_view imageText,
                                   std::string_view uploadsRoot = kUploadsRoot);

}  // namespace corkboard::api
