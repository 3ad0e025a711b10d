// A pool of SQLite connections to one database file, safe for many threads.
//
// Every connection is set up the same way before it serves a statement:
// opened read-write-create (read-write only for OpenMode::kExisting) with URI
// names, serialized threading and the default VFS; extended result codes on; "pragma busy_timeout(5000)";
// "pragma journal_mode(WAL)".  A failing step closes the connection and the
// caller gets that step's error.
//
// acquireReader() lends an idle connection or opens one; a Lease gives it
// back when destroyed.  write() runs a write on the one writer connection of
// the process, in turn with the other writers (see the policy in
// sqlite_pool.cc).  After close() no connection is lent and no write runs
// ("sql: database is closed"); connections still lent are closed when they
// come back.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"

namespace ferro::sqlite {

// The error text of a failed SQLite call that returned `code` on `db` (db may
// be null): sqlite3_errstr(code), then ": " and sqlite3_errmsg(db) when that
// differs, then " (code)", then " (SQLITE_BUSY)" when code is exactly 5.
Error errorFor(sqlite3* db, int code);

// "sql: database is closed".
Error closedError();

class Conn;

// Whether opening a connection may create a missing database file.  The
// service creates its database; a tool beside it must never make an empty
// one (at a mistyped path, say) and report on it as if it were the real one.
enum class OpenMode { kCreate, kExisting };

// A prepared statement lent from a connection's cache.  Destroying it resets
// the statement and clears its bindings, which also ends any read
// transaction the statement held open.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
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

  sqlite3_stmt* raw() const { return stmt_; }
  // Rows changed by the last completed INSERT, UPDATE or DELETE.
  int64_t changes() const;

 private:
  Conn* conn_;
  sqlite3_stmt* stmt_;
};

// One set-up connection with its prepared statements.  Used by one thread at
// a time (the pool guarantees it).
class Conn {
 public:
  // Opens and sets up a connection to `filename`.
  static Result<Conn*> open(const std::string& filename, OpenMode mode = OpenMode::kCreate);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The cached statement for `sql`, prepared on first use.  `sql` must be a
  // text with static lifetime (the cache keys on its address).
  Result<Stmt> prepare(const char* sql);

  // Finalizes the cached statements and closes the connection; deletes this.
  Status close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() = default;

  sqlite3* db_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> stmts_;
};

class Database {
 public:
  class Lease {
   public:
    Lease(Database* db, Conn* conn) : db_(db), conn_(conn) {}
    Lease(Lease&& other) noexcept : db_(other.db_), conn_(other.conn_) { other.conn_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_ != nullptr) db_->releaseReader(conn_);
    }
    Conn& conn() { return *conn_; }

   private:
    Database* db_;
    Conn* conn_;
  };

  // A write: statements run on the given connection, all done (reset) when
  // it returns.  It may run on another thread than the caller's, which
  // waits meanwhile.
  using WriteFn = std::function<Status(Conn&)>;

  // `path` is the configured database path; the file name is the part before
  // its first "?".  Opens no connection yet.
  explicit Database(std::string_view path, OpenMode mode = OpenMode::kCreate);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<Lease> acquireReader() EXCLUDES(mu_);

  // Runs `fn` on the writer connection once it is this write's turn and
  // returns its status.  Fails without running it when the database is
  // closed, or when the turn has not come within the busy timeout.
  Status write(const WriteFn& fn) EXCLUDES(mu_);

  // Closes the idle connections and refuses further work.  Returns the first
  // error of closing an idle connection.  Later calls do nothing.
  Status close() EXCLUDES(mu_);

  // Idle reader connections kept open at most.
  static constexpr std::size_t kMaxIdle = 2;
  // Queued writes the writer of the moment runs at most before it hands the
  // turn on; the time budget (20 ms) is usually the bound that ends a turn.
  // Each hand-over leaves the connection idle while the next thread wakes.
  static constexpr int kServeMax = 64;

 private:
  // A write waiting in line.  Its state and result are read and written
  // under the database's mu_.
  struct Waiter {
    explicit Waiter(const WriteFn* f) : fn(f) {}
    const WriteFn* fn;
    std::condition_variable cv;
    // kQueued -> kRunning -> kDone when the writer of the moment runs it;
    // kQueued -> kTurn when the turn is handed to it.
    enum { kQueued, kRunning, kDone, kTurn } state = kQueued;
    Status result;
  };

  void releaseReader(Conn* conn) EXCLUDES(mu_);
  // Holding the turn: runs `own`, then up to kServeMax queued writes, then
  // hands the turn on.  Called with mu_ held; returns with it released.
  Status serveWrites(const WriteFn& own) RELEASE(mu_);
  // Gives the turn to the oldest queued write, which the caller must wake
  // after releasing mu_; null (and nobody writing) when none waits.
  std::shared_ptr<Waiter> passWriteTurn() REQUIRES(mu_);

  const std::string filename_;
  const OpenMode mode_;

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;      // once set it stays set
  std::vector<Conn*> idle_ GUARDED_BY(mu_);  // idle readers, at most kMaxIdle
  Conn* writer_ GUARDED_BY(mu_) = nullptr;   // the writer connection while nobody writes
  bool writing_ GUARDED_BY(mu_) = false;     // someone holds the write turn
  // Writes waiting, oldest first.
  std::deque<std::shared_ptr<Waiter>> writeQueue_ GUARDED_BY(mu_);
};

}  // namespace ferro::sqlite
