// A server for tests: the real route table, each route answered by a
// handler that reports what the router handed it, plus a few routes under
// /_t/ that exercise the server itself (slow handlers, file ranges, large
// bodies, the answer helpers). Started like corkboard: no arguments, in a
// working directory with config.toml.

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/api.h"
#include "config/reader.h"
#include "platform/file_server.h"
#include "platform/log.h"
#include "platform/router.h"
#include "platform/server.h"

namespace {

using namespace corkboard;

// Plain-text report, one "key=value" per line; tests look for lines in it.
http::Handler recorder(std::string_view pattern) {
  return [pattern = std::string(pattern)](http::ResponseWriter& w, http::Request& r) {
    std::string out = "route=" + pattern + "\nmethod=" + r.method + "\nrawPath=" + r.rawPath +
                      "\npath=" + r.path + "\nquery=" + r.rawQuery + "\n";
    for (const auto& [name, value] : r.pathValues) out += "value:" + name + "=" + value + "\n";
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(out);
  };
}

void handleSleep(http::ResponseWriter& w, http::Request& r) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(r.pathValue("ms")))));
  w.write("slept");
}

// Holds the process-wide lock for a while, as the account handlers do.
void handleHoldLock(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(api::handlerMutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(r.pathValue("ms")))));
  w.write("held");
}

void handleEcho(http::ResponseWriter& w, http::Request& r) {
  w.header().set("X-Body-Length", std::to_string(r.body.size()));
  w.write(r.body);
}

// "head-" + bytes 2..6 of file.bin + "-mid-" + all of file.bin + "-tail",
// with Content-Length set by the handler as the file server does.
void handleFileParts(http::ResponseWriter& w, http::Request&) {
  int fd = ::open("file.bin", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    http::error(w, "no file.bin", 500);
    return;
  }
  auto file = std::make_shared<const http::File>(fd);
  uint64_t size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
  w.header().set("Content-Length", std::to_string(5 + 5 + 5 + size + 5));
  w.write("head-");
  w.writeFile({file, 2, 5});
  w.write("-mid-");
  w.writeFile({file, 0, size});
  w.write("-tail");
}

void handleBig(http::ResponseWriter& w, http::Request& r) {
  w.write(std::string(std::stoul(std::string(r.pathValue("bytes"))), 'x'));
}

void handleJsonError(http::ResponseWriter& w, http::Request& r) {
  api::respondWithError(w, Error{r.body});
}

void handleRedirectError(http::ResponseWriter& w, http::Request& r) {
  api::redirectWithError(w, r, "/login", Error{r.body});
}

void handleThrow(http::ResponseWriter&, http::Request&) {
  throw std::runtime_error("handler failed on purpose");
}

void handleClose(http::ResponseWriter& w, http::Request&) {
  w.header().set("Connection", "close");
  w.write("bye");
}

}  // namespace

int main() {
  log::setLevel(log::Level::Debug);
  config::ReadConfig();

  http::Router router;
  auto add = [&](std::string_view pattern, http::Handler h) {
    if (auto st = router.handle(pattern, std::move(h)); !st) log::fatal(st.error().text);
  };
  for (auto pattern : api::kRoutePatterns) add(pattern, recorder(pattern));
  add("GET /_t/sleep/{ms}", handleSleep);
  add("GET /_t/hold-lock/{ms}", handleHoldLock);
  add("POST /_t/echo", handleEcho);
  add("GET /_t/file", handleFileParts);
  add("GET /_t/big/{bytes}", handleBig);
  add("POST /_t/json-error", handleJsonError);
  add("/_t/redirect-error", handleRedirectError);
  add("GET /_t/throw", handleThrow);
  add("GET /_t/close", handleClose);
  // Files below ./files in the working directory, through the same file
  // handler the board's pages and images use (benchmarks serve from it).
  auto files = std::make_shared<const http::FileServer>("./files", "/_t/files/");
  add("GET /_t/files/", [files](http::ResponseWriter& w, http::Request& r) { files->serve(w, r); });

  auto port = config::appConfig.General.HttpPort;
  log::infof("Starting server on :{}", port);
  auto st = http::serve(port, http::Router::share(std::move(router)));
  log::fatal(st ? "http: server stopped" : st.error().text);
}
