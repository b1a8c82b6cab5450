/*
 * Runs the server binary as a child process in a chosen working directory, with standard error
 * sent to a log file and the other standard streams to /dev/null. runToExit polls waitpid until
 * the child ends or a deadline passes, then returns the decoded status and the log. ServerProcess
 * polls until a TCP connect to its port succeeds and fails early if the child exits first; stop
 * and the destructor kill it with SIGKILL and reap it. testConfig and prepareWorkDir build the
 * working directory that either one is pointed at.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/scratch.h"

namespace testing_support {
namespace {

pid_t spawn(const std::filesystem::path& dir, const std::filesystem::path& log,
            const std::string& binary, const std::vector<std::string>& env) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips the exit handlers and destructors the child copied from the test process; 127 is
    // also the status for a failed exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // putenv keeps the pointer rather than a copy, and env's strings remain valid in the child
    // until execl replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal maps to 128 plus its number, so SIGKILL (9) gives 137; -1 covers any other state.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ExitResult runToExit(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                     const std::string& binary, const std::vector<std::string>& env) {
  // The log lives in its own ScratchDir and is deleted when this function returns, after it has
  // been read.
  ScratchDir logs;
  auto log = logs / "stderr.log";
  pid_t pid = spawn(dir, log, binary, env);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once, so the deadline is checked every 10 ms.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("process did not exit in time; stderr: " + readFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ExitResult{decodeStatus(status), readFile(log)};
}

std::string testConfig(int port, std::string_view key) {
  return "[general]\nhttp_port = " + std::to_string(port) + "\njwt_key = \"" + std::string(key) +
         "\"\n";
}

void prepareWorkDir(const std::filesystem::path& dir, int port, bool withFlag) {
  writeFile(dir / "config.toml", testConfig(port));
  std::error_code ec;
  // Errors are ignored, so a link already made by an earlier call does not throw.
  // CORKBOARD_SOURCE_DIR comes from the build.
  std::filesystem::create_directory_symlink(
      std::filesystem::path(CORKBOARD_SOURCE_DIR) / "templates", dir / "templates", ec);
  if (withFlag) writeFile(dir / "flag.png", tinyPng());
}

ServerProcess::ServerProcess(const std::filesystem::path& dir, int port, const std::string& binary,
                             const std::vector<std::string>& env)
    : port_(port) {
  // mkstemp creates the file and reserves its name; it is closed at once because the child reopens
  // it with O_TRUNC.
  char tmpl[] = "/tmp/corkboard-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  logPath_ = tmpl;
  pid_ = spawn(dir, logPath_, binary, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // Checked before each probe, so a server that dies is reported with its status and stderr
    // instead of after 30 seconds. Setting pid_ to -1 keeps stop from killing a pid that has
    // already been reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited with status " + std::to_string(decodeStatus(status)) +
                               " before listening; stderr: " + log());
    }
    try {
      // The probe's destructor closes it at once; a connect that succeeds is the only sign of
      // readiness.
      Connection probe(port_);
      return;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run after a throwing constructor, so the child is killed here.
      stop();
      throw std::runtime_error("server never listened; stderr: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove(logPath_, ec);
}

std::string ServerProcess::log() const {
  try {
    return readFile(logPath_);
  } catch (const std::exception&) {
    // A log that cannot be read gives "", so log() can be used inside failure messages.
    return "";
  }
}

bool ServerProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A final check after the deadline counts a line that arrived during the last sleep.
  return log().find(needle) != std::string::npos;
}

void ServerProcess::stop() {
  // The guard makes stop harmless to call twice and after an early exit.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testing_support
