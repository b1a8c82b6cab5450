#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

struct sqlite3;

namespace corkboard::db {

// A pool of connections to one database file. Connections are opened on
// demand with no upper limit; at most kMaxIdle idle ones are kept, the rest
// closed when returned. Safe for concurrent use: SQLite itself serialises
// writers at file level, and each operation runs on a connection of its own.
class Pool {
 public:
  static constexpr size_t kMaxIdle = 2;

  explicit Pool(std::string path) : path_(std::move(path)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection borrowed from the pool, given back when it goes.
  class Conn {
   public:
    Conn(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();
    sqlite3* get() const { return db_; }

   private:
    Pool* pool_;
    sqlite3* db_;
  };

  Result<Conn> acquire();

 private:
  Result<sqlite3*> open();
  void release(sqlite3* db);

  std::string path_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

// The text of the connection's last error: the engine's message, followed
// by ": " and the system's reason for open and I/O failures.
std::string lastError(sqlite3* db);

}  // namespace corkboard::db
