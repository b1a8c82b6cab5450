// Start-up of the real binary: configuration failures, storage failures and
// the first-run seeding, each in a scratch working directory.

#include <sqlite3.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/scratch.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A fatal entry in the key=value form the log uses when stderr is a file.
bool hasFatal(const std::string& log, const std::string& msg) {
  // The pattern requires an RFC 3339 timestamp ending in Z or a numeric offset, then level=fatal
  // and msg as a literal. regex_replace backslash-escapes each metacharacter, so the dot in "open
  // flag.png: ..." matches only a dot. The closing quote and "\n" make the message match whole, so
  // a longer message that merely starts with msg fails.
  std::regex line(
      "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
      "(Z|[+-][0-9]{2}:[0-9]{2})\" level=fatal msg=\"" +
      std::regex_replace(msg, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"\n");
  // regex_search lets the entry sit anywhere among other log lines.
  return std::regex_search(log, line);
}

// One row of the configuration table: rows with status 2 expect a bare one-line error, rows with
// status 1 a fatal log entry.
struct ConfigCase {
  const char* name;
  const char* file;  // nullptr: no config.toml at all
  // Expected exit status of the binary.
  int status;
  const char* stderrText;  // exact for status 2, the fatal message's start for 1
};

TEST(Startup, ConfigurationFailuresStopBeforeAnythingIsCreated) {
  // Status 2 rows are files that are absent or cannot be decoded: wrong types, syntax errors, a
  // key or table defined twice. Status 1 rows decode but give no non-empty jwt_key under
  // [general].
  const ConfigCase cases[] = {
      {"missing file", nullptr, 2, "open config.toml: no such file or directory\n"},
      {"port as a string", "[general]\nhttp_port = \"9000\"\njwt_key = \"k\"\n", 2, nullptr},
      {"key as an integer", "[general]\njwt_key = 5\n", 2, nullptr},
      {"syntax error", "[general\njwt_key = \"k\"\n", 2, nullptr},
      {"key defined twice", "[general]\njwt_key = \"a\"\njwt_key = \"b\"\n", 2, nullptr},
      {"table defined twice", "[general]\njwt_key = \"a\"\n[general]\nhttp_port = 1\n", 2, nullptr},
      {"empty file", "", 1, nullptr},
      {"no general table", "[other]\njwt_key = \"k\"\n", 1, nullptr},
      {"empty key", "[general]\njwt_key = \"\"\n", 1, nullptr},
      {"key only at top level", "jwt_key = \"k\"\n[general]\nhttp_port = 1\n", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.file != nullptr) dir.write("config.toml", c.file);
    // flag.png is written even when config.toml is not, so the last check can prove start-up left
    // the seed image alone.
    dir.write("flag.png", tinyPng());
    auto r = runToExit(dir.path());
    // stderr is streamed into the failure message so the actual output appears next to the wrong
    // status.
    EXPECT_EQ(r.status, c.status) << r.stderrText;
    if (c.status == 2) {
      // One line: the error's text and nothing else.
      ASSERT_FALSE(r.stderrText.empty());
      // find('\n') equals size()-1 only when the single newline is the final byte: "a\n" gives 1
      // == 1, while "a\nb\n" gives 1 != 3.
      EXPECT_EQ(r.stderrText.find('\n'), r.stderrText.size() - 1) << r.stderrText;
      // No "level=" means the error was printed plainly, not through the key=value logger.
      EXPECT_EQ(r.stderrText.find("level="), std::string::npos) << r.stderrText;
      if (c.stderrText != nullptr) {
        EXPECT_EQ(r.stderrText, c.stderrText);
      }
    } else {
      // No status-1 row has stderrText set, so only the presence of a fatal entry is checked, not
      // its text.
      EXPECT_NE(r.stderrText.find("level=fatal"), std::string::npos) << r.stderrText;
    }
    // A missing data directory shows that no database was opened or created.
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing may be created on a config failure";
    EXPECT_TRUE(fs::exists(dir / "flag.png"));
  }
}

// A directory named config.toml can be opened but not read, so the error starts with "read" rather
// than "open".
TEST(Startup, ConfigThatIsADirectoryIsAReadFailure) {
  ScratchDir dir;
  fs::create_directory(dir / "config.toml");
  auto r = runToExit(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.stderrText, "read config.toml: is a directory\n");
}

TEST(Startup, WrongTypeNamesTheKey) {
  ScratchDir dir;
  dir.write("config.toml", "[general]\nhttp_port = \"9000\"\njwt_key = \"k\"\n");
  auto r = runToExit(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.stderrText.find("http_port"), std::string::npos) << r.stderrText;
}

// 4096 bytes of 'x' are not a database file. The failure surfaces at the first statement, making
// the users table, and ends start-up with status 1.
TEST(Startup, FileThatIsNoDatabaseStopsStartUp) {
  ScratchDir dir;
  prepareWorkDir(dir.path(), freePort());
  dir.write("data/app.db", std::string(4096, 'x'));
  auto r = runToExit(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasFatal(r.stderrText, "error making users table: file is not a database"))
      << r.stderrText;
}

// A plain file named data takes the place of the data directory; the expected text shows the
// failure is reported by the database open, with the table step as prefix.
TEST(Startup, DataDirectoryThatCannotBeMadeIsReportedByTheOpen) {
  ScratchDir dir;
  prepareWorkDir(dir.path(), freePort());
  dir.write("data", "a file where the directory should be");
  auto r = runToExit(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasFatal(r.stderrText,
                       "error making users table: unable to open database file: not a directory"))
      << r.stderrText;
}

// Rows of the users and posts tables, for before/after comparisons.
std::string dump(const fs::path& db_path) {
  // UNION ALL needs both SELECTs to give six columns, so users rows are padded with two empty
  // strings. Posts fold timestamp and is_private into one "timestamp/is_private" column.
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  std::string out;
  sqlite3_exec(
      db,
      "SELECT 'u', id, name, password, '' , '' FROM users UNION ALL "
      "SELECT 'p', id, author, content, image, timestamp || '/' || is_private FROM posts;",
      [](void* o, int n, char** v, char**) {
        auto* s = static_cast<std::string*>(o);
        // NULL columns print as "NULL", so a missing value differs from an empty one.
        for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + "|";
        *s += "\n";
        // Returning 0 keeps sqlite3_exec going through every row; a nonzero return would abort it.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(Startup, FirstRunSeedsAdministratorAndSecondRunChangesNothing) {
  ScratchDir dir;
  int port = freePort();
  prepareWorkDir(dir.path(), port);
  {
    ServerProcess server(dir.path(), port);
    // The constructor returns once the port accepts connections; the log line also confirms the
    // port the server reports. The closing brace kills the server before files are inspected.
    EXPECT_TRUE(server.waitForLog("msg=\"Starting server on :" + std::to_string(port) + "\""))
        << server.log();
  }
  // After the first run flag.png is gone from the working directory and its bytes sit under
  // uploads/admin/1.
  EXPECT_FALSE(fs::exists(dir / "flag.png"));
  EXPECT_EQ(readFile(dir / "uploads/admin/1/flag.png"), tinyPng());
  std::string rows = dump(dir / "data/app.db");
  // User 1 is admin with the literal text "disabled" in its password column.
  EXPECT_NE(rows.find("u|1|admin|disabled|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("p|1|1|meow meow|flag.png|"), std::string::npos) << rows;
  // "/1|" matches the end of the timestamp/is_private column when is_private is 1.
  EXPECT_NE(rows.find("/1|"), std::string::npos) << "seed post must be private: " << rows;

  // A new flag.png before the second start: with the administrator already present, seeding must
  // not run, so this file, the rows and the stored image all stay as they were.
  dir.write("flag.png", "a new seed that must be left alone");
  { ServerProcess server(dir.path(), port); }
  EXPECT_EQ(dump(dir / "data/app.db"), rows);
  EXPECT_EQ(dir.read("flag.png"), "a new seed that must be left alone");
  EXPECT_EQ(readFile(dir / "uploads/admin/1/flag.png"), tinyPng());
}

// Without flag.png the user and post rows are already stored when opening the image fails, and
// start-up ends with status 1.
TEST(Startup, FirstRunWithoutSeedImageStopsAfterStoringRows) {
  ScratchDir dir;
  int port = freePort();
  prepareWorkDir(dir.path(), port, /*withFlag=*/false);
  auto r = runToExit(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasFatal(r.stderrText, "open flag.png: no such file or directory")) << r.stderrText;
  std::string rows = dump(dir / "data/app.db");
  EXPECT_NE(rows.find("u|1|admin|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("p|1|1|meow meow|flag.png|"), std::string::npos) << rows;

  // The next start finds the account and goes on to serve; the seed post
  // stays without its image.
  ServerProcess server(dir.path(), port);
  // The constructor returning shows the second start reaches listening; the rows are unchanged and
  // no image is copied.
  EXPECT_EQ(dump(dir / "data/app.db"), rows);
  EXPECT_FALSE(fs::exists(dir / "uploads/admin/1/flag.png"));
}

// ServerProcess probes the chosen port, so the server starts only if it read HTTP_PORT from
// [GENERAL]; the unknown table must not stop start-up.
TEST(Startup, UpperCaseTableAndKeysChooseThePort) {
  ScratchDir dir;
  int port = freePort();
  prepareWorkDir(dir.path(), port);
  dir.write("config.toml", "[GENERAL]\nHTTP_PORT = " + std::to_string(port) +
                               "\nJWT_KEY = \"some key\"\n[unknown]\nx = 1\n");
  ServerProcess server(dir.path(), port);
  auto log = server.log();
  EXPECT_NE(log.find("level=info msg=\"Starting server on :" + std::to_string(port) + "\""),
            std::string::npos)
      << log;
}

// Both directories name the same port; while the first server holds it, the second must exit with
// status 1 and a bind error.
TEST(Startup, PortInUseIsFatal) {
  ScratchDir first_dir, second_dir;
  int port = freePort();
  prepareWorkDir(first_dir.path(), port);
  prepareWorkDir(second_dir.path(), port);
  ServerProcess first(first_dir.path(), port);
  auto r = runToExit(second_dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.stderrText.find("level=fatal"), std::string::npos) << r.stderrText;
  EXPECT_NE(r.stderrText.find("address already in use"), std::string::npos) << r.stderrText;
}

}  // namespace
