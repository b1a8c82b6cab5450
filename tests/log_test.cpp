// The two line forms of the logger, and whole lines under concurrency.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/scratch.h"

namespace {

using corkboard::log::formatLine;
using corkboard::log::Level;

// 2026-12-15T13:53:26Z in UTC; the tests pin TZ so the offset is known.
constexpr long long kWhen = 1797342806;

class LogLines : public ::testing::Test {
 protected:
  // Keeps the caller's TZ, so each test may change the zone without the change leaking into later
  // tests.
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    // Tells an unset TZ apart from an empty one, so TearDown can restore exactly the earlier
    // state.
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ, which is needed after both setenv and unsetenv.
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// With false as the third argument, the key-value form results. A message stays bare only if every
// character is in the listed set. Otherwise it is quoted with ", \, newline and tab escaped, valid
// UTF-8 kept as is and a bad byte written as \xff. An empty message drops msg entirely.
TEST_F(LogLines, KeyValueForm) {
  zone("UTC0");
  struct Case {
    Level level;
    const char* msg;
    const char* want;
  } cases[] = {
      {Level::Info, "Starting server on :8080",
       R"(time="2026-12-15T13:53:26Z" level=info msg="Starting server on :8080")"},
      // Bare only for letters, digits and - . / @ ^ + _
      {Level::Error, "a-b.c/d@e^f+g_h9",
       R"(time="2026-12-15T13:53:26Z" level=error msg=a-b.c/d@e^f+g_h9)"},
      {Level::Warning, "login error: empty form",
       R"(time="2026-12-15T13:53:26Z" level=warning msg="login error: empty form")"},
      {Level::Error, "say \"hi\"\\\n\tnow",
       R"(time="2026-12-15T13:53:26Z" level=error msg="say \"hi\"\\\n\tnow")"},
      {Level::Error, "caf\xc3\xa9 \xff",
       R"(time="2026-12-15T13:53:26Z" level=error msg="café \xff")"},
      // An empty message leaves msg out.
      {Level::Debug, "", R"(time="2026-12-15T13:53:26Z" level=debug)"},
      {Level::Fatal, "x", R"(time="2026-12-15T13:53:26Z" level=fatal msg=x)"},
      {Level::Trace, "x", R"(time="2026-12-15T13:53:26Z" level=trace msg=x)"},
      {Level::Panic, "x", R"(time="2026-12-15T13:53:26Z" level=panic msg=x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine(c.level, c.msg, false, 0, kWhen), c.want);
  }
}

TEST_F(LogLines, TimeCarriesTheLocalOffset) {
  // A POSIX zone string gives the offset west of UTC, so -5:30 means five and a half hours east,
  // shown as +05:30.
  zone("IST-5:30");  // POSIX form: no time-zone database needed
  EXPECT_EQ(formatLine(Level::Info, "x", false, 0, kWhen),
            R"(time="2026-12-15T19:23:26+05:30" level=info msg=x)");
  zone("EST5");
  EXPECT_EQ(formatLine(Level::Info, "x", false, 0, kWhen),
            R"(time="2026-12-15T08:53:26-05:00" level=info msg=x)");
}

// The terminal form is a colored four-letter upper-case level, a reset, the seconds in brackets
// padded to four digits, then the message padded with spaces to 44 columns. The message here is 24
// characters, so 20 spaces follow.
TEST_F(LogLines, TerminalForm) {
  std::string msg = "Starting server on :8080";
  EXPECT_EQ(formatLine(Level::Info, msg, true, 3, kWhen),
            "\x1b[36mINFO\x1b[0m[0003] " + msg + std::string(44 - msg.size(), ' '));
  struct Case {
    Level level;
    const char* prefix;
  } cases[] = {
      {Level::Panic, "\x1b[31mPANI"}, {Level::Fatal, "\x1b[31mFATA"},
      {Level::Error, "\x1b[31mERRO"}, {Level::Warning, "\x1b[33mWARN"},
      {Level::Info, "\x1b[36mINFO"},  {Level::Debug, "\x1b[37mDEBU"},
      {Level::Trace, "\x1b[37mTRAC"},
  };
  for (const auto& c : cases) {
    // rfind with start 0 only finds a match at the start, so this is a starts-with check. The
    // colors are ANSI red for panic, fatal and error, yellow for warning, cyan for info and white
    // for debug and trace.
    EXPECT_EQ(formatLine(c.level, "m", true, 0, kWhen).rfind(c.prefix, 0), 0u) << c.prefix;
  }
  // Seconds keep at least four digits; longer messages are not cut.
  std::string longMsg(60, 'x');
  EXPECT_EQ(formatLine(Level::Error, longMsg, true, 12345, kWhen),
            "\x1b[31mERRO\x1b[0m[12345] " + longMsg);
  // Padding counts characters: "é" is one column.
  std::string accented = "caf\xc3\xa9";
  // café is five bytes but four characters, so the padding is 44 - 4 = 40 spaces.
  EXPECT_EQ(formatLine(Level::Info, accented, true, 0, kWhen),
            "\x1b[36mINFO\x1b[0m[0000] " + accented + std::string(40, ' '));
}

// Many threads log at once into one file; every line must come out whole.
TEST(LogOutput, ConcurrentEntriesNeverInterleave) {
  testing_support::ScratchDir dir;
  auto path = (dir / "err.log").string();
  // The fatal entry ends the process, so it runs in a child whose stderr is sent to the file, and
  // the parent checks the results.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    corkboard::log::setLevel(Level::Debug);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i)
          corkboard::log::infof("thread {} entry {} {}", t, i, std::string(200, 'a' + t));
      });
    }
    for (auto& th : threads) th.join();
    // Debug is at or above the set level, so this is written; the trace line below it is not.
    corkboard::log::debug("dropped? no, debug is on");
    corkboard::log::write(Level::Trace, "trace is below debug and never written");
    // Ends the child with status 1, so the child never falls through into the parent's checks.
    corkboard::log::fatal("the end");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a fatal entry ends the process with status 1";

  std::istringstream lines(testing_support::readFile(path));
  // ([a-h])+ must match the whole run of letters, and its capture keeps the last letter matched.
  std::regex whole(R"re(time="[^"]+" level=info msg="thread ([0-7]) entry [0-9]+ ([a-h])+")re");
  int info = 0;
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.find("level=info") != std::string::npos) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      // Thread t writes letter 'a' + t, so for thread 3 the letters must be d.
      EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a') << line;
      ++info;
    }
    last = line;
  }
  // 8 threads of 500 entries each must all appear as whole lines.
  EXPECT_EQ(info, 8 * 500);
  // The fatal entry is written before the exit and after every other entry, so it is the file's
  // last line.
  EXPECT_EQ(last.substr(last.find(" level")), " level=fatal msg=\"the end\"");
}

}  // namespace
