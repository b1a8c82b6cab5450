/*
 * A process-wide logger: an atomic level filters entries, and formatLine renders either an
 * ANSI-coloured line with seconds since start or a key=value line with a local RFC 3339 timestamp.
 * write sends that line to standard error under a mutex, then ends the process for the fatal and
 * panic levels. Whether standard error is a terminal is checked once and cached.
 */
#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/quote.h"
#include "platform/utf8.h"

namespace corkboard::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_out;
// Taken at static initialisation; the terminal form's seconds counter is measured from this
// moment.
const auto g_start = std::chrono::steady_clock::now();

// Indexed by the numeric Level value, so the order must follow the enum.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Values made only of isBareChar characters are written unquoted, and anything else goes through
// quote(). An empty value stays bare, giving "key=". Timestamps contain ':', so the time value is
// always quoted.
void appendValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  bool bare = true;
  for (char c : value) bare = bare && isBareChar(c);
  if (bare) {
    out += value;
  } else {
    out += quote(value);
  }
}

// RFC 3339 in local time with whole seconds; a zero offset is written "Z".
std::string rfc3339(long long unix_time) {
  std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is seconds east of UTC: 19800 gives "+05:30", and -18000 gives "-05:00".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// ANSI foreground codes: red for panic, fatal and error, yellow for warning, cyan for info, white
// for the rest.
int colour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

bool stderrIsTerminal() {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal;
}

}  // namespace

void setLevel(Level level) {
  g_level.store(level);
}
Level level() {
  return g_level.load();
}

std::string formatLine(Level level, std::string_view msg, bool terminal, long long seconds,
                       long long unix_time) {
  std::string_view name = kNames[static_cast<int>(level)];
  if (terminal) {
    // Only one trailing newline is dropped, and only in this form; the key=value form quotes it.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::string upper;
    // The first four letters of the level name are upper-cased by ASCII arithmetic: "warning"
    // becomes "WARN" and "debug" becomes "DEBU".
    for (char c : name.substr(0, 4)) upper.push_back(static_cast<char>(c - 'a' + 'A'));
    // Padding counts characters, not bytes, so non-ASCII messages line up too.
    size_t width = utf8::length(msg);
    // Pads to 44 characters: a 10-character message gets 34 spaces, and one of 44 or more gets
    // none.
    std::string pad(width < 44 ? 44 - width : 0, ' ');
    return fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}{}", colour(level), upper, seconds, msg, pad);
  }
  std::string out;
  appendValue(out, "time", rfc3339(unix_time));
  appendValue(out, "level", name);
  if (!msg.empty()) appendValue(out, "msg", msg);
  return out;
}

void write(Level level, std::string_view msg) {
  // Higher levels are more verbose: with the filter at Info (4), Debug (5) is dropped.
  if (level > g_level.load()) return;
  auto now = std::chrono::system_clock::now();
  long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start)
          .count();
  long long unix_time =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = formatLine(level, msg, stderrIsTerminal(), seconds, unix_time);
  line.push_back('\n');
  {
    std::lock_guard lock(g_out);
    // One write call per entry keeps lines whole even when another process
    // shares the same standard error.
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      // Stops on an error or a zero-byte write, and the rest of that line is not written.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Runs after the lock is released; _Exit skips atexit handlers and static destructors.
  if (level == Level::Fatal) std::_Exit(1);
  if (level == Level::Panic) std::abort();
}

void fatal(std::string_view msg) {
  write(Level::Fatal, msg);
  std::_Exit(1);  // reached only if the level filter dropped the entry
}

}  // namespace corkboard::log
