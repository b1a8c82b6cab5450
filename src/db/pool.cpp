/*
 * Hands out SQLite connections to one file: acquire reuses an idle handle or opens a new one, and
 * a Conn's destructor gives it back through release, which keeps at most kMaxIdle handles and
 * closes the rest. The idle list is the only shared state and is touched only under the mutex.
 */
#include "db/pool.h"

#include <sqlite3.h>

#include <utility>

#include "platform/fs.h"

namespace corkboard::db {

// Falls back to the generic text for the primary code when the handle holds no message.
std::string lastError(sqlite3* db) {
  int code = sqlite3_errcode(db);
  int extended = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  if (text.empty()) text = sqlite3_errstr(code);
  // The system's errno means something only for these two kinds of failure.
  if (code == SQLITE_CANTOPEN || (code == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM)) {
    int err = sqlite3_system_errno(db);
    if (err != 0) text += ": " + fs::reason(err);
  }
  return text;
}

Pool::~Pool() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

Pool::Conn::Conn(Conn&& other) noexcept
    : pool_(other.pool_), db_(std::exchange(other.db_, nullptr)) {}

Pool::Conn::~Conn() {
  if (db_ != nullptr) pool_->release(db_);
}

Result<Pool::Conn> Pool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Conn(this, db);
    }
  }
  // Opening happens outside the lock, so a slow open does not hold up other borrowers.
  auto db = open();
  if (!db) return fail(db.error());
  return Conn(this, *db);
}

Result<sqlite3*> Pool::open() {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle, which is closed either way; without one, only the
    // return code has text.
    std::string text = db != nullptr ? lastError(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(text);
  }
  // Applied to every new connection, in this order; a connection whose
  // settings fail is never used.
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma : {"PRAGMA locking_mode = NORMAL;", "PRAGMA synchronous = NORMAL;"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string text = lastError(db);
      sqlite3_close_v2(db);
      return fail(text);
    }
  }
  return db;
}

void Pool::release(sqlite3* db) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(db);
      return;
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace corkboard::db
