#pragma once

// The request and response types that handlers see. Handlers are plain
// synchronous functions; the server runs them on worker threads where
// blocking is harmless, buffers what they write, and sends it afterwards.
// Nothing in this header pulls in Asio or Beast.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corkboard::http {

// Header fields in arrival (or insertion) order; names compare without
// regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  // The first value of that name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target exactly as received
  std::string rawPath;   // escaped path: target up to the first '?'
  std::string path;      // rawPath with its %XX escapes decoded
  std::string rawQuery;  // after the first '?', without it; empty when none
  Headers headers;
  std::string body;  // the whole body; the server bounds its size

  // Values of the named segments of the matched route pattern, unescaped.
  std::vector<std::pair<std::string, std::string>> pathValues;
  std::string_view pathValue(std::string_view name) const;
};

// An open file whose bytes can go to the socket without passing through user
// space. Closed when the last reference goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileRange {
  std::shared_ptr<const File> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One piece of a response body: bytes in memory or a range of an open file.
using BodyPart = std::variant<std::string, FileRange>;

// Collects one answer. Mirrors the usual handler contract: headers may be
// changed until writeHeader (or the first write) fixes the status; a second
// writeHeader is ignored, and a code outside 100..999 becomes 500. The server
// adds Date (unless set) and Content-Length: the size of what was written,
// which is what goes out, except for HEAD, whose body is dropped and which
// keeps a Content-Length the handler set itself.
class ResponseWriter {
 public:
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }
  void writeHeader(int status);
  void write(std::string_view data);
  void writeFile(FileRange range);

  bool headerWritten() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<BodyPart>& body() const { return body_; }
  uint64_t bodySize() const { return body_size_; }

 private:
  Headers header_;
  int status_ = 0;
  std::vector<BodyPart> body_;
  uint64_t body_size_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes a plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", any Content-Length dropped, the status,
// and `message` followed by a newline.
void error(ResponseWriter& w, std::string_view message, int status);

// Answers a redirect to `location` with `status`. For GET and HEAD it also
// sets Content-Type "text/html; charset=utf-8", and for GET writes a short
// HTML body linking to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace corkboard::http
