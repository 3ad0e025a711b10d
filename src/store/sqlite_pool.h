// A pool of SQLite connections (sqlite_conn.h) to one database file, safe
// for many threads.
//
// acquireReader() lends an idle connection or opens one; a Lease gives it
// back when destroyed.  inWriteTurn() runs a write on the one writer
// connection of the process, in turn with the other writers (see the policy
// in sqlite_pool.cc).  Every connection is opened with the pool's OpenMode;
// in a pool opened kReadOnly the writer connection is read-only too, and
// writes fail as SQLite refuses them.  After close() no connection is lent
// and no write runs ("sql: database is closed"); connections still lent are
// closed when they come back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"
#include "store/sqlite_conn.h"

namespace ferro::sqlite {

class ConnectionPool {
 public:
  // A connection lent by acquireReader(); destroying it gives the connection
  // back to the pool (or closes it).
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& conn() { return *conn_; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

    ConnectionPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // A write: statements run on the given connection, all done (reset) when
  // it returns.  It may run on another thread than the caller's, which
  // waits meanwhile.
  using WriteFn = std::function<Status(Conn&)>;

  // `path` is the configured database path; the file name is the part before
  // its first "?".  Opens no connection yet.
  explicit ConnectionPool(std::string_view path, OpenMode mode = OpenMode::kCreate);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  Result<Lease> acquireReader();

  // Runs `fn` on the writer connection once it is this write's turn and
  // returns its status.  Fails without running it when the pool is closed,
  // or when the turn has not come within the busy timeout.
  Status inWriteTurn(const WriteFn& fn);

  // Closes the idle connections and refuses further work.  Later calls do
  // nothing.  Returns Ok: a connection's statements are all finalized before
  // it closes, so SQLite has nothing left that could keep it open.
  Status close();

  // The database file: the configured path up to its first "?".
  const std::string& fileName() const;

 private:
  struct Impl;  // the idle readers, the writer and the queue of writes
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferro::sqlite
