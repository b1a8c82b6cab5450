#pragma once

#include <string_view>

#include <fmt/core.h>

// The process-wide logger. Every entry is one line on standard error; entries
// written from several threads at once never interleave. Key=value lines when
// standard error is not a terminal, a coloured short form when it is.
namespace corkboard::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

void setLevel(Level level);
Level level();

// Writes one entry if `level` is enabled. Fatal entries end the process with
// status 1 after the line is out; panic entries abort it.
void write(Level level, std::string_view msg);

// The line an entry would produce, without the trailing newline; `terminal`
// picks the coloured form. `seconds` is the time since start (terminal form)
// and `unix_time` the wall clock (key=value form).
std::string formatLine(Level level, std::string_view msg, bool terminal, long long seconds,
                       long long unix_time);

inline void error(std::string_view msg) {
  write(Level::Error, msg);
}
inline void warning(std::string_view msg) {
  write(Level::Warning, msg);
}
inline void info(std::string_view msg) {
  write(Level::Info, msg);
}
inline void debug(std::string_view msg) {
  write(Level::Debug, msg);
}
[[noreturn]] void fatal(std::string_view msg);

template <class... Args>
void errorf(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warningf(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void infof(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace corkboard::log
