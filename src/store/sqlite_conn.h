// One SQLite connection, set up the store's way, and its prepared statements.
//
// Every connection is set up the same way before it serves a statement:
// opened with URI names, serialized threading and the default VFS, read-write
// and creating a missing file (OpenMode::kCreate), read-write on an existing
// file only (kExisting), or read-only (kReadOnly); extended result codes on;
// then the set-up statements of store/schema.h: for a connection that may
// write "pragma busy_timeout(5000)" and "pragma journal_mode(WAL)", for a
// read-only one the busy timeout and a read of the schema, which leaves the
// file's journal mode as it is.  A failing step closes the connection and
// the caller gets that step's error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

// SQLite's own handle types (sqlite3.h declares them the same way).
struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace ferro::sqlite {

// The error text of a failed SQLite call that returned `code` on `db` (db may
// be null): sqlite3_errstr(code), then ": " and sqlite3_errmsg(db) when that
// differs, then " (code)", then " (SQLITE_BUSY)" when code is exactly 5.
Error errorFor(sqlite3* db, int code);

class Conn;

// What opening a connection may do to the file.  The service creates its
// database.  A tool beside it must never make an empty one (at a mistyped
// path, say) and report on it as if it were the real one; and where it only
// reads, it must not change the file at all (not even its journal mode).
enum class OpenMode { kCreate, kExisting, kReadOnly };

// A prepared statement lent from a connection's cache.  Destroying it resets
// the statement and clears its bindings, which also ends any read
// transaction the statement held open.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds a text with its full length, unchanged; an empty text binds as an
  // empty text, never as NULL.
  Status bindText(int index, std::string_view value);
  Status bindInt64(int index, int64_t value);

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps to the end; for statements that yield no rows.
  Status exec();
  // Steps through every row, calling each() (returning a Status) while the
  // row is ready; stops at the first failure of a step or of each().
  template <typename Fn>
  Status forEachRow(Fn&& each) {
    for (;;) {
      Result<bool> row = step();
      if (!row) return row.error();
      if (!*row) return Ok();
      if (Status s = each(); !s) return s;
    }
  }

  // Readers of column `col` (from 0) of the row step() made ready.
  //
  // columnText() converts as SQLite does: TEXT unchanged, a BLOB's bytes, a
  // number in SQLite's text form.  nullopt stands for NULL; it fails only
  // when SQLite runs out of memory converting.  The view lasts until the
  // next step() or the statement's end.
  Result<std::optional<std::string_view>> columnText(int col) const;
  // The value as a 64-bit integer (SQLite's conversion; NULL reads as 0).
  int64_t columnInt64(int col) const;
  // The column's name in the result ("" when SQLite cannot give it).
  std::string_view columnName(int col) const;

  // Rows changed by the last completed INSERT, UPDATE or DELETE.
  int64_t changes() const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  Conn* conn_;
  sqlite3_stmt* stmt_;
};

// One set-up connection with its prepared statements.  Used by one thread at
// a time (the pool guarantees it).  Destroying it finalizes the statements
// and closes the connection.
class Conn {
 public:
  // Opens and sets up a connection to `filename`.
  static Result<std::unique_ptr<Conn>> open(const std::string& filename,
                                            OpenMode mode = OpenMode::kCreate);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The cached statement for `sql`, prepared on first use.  `sql` must be a
  // text with static lifetime (the cache keys on its address).
  Result<Stmt> prepare(const char* sql);

  // The path of the main database file as SQLite resolved it.
  std::string fileName() const;

  // Runs every statement of `sql` in turn, uncached (for set-up and
  // layout changes that run once); stops at the first failure.
  Status execScript(const std::string& sql);

  // For SQLite calls this class does not wrap (the backup API, the
  // connection's mutex).
  sqlite3* handle() const { return db_.get(); }

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
  using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

  explicit Conn(DbHandle db);

  // Declared before the statements, so that they are finalized first.
  DbHandle db_;
  std::vector<std::pair<const char*, StmtHandle>> stmts_;
};

// Runs `fn` inside one transaction taken with the write lock at once (BEGIN
// IMMEDIATE): committed when `fn` succeeds, rolled back when it or the
// commit fails.  Not nested: the connection must be in autocommit mode.
Status inTransaction(Conn& conn, const std::function<Status()>& fn);

// Holds a connection's (recursive) mutex on this thread while it lives.  A
// caller that has a connection to itself for many calls takes it once, so
// that SQLite's own lock and unlock in every step and column call become
// re-entries.
class ConnLock {
 public:
  explicit ConnLock(Conn& conn);
  ~ConnLock();
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  sqlite3_mutex* mu_;
};

}  // namespace ferro::sqlite
