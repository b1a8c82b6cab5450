#pragma once

#include <string>

#include "platform/http.h"

namespace corkboard::http {

// Serves the files below one directory, read anew on every request: the
// file's bytes with its type, Last-Modified and Accept-Ranges, conditional
// requests (304, 412) and range requests (206, 416), redirects for
// ".../index.html" and for directories named without a final "/", and the
// plain-text 404, 403 and 500 answers. No path leaves the root, but
// symbolic links inside it are followed. Directories are never listed.
//
// Holds no mutable state: one instance may serve any number of threads.
class FileServer {
 public:
  // `root` may be relative; it is taken against the working directory of
  // each request's moment. With a non-empty `stripPrefix`, a request path
  // must begin with it and is served with it removed; any other path is
  // not found.
  explicit FileServer(std::string root, std::string stripPrefix = "");

  // Answers `r` by its (already unescaped) path and its query. Never throws.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  std::string root_;
  std::string strip_prefix_;
};

}  // namespace corkboard::http
