#include "platform/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "platform/byte_range.h"
#include "platform/conditional.h"
#include "platform/error.h"
#include "platform/http_date.h"
#include "platform/mime_sniff.h"
#include "platform/url.h"

namespace corkboard::http {
namespace {

void notFound(ResponseWriter& w) {
  error(w, "404 page not found", 404);
}

// How a failed open(2) looks to the client.
void answerOpenError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // an element of the path is a file, so the rest cannot exist
      notFound(w);
      return;
    case EACCES:
    case EPERM:
      error(w, "403 Forbidden", 403);
      return;
    default:
      error(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request's own URL, query kept, without a body:
// the target is one step away and the browser follows it at once.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", std::move(location));
  w.writeHeader(301);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> typeByExtension(std::string_view path) {
  std::string_view base = baseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return std::nullopt;
}

// The type by extension, else by the file's first bytes. Reads with pread so
// the descriptor's offset stays at 0 for the body.
Result<std::string> contentType(const File& file, std::string_view path) {
  if (auto type = typeByExtension(path)) return std::string(*type);
  std::array<char, kSniffLength> head;
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(file.fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return sniffContentType(std::string_view(head.data(), got));
}

// Random, so that no file can be made to contain the boundary on purpose.
// arc4random_buf cannot fail, which spares the request an error path.
std::string randomBoundary() {
  std::array<unsigned char, 16> bytes;
  ::arc4random_buf(bytes.data(), bytes.size());
  std::string boundary;
  for (unsigned char b : bytes) boundary += fmt::format("{:02x}", b);
  return boundary;
}

void setLength(ResponseWriter& w, uint64_t length) {
  w.header().set("Content-Length", std::to_string(length));
}

// One range as a plain 206; several as multipart/byteranges, each part with
// its own Content-Range, the bytes going straight from the file.
void serveRanges(ResponseWriter& w, const std::shared_ptr<const File>& file,
                 const std::vector<ByteRange>& ranges, uint64_t size, const std::string& type) {
  if (ranges.size() == 1) {
    const ByteRange& only = ranges.front();
    w.header().set("Content-Range", contentRange(only, size));
    w.header().set("Content-Type", type);
    setLength(w, only.length);
    w.writeHeader(206);
    w.writeFile(FileRange{file, only.start, only.length});
    return;
  }
  std::string boundary = randomBoundary();
  std::vector<BodyPart> parts;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head =
        fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                    boundary, contentRange(ranges[i], size), type);
    length += head.size() + ranges[i].length;
    parts.emplace_back(std::move(head));
    parts.emplace_back(FileRange{file, ranges[i].start, ranges[i].length});
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  length += tail.size();
  parts.emplace_back(std::move(tail));

  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  setLength(w, length);
  w.writeHeader(206);
  for (BodyPart& part : parts) {
    if (auto* text = std::get_if<std::string>(&part)) {
      w.write(*text);
    } else {
      w.writeFile(std::get<FileRange>(std::move(part)));
    }
  }
}

void serveRegularFile(ResponseWriter& w, const Request& r, const std::shared_ptr<const File>& file,
                      const struct stat& st, std::string_view path) {
  std::time_t modified = st.st_mtim.tv_sec;  // HTTP dates have whole seconds
  uint64_t size = static_cast<uint64_t>(st.st_size);
  w.header().set("Last-Modified", httpDate(modified));
  switch (evaluatePreconditions(r, modified)) {
    case Precondition::kNotModified:
      w.writeHeader(304);
      return;
    case Precondition::kFailed:
      w.writeHeader(412);
      return;
    case Precondition::kProceed:
      break;
  }
  Result<std::string> type = contentType(*file, path);
  if (!type) {
    error(w, "500 Internal Server Error", 500);
    return;
  }
  w.header().set("Accept-Ranges", "bytes");

  // Ranges are defined for GET; HEAD answers with the headers GET would get.
  std::optional<std::string_view> range = r.headers.get("Range");
  bool rangeApplies =
      range && (r.method == "GET" || r.method == "HEAD") && ifRangeHolds(r, modified);
  RangeSelection selection = rangeApplies ? selectRanges(*range, size) : RangeSelection{};
  switch (selection.kind) {
    case RangeSelection::Kind::kUnsatisfiable:
      w.header().set("Content-Range", fmt::format("bytes */{}", size));
      error(w, "416 Range Not Satisfiable", 416);
      return;
    case RangeSelection::Kind::kPartial:
      serveRanges(w, file, selection.ranges, size, *type);
      return;
    case RangeSelection::Kind::kWhole:
      break;
  }
  w.header().set("Content-Type", *type);
  setLength(w, size);
  w.writeHeader(200);
  w.writeFile(FileRange{file, 0, size});
}

}  // namespace

FileServer::FileServer(std::string root, std::string stripPrefix)
    : root_(root.empty() ? "." : std::move(root)), strip_prefix_(std::move(stripPrefix)) {}

void FileServer::serve(ResponseWriter& w, const Request& r) const {
  std::string_view path = r.path;
  if (!strip_prefix_.empty()) {
    if (!path.starts_with(strip_prefix_)) return notFound(w);
    path.remove_prefix(strip_prefix_.size());
  }
  std::string requested;
  if (!path.starts_with('/')) requested.push_back('/');
  requested.append(path);
  if (requested.ends_with("/index.html")) return localRedirect(w, r, "./");

  // Cleaning a rooted path resolves every ".." below "/", so the result
  // names something inside the root (or, through a link, where it points).
  std::string clean = url::cleanPath(requested);
  // No name on disk holds a NUL; open(2) would stop reading at it and name
  // another file.
  if (clean.find('\0') != std::string::npos) return notFound(w);

  // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below, and
  // regular files ignore the flag.
  int fd = ::open((root_ + clean).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return answerOpenError(w, errno);
  auto file = std::make_shared<const File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error(w, "500 Internal Server Error", 500);

  if (S_ISDIR(st.st_mode)) {
    if (requested.ends_with('/')) return notFound(w);  // never a listing
    return localRedirect(w, r, clean == "/" ? "./" : std::string(baseName(clean)) + "/");
  }
  // Devices, FIFOs and sockets have no fixed bytes to send.
  if (!S_ISREG(st.st_mode)) return error(w, "403 Forbidden", 403);
  serveRegularFile(w, r, file, st, clean);
}

}  // namespace corkboard::http
