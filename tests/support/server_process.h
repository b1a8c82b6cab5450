#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The exit of a process that ran to its end.
struct ExitResult {
  int status = -1;  // exit status, or 128+signal
  std::string stderrText;
};

// Runs `binary` (by default the real corkboard) with no arguments in `dir`,
// standard error captured, and waits up to `timeout` for it to exit.
ExitResult runToExit(const std::filesystem::path& dir,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& binary = CORKBOARD_BINARY,
                     const std::vector<std::string>& env = {});

// Writes a config.toml for `port` with a fixed test key.
std::string testConfig(int port, std::string_view key = "test-key-0123456789");

// Prepares `dir` as a working directory: config.toml, a link to the
// repository's templates and (unless told not to) a seed flag.png.
void prepareWorkDir(const std::filesystem::path& dir, int port, bool withFlag = true);

// A running server process in a working directory. Killed when destroyed.
class ServerProcess {
 public:
  // Starts `binary` in `dir` and waits until it accepts connections on
  // `port` (throws if it exits first or never listens).
  ServerProcess(const std::filesystem::path& dir, int port,
                const std::string& binary = CORKBOARD_BINARY,
                const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the process wrote on standard error so far.
  std::string log() const;
  // Waits until standard error holds `needle`.
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Kills the process and waits for it.
  void stop();

 private:
  std::filesystem::path logPath_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
