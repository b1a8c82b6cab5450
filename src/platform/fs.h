#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// File-system operations whose errors read "op path: reason" (reason in lower
// case, e.g. "open flag.png: no such file or directory"), the form in which
// they reach logs and clients.
namespace corkboard::fs {

// The system's description of errno `err`, in lower case.
std::string reason(int err);

// The error "op path: reason" for errno `err`.
std::unexpected<Error> pathError(std::string_view op, std::string_view path, int err);

Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` with `mode` (before the umask) and writes `data`.
Status writeFile(const std::string& path, std::string_view data, unsigned mode);
// Makes `path` and any missing parents with `mode` (before the umask). A
// directory that exists already is no error.
Status mkdirAll(const std::string& path, unsigned mode);
Status removeFile(const std::string& path);
// Replaces `to` atomically when both lie on one file system.
Status renameFile(const std::string& from, const std::string& to);

}  // namespace corkboard::fs
