/*
 * Wraps POSIX file calls so that each failure comes back as "op path: reason", built by pathError
 * and reason. Fd closes a descriptor on every return path, and writeFile takes it back with
 * release so that close's own failure can be reported. mkdirAll makes parents before children by
 * recursion.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

namespace corkboard::fs {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  // Takes ownership; a negative value, such as a failed open's result, is held but never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::unexpected<Error> pathError(std::string_view op, std::string_view path, int err) {
  return fail(fmt::format("{} {}: {}", op, path, reason(err)));
}

std::string reason(int err) {
  std::string text = std::strerror(err);
  // Only ASCII capitals are lowered; other bytes of the message pass through unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return pathError("open", path, errno);
  size_t done = 0;
  // write may take only part of the data; each pass resumes at done.
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Closed here rather than by Fd, whose destructor drops close's result.
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return {};
}

Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another request may have made it meanwhile; that is success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Names both paths, which pathError's single path cannot.
    return fail(fmt::format("rename {} {}: {}", from, to, reason(errno)));
  }
  return {};
}

}  // namespace corkboard::fs
