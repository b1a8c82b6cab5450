/*
 * Keeps the application's SQLite store. InitDB creates the data directory, the connection pool,
 * the users and posts tables and then the admin account, and each exported function then runs one
 * statement on a pooled connection. Parameters bind by position from a list of integers and texts.
 * Result rows are read into User or Post records by matching each column name to an entry in a
 * field table, so every column of a SELECT * needs an entry. Reading stops at the first NULL or
 * unmatched column with an error. The Make functions insert a row and then read it back.
 */
#include "db/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <variant>

#include <fmt/core.h>

#include "db/admin.h"
#include "db/pool.h"
#include "platform/log.h"

namespace corkboard::db {
namespace {

constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, "
    "password TEXT);";
constexpr const char* kCreatePosts =
    "CREATE TABLE IF NOT EXISTS posts (id INTEGER PRIMARY KEY AUTOINCREMENT, author INTEGER, "
    "content TEXT, image TEXT, timestamp INTEGER, is_private BOOLEAN);";

// Made by InitDB before any request exists; never closed.
std::unique_ptr<Pool> dbConn;

// Finalizes the statement when its owning Stmt is destroyed, including on every early error
// return.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

using Param = std::variant<int64_t, std::string_view>;

// Prepares `sql` and binds `params` to placeholders 1, 2, ... in list order, and a bind beyond the
// statement's placeholders fails. SQLITE_TRANSIENT makes SQLite copy each text, so a view needs to
// live only until its bind returns.
Result<Stmt> prepare(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(lastError(db));
  Stmt stmt(raw);
  int i = 1;
  for (const Param& p : params) {
    int rc;
    if (const auto* n = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(raw, i, *n);
    } else {
      auto s = std::get<std::string_view>(p);
      rc = sqlite3_bind_text64(raw, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(lastError(db));
    ++i;
  }
  return stmt;
}

// Runs a statement that returns no rows.
Status exec(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  auto stmt = prepare(db, sql, params);
  if (!stmt) return fail(stmt.error());
  int rc;
  // Any rows produced are stepped past and ignored. Only the final code matters, and only
  // SQLITE_DONE counts as success.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(lastError(db));
  return {};
}

// How one column fills one field of a record. Reading is by column name, so
// an extra column the record has no field for is an error.
template <class T>
struct Field {
  const char* column;
  // Called with the record, the statement positioned on a row, and that column's index. It fails
  // on NULL rather than storing a default.
  std::function<Status(T&, sqlite3_stmt*, int)> read;
};

// For example, column 2 "content" read as string gives: sql: Scan error on column index 2, name
// "content": converting NULL to string is unsupported.
std::unexpected<Error> nullError(int col, const char* name, const char* type) {
  return fail(
      fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} "
                  "is unsupported",
                  col, name, type));
}

template <class T>
Field<T> int64Field(const char* column, int64_t T::*member) {
  return {column, [member, column](T& rec, sqlite3_stmt* s, int col) -> Status {
            if (sqlite3_column_type(s, col) == SQLITE_NULL) return nullError(col, column, "int64");
            rec.*member = sqlite3_column_int64(s, col);
            return {};
          }};
}

template <class T>
Field<T> textField(const char* column, std::string T::*member) {
  return {column, [member, column](T& rec, sqlite3_stmt* s, int col) -> Status {
            if (sqlite3_column_type(s, col) == SQLITE_NULL) return nullError(col, column, "string");
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            // The length is read after sqlite3_column_text, so it counts the UTF-8 bytes, and any
            // embedded NUL bytes are kept.
            rec.*member = std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col)));
            return {};
          }};
}

template <class T>
Field<T> boolField(const char* column, bool T::*member) {
  return {column, [member, column](T& rec, sqlite3_stmt* s, int col) -> Status {
            if (sqlite3_column_type(s, col) == SQLITE_NULL) return nullError(col, column, "bool");
            // Any value above zero is true: 1 and 5 become true, 0 and -1 false.
            rec.*member = sqlite3_column_int64(s, col) > 0;
            return {};
          }};
}

const std::vector<Field<User>>& userFields() {
  // Built once on first use. The column names must match the CREATE TABLE statements, since every
  // SELECT * column needs an entry.
  static const std::vector<Field<User>> fields = {
      int64Field<User>("id", &User::ID),
      textField<User>("name", &User::Username),
      textField<User>("password", &User::Password),
  };
  return fields;
}

const std::vector<Field<Post>>& postFields() {
  static const std::vector<Field<Post>> fields = {
      int64Field<Post>("id", &Post::ID),
      int64Field<Post>("author", &Post::Author),
      textField<Post>("content", &Post::Content),
      textField<Post>("image", &Post::Image),
      int64Field<Post>("timestamp", &Post::Timestamp),
      boolField<Post>("is_private", &Post::IsPrivate),
  };
  return fields;
}

template <class T>
const std::vector<Field<T>>& fieldsOf();
template <>
const std::vector<Field<User>>& fieldsOf<User>() {
  return userFields();
}
template <>
const std::vector<Field<Post>>& fieldsOf<Post>() {
  return postFields();
}

template <class T>
const char* typeName();
template <>
const char* typeName<User>() {
  return "db.User";
}
template <>
const char* typeName<Post>() {
  return "db.Post";
}

// Maps each result column to its field, before any row is read, so a
// column without a field fails the query even when no row matches.
template <class T>
Result<std::vector<const Field<T>*>> mapColumns(sqlite3_stmt* s, std::string_view destType) {
  std::vector<const Field<T>*> mapped;
  int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    std::string_view name = sqlite3_column_name(s, i);
    const Field<T>* found = nullptr;
    for (const auto& f : fieldsOf<T>())
      if (name == f.column) found = &f;
    if (found == nullptr) {
      // For example, a column "email" in a users query gives "missing destination name email in
      // *db.User".
      return fail(fmt::format("missing destination name {} in {}", name, destType));
    }
    mapped.push_back(found);
  }
  return mapped;
}

template <class T>
Status readRow(sqlite3_stmt* s, const std::vector<const Field<T>*>& mapped, T& into) {
  // Entry i of mapped belongs to result column i, so each field reads the value at that same
  // position.
  for (int i = 0; i < static_cast<int>(mapped.size()); ++i) {
    if (auto st = mapped[i]->read(into, s, i); !st) return st;
  }
  return {};
}

template <class T>
Result<T> queryOne(const char* sql, std::initializer_list<Param> params) {
  // stmt is declared after conn and destroyed first, so the statement is finalized before the
  // connection is released.
  auto conn = dbConn->acquire();
  if (!conn) return fail(conn.error());
  sqlite3* db = conn->get();
  auto stmt = prepare(db, sql, params);
  if (!stmt) return fail(stmt.error());
  auto mapped = mapColumns<T>(stmt->get(), fmt::format("*{}", typeName<T>()));
  if (!mapped) return fail(mapped.error());
  int rc = sqlite3_step(stmt->get());
  // No row gives this fixed text. When rows exist, only the first is read.
  if (rc == SQLITE_DONE) return fail("sql: no rows in result set");
  if (rc != SQLITE_ROW) return fail(lastError(db));
  T rec;
  if (auto st = readRow(stmt->get(), *mapped, rec); !st) return fail(st.error());
  return rec;
}

template <class T>
Result<std::vector<T>> queryAll(const char* sql, std::initializer_list<Param> params) {
  auto conn = dbConn->acquire();
  if (!conn) return fail(conn.error());
  sqlite3* db = conn->get();
  auto stmt = prepare(db, sql, params);
  if (!stmt) return fail(stmt.error());
  auto mapped = mapColumns<T>(stmt->get(), fmt::format("*[]{}", typeName<T>()));
  if (!mapped) return fail(mapped.error());
  std::vector<T> out;
  int rc;
  // The whole result is gathered in memory, and an error in any row discards the rows read before
  // it.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    T rec;
    if (auto st = readRow(stmt->get(), *mapped, rec); !st) return fail(st.error());
    out.push_back(std::move(rec));
  }
  if (rc != SQLITE_DONE) return fail(lastError(db));
  return out;
}

// Runs one statement without parameters on a pooled connection, as used for creating the tables at
// start-up.
Status execOnPool(const char* sql) {
  auto conn = dbConn->acquire();
  if (!conn) return fail(conn.error());
  return exec(conn->get(), sql, {});
}

}  // namespace

void InitDB() {
  // Whether this works is not examined: if it fails, opening the file below
  // fails too, and that is the error worth reporting.
  ::mkdir("./data", 0755);
  // Every function in this file dereferences dbConn without a check, so the pool must exist before
  // any of them runs.
  dbConn = std::make_unique<Pool>("./data/app.db");
  // IF NOT EXISTS makes repeated starts harmless, and an existing table keeps its columns
  // unchanged.
  if (auto st = execOnPool(kCreateUsers); !st) {
    log::fatalf("error making users table: {}", st.error().text);
  }
  if (auto st = execOnPool(kCreatePosts); !st) {
    log::fatalf("error making posts table: {}", st.error().text);
  }
  createAdminAccount();
}

Result<User> GetUser(std::string_view name) {
  return queryOne<User>("SELECT * FROM users WHERE name = ?;", {name});
}

Result<User> MakeUser(std::string_view name, std::string_view password) {
  {
    auto conn = dbConn->acquire();
    if (!conn) return fail(conn.error());
    if (auto st = exec(conn->get(), "INSERT INTO users (name, password) VALUES (?, ?);",
                       {name, password});
        !st)
      return fail(st.error());
  }
  // Reading back by name works because name is UNIQUE. A failed insert, such as one with a
  // duplicate name, returns the insert's error instead.
  return GetUser(name);
}

Result<User> GetUserWithID(int64_t id) {
  return queryOne<User>("SELECT * FROM users WHERE id = ?;", {id});
}

Result<std::unordered_map<int64_t, User>> GetUsers() {
  auto users = queryAll<User>("SELECT * FROM users;", {});
  if (!users) return fail(users.error());
  std::unordered_map<int64_t, User> byId;
  byId.reserve(users->size());
  for (auto& u : *users) byId.insert_or_assign(u.ID, std::move(u));
  return byId;
}

Result<std::vector<Post>> GetPostsByUser(const User& user) {
  // Returns everyone's public posts plus the caller's own private ones. No ORDER BY is given.
  return queryAll<Post>("SELECT * FROM posts WHERE is_private = 0 OR author = ?;", {user.ID});
}

Result<std::vector<Post>> GetAllPosts() {
  return queryAll<Post>("SELECT * FROM posts;", {});
}

Result<Post> GetPostByID(int64_t id) {
  return queryOne<Post>("SELECT * FROM posts WHERE id = ?;", {id});
}

Result<Post> MakePost(const Post& post) {
  int64_t id;
  {
    auto conn = dbConn->acquire();
    if (!conn) return fail(conn.error());
    // The row id is read on the connection that inserted, so concurrent
    // inserts elsewhere cannot be mistaken for ours.
    if (auto st = exec(conn->get(),
                       "INSERT INTO posts (author, content, image, timestamp, is_private) VALUES "
                       "(?, ?, ?, ?, ?);",
                       {post.Author, std::string_view(post.Content), std::string_view(post.Image),
                        post.Timestamp, int64_t{post.IsPrivate ? 1 : 0}});
        !st)
      return fail(st.error());
    id = sqlite3_last_insert_rowid(conn->get());
  }
  // The new row is read back through a separate acquire, after the inserting connection has been
  // released.
  return GetPostByID(id);
}

}  // namespace corkboard::db
