/*
 * Turns a post's image text into a file inside the upload tree. receiveImage chooses by prefix:
 * "data:" texts are decoded and type-checked in memory, while "url:" texts are fetched chunk by
 * chunk straight to disk and then named from the URL. In both cases the bytes end up in a
 * StagedImage under ROOT/.staging. The caller later renames that file into postDirectory with
 * moveTo, and the destructor unlinks any staged file that was never placed. decodePostBody reads
 * the JSON request body that carries the image text.
 */
#include "api/image_intake.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/data_uri.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/json_decode.h"
#include "platform/url.h"

namespace corkboard::api {
namespace {

// The name used for every inline image and for any URL whose last element yields no usable name.
constexpr std::string_view kDefaultName = "image.png";

// Empty pieces are kept, so "a//b" gives "a", "", "b" and an empty input gives one empty piece;
// the result is never empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// A name no other request of this or another process picks: the process id,
// a counter, and random bits against a stale file from an earlier process
// with the same id. O_EXCL catches whatever still collides.
std::string stagingName() {
  // Atomic so that requests running at the same time draw distinct counter values without holding
  // a lock.
  static std::atomic<uint64_t> counter{0};
  uint64_t random = 0;
  // A short or failed read leaves the random part at zero; the process id and counter still vary,
  // and create retries on a collision.
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
  return fmt::format("img-{}-{}-{:016x}", getpid(), counter.fetch_add(1), random);
}

}  // namespace

bool isAllowedImageType(std::string_view type) {
  for (std::string_view allowed : allowedImageTypes) {
    if (type == allowed) return true;
  }
  return false;
}

Result<db::Post> decodePostBody(std::string_view body) {
  db::Post post;
  Status st = json::decodeObject(body, "db.Post",
                                 {{"id", &post.ID},
                                  {"content", &post.Content},
                                  {"image", &post.Image},
                                  {"is_private", &post.IsPrivate}});
  if (!st) return std::unexpected(st.error());
  return post;
}

Result<InlineImage> decodeInlineImage(std::string_view imageText) {
  auto uri = data_uri::decode(imageText);
  if (!uri) return std::unexpected(uri.error());
  // Both parts are compared exactly, so "image/PNG" and "IMAGE/png" are refused.
  if (uri->type != "image" || !isAllowedImageType(uri->subtype)) return fail("invalid media type");
  return InlineImage{std::move(uri->data), std::string(kDefaultName)};
}

Result<std::string> fileNameFromURL(std::string_view url) {
  std::string_view t = url;
  if (t.ends_with('/')) t.remove_suffix(1);
  std::vector<std::string_view> pieces = split(t, '/');
  // Fewer than two pieces means the text has no slash at all, as with a bare "cat.png", which
  // falls back to the default name.
  if (pieces.size() < 2) return std::string(kDefaultName);
  std::vector<std::string_view> parts = split(pieces.back(), '.');
  if (parts.size() < 2) return std::string(kDefaultName);

  // Only the part just before the extension is kept: "my.cat.png" is
  // "cat.png".
  std::string_view extension = parts.back();
  std::string_view stem = parts[parts.size() - 2];
  if (!extension.empty() && !isAllowedImageType(extension)) return fail("invalid media type");
  std::string candidate(stem);
  if (!extension.empty()) candidate += fmt::format(".{}", extension);

  // Unescaping happens after the split, so an escaped dot or slash is not treated as a separator;
  // "a%2Fb.png" becomes "a/b.png" here and is caught just below. A bad escape comes back as this
  // call's error.
  auto name = url::pathUnescape(candidate);
  if (!name) return name;
  // An escaped "/" or a dot name would leave the post's directory.
  if (name->find('/') != std::string::npos || *name == "." || *name == "..") {
    return std::string(kDefaultName);
  }
  return name;
}

std::string postDirectory(std::string_view username, int64_t postId, std::string_view uploadsRoot) {
  // The id is written in decimal: ("ann", 7) under "./uploads" gives "./uploads/ann/7".
  return fmt::format("{}/{}/{}", uploadsRoot, username, postId);
}

Result<StagedImage> StagedImage::create(std::string_view uploadsRoot) {
  // Created on every call, so the staging directory appears on first use and may exist already.
  std::string dir = fmt::format("{}/.staging", uploadsRoot);
  if (Status st = fs::mkdirAll(dir, 0755); !st) return std::unexpected(st.error());
  // Up to nine opens are tried. Only EEXIST leads to another try, because a fresh name may be
  // free; any other errno fails at once.
  for (int attempt = 0;; ++attempt) {
    std::string path = fmt::format("{}/{}", dir, stagingName());
    // O_EXCL means an existing file is never opened and overwritten; O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) return StagedImage(fd, std::move(path));
    if (errno != EEXIST || attempt == 8) return fs::pathError("open", path, errno);
  }
}

// The source is left with fd -1, placed set and an empty path, so its destructor neither closes
// nor unlinks anything.
StagedImage::StagedImage(StagedImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      placed_(std::exchange(other.placed_, true)) {
  other.path_.clear();
}

StagedImage::~StagedImage() {
  if (fd_ >= 0) ::close(fd_);
  // After a successful moveTo, placed_ stops the unlink, since the file now lives at the target.
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

Status StagedImage::write(std::string_view bytes) {
  // After moveTo has closed the file, any further write fails with EBADF.
  if (fd_ < 0) return fs::pathError("write", path_, EBADF);
  // write may accept fewer bytes than asked, so the loop continues until all are written; EINTR
  // simply retries.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::pathError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status StagedImage::fetch(std::string_view url) {
  // Each chunk is appended as it arrives, and the Status of that write is what the callback hands
  // back to get.
  return http_client::get(url, [this](std::string_view chunk) { return write(chunk); });
}

Status StagedImage::moveTo(const std::string& target) {
  if (fd_ >= 0) {
    // The descriptor is cleared before close, so a failed close is never retried on a released
    // descriptor. placed_ stays false, so the destructor still removes the staged file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fs::pathError("close", path_, errno);
  }
  // The C call would silently cut the name at the NUL and store the image
  // under another name.
  if (target.find('\0') != std::string::npos) {
    return fail(fmt::format("rename {} {}: {}", path_, target, fs::reason(EINVAL)));
  }
  // On failure placed_ stays false and the staged file is unlinked when the object goes.
  if (Status st = fs::renameFile(path_, target); !st) return st;
  placed_ = true;
  return {};
}

Result<ReceivedImage> receiveImage(std::string_view imageText, std::string_view uploadsRoot) {
  if (imageText.starts_with("data:")) {
    auto image = decodeInlineImage(imageText);
    if (!image) return std::unexpected(image.error());
    auto staged = StagedImage::create(uploadsRoot);
    if (!staged) return std::unexpected(staged.error());
    if (Status st = staged->write(image->bytes); !st) return std::unexpected(st.error());
    // The staged file moves into the result, so cleanup now happens when the caller's
    // ReceivedImage is destroyed.
    return ReceivedImage{std::move(*staged), std::move(image->fileName)};
  }
  if (imageText.starts_with("url:")) {
    std::string_view url = imageText.substr(4);
    auto staged = StagedImage::create(uploadsRoot);
    if (!staged) return std::unexpected(staged.error());
    if (Status st = staged->fetch(url); !st) return std::unexpected(st.error());
    // The name is derived only now: a refused extension is found after the
    // fetch, as members have always seen it.
    auto name = fileNameFromURL(url);
    if (!name) return std::unexpected(name.error());
    return ReceivedImage{std::move(*staged), std::move(*name)};
  }
  return fail("invalid image data");
}

}  // namespace corkboard::api
