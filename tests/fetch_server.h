#pragma once

// Local servers for the image fetch tests: the Python origin/proxy of
// fetch_server.py, and a listener that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace fetch_test {

// fetch_server.py in a child process, on a port of its own choosing.
class FetchServer {
 public:
  FetchServer() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // Debian's interpreter directly: a version manager's shim on PATH can
      // take most of a second to start.
      const char* script = CORKBOARD_SOURCE_DIR "/tests/fetch_server.py";
      ::execl("/usr/bin/python3", "python3", "-u", script, static_cast<char*>(nullptr));
      ::execlp("python3", "python3", "-u", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    bool ok = f != nullptr && std::fgets(line, sizeof line, f) != nullptr;
    if (f != nullptr) std::fclose(f);
    port_ = ok ? std::atoi(line) : 0;
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("fetch_server.py did not start (is python3 installed?)");
    }
  }
  ~FetchServer() { stop(); }
  FetchServer(const FetchServer&) = delete;
  FetchServer& operator=(const FetchServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request targets received so far, one per line.
  std::string seen() const { return testing_support::get(port_, "/seen").body; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel picks; `addr`
// receives the address. Throws `what` when the socket cannot be set up.
inline int listenOnLoopback(int backlog, sockaddr_in& addr, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what);
  }
  return fd;
}

// A listening socket that never accepts: the kernel completes TCP
// handshakes into its queue, and nothing is ever read or written. With
// `fill` the queue is filled first, so that further connection attempts get
// no answer at all.
class SilentListener {
 public:
  explicit SilentListener(bool fill = false) {
    sockaddr_in a;
    fd_ = listenOnLoopback(0, a, "listener");
    port_ = ntohs(a.sin_port);
    if (fill) {
      for (int& c : fillers_) {
        c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      ::usleep(100'000);
    }
  }
  ~SilentListener() {
    close();
    for (int c : fillers_)
      if (c >= 0) ::close(c);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Closing resets the connections still waiting in the queue.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[2] = {-1, -1};
};

}  // namespace fetch_test
