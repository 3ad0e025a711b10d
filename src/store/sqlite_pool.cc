// The SQLite connection pool: connection set-up, the statement cache, idle
// readers and the writer connection's turns.
#include "store/sqlite_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

// Pool policy.
//
// Readers run side by side: each lease of kind kRead gets a connection of its
// own (an idle one, or a newly opened one), and in WAL mode they never wait
// for the writer.  At most kMaxIdle idle readers stay open so that bursts do
// not leave a crowd of descriptors behind, while steady traffic does not pay
// for a connection set-up per statement.
//
// Writes of this process take turns here, first come first served, on the
// one writer connection.  If each writer had a connection of its own they
// would meet inside SQLite, whose busy handler polls with sleeps: under load
// a writer of this very process can sleep through every release of the lock
// and fail after the 5000 ms timeout, and throughput collapses.  Taking turns
// in the process keeps SQLite's busy timeout for what it is meant for: a
// write lock held by another process.  The writer of the moment also runs
// the queued writes itself for up to 20 ms (each still its own statement and
// its own transaction) before handing the turn on, so the connection does
// not sit idle while the next thread is woken and scheduled.  A write waits in line
// at most as long as the busy timeout and then fails exactly as SQLite would,
// so it never waits much longer than it would have on a connection of its own.

namespace ferro::sqlite {

namespace {

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);
// How long the writer of the moment may go on running queued writes.
constexpr auto kServeBudget = std::chrono::milliseconds(20);
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// The set-up statements, run in this order on every new connection.
constexpr const char* kSetupPragmas[] = {
    "pragma busy_timeout(5000)",
    "pragma journal_mode(WAL)",
};

}  // namespace

Error errorFor(sqlite3* db, int code) {
  const char* text = sqlite3_errstr(code);
  std::string message = text;
  if (db != nullptr) {
    const char* latest = sqlite3_errmsg(db);
    if (latest != nullptr && std::strcmp(latest, text) != 0) {
      message += ": ";
      message += latest;
    }
  }
  message += fmt::format(" ({})", code);
  if (code == SQLITE_BUSY) message += " (SQLITE_BUSY)";
  return Error(std::move(message));
}

Error closedError() { return Error("sql: database is closed"); }

// --- Stmt -------------------------------------------------------------------

Stmt::~Stmt() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Status Stmt::bindText(int index, std::string_view value) {
  // An empty string_view may carry a null pointer, which SQLite would bind
  // as NULL; the table must only ever receive text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return errorFor(conn_->handle(), rc);
  return Ok();
}

Status Stmt::bindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return errorFor(conn_->handle(), rc);
  return Ok();
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorFor(conn_->handle(), rc);
}

Status Stmt::exec() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return row.error();
    if (!*row) return Ok();
  }
}

int64_t Stmt::changes() const { return sqlite3_changes64(conn_->handle()); }

// --- Conn -------------------------------------------------------------------

Result<Conn*> Conn::open(const std::string& filename, OpenMode mode) {
  sqlite3* db = nullptr;
  const int flags = kOpenFlags | (mode == OpenMode::kCreate ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = errorFor(db, rc);
    sqlite3_close(db);  // a failed open may still have allocated a handle
    return err;
  }
  rc = sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    Error err = errorFor(db, rc);
    sqlite3_close(db);
    return err;
  }
  for (const char* pragma : kSetupPragmas) {
    rc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error err = errorFor(db, rc);
      sqlite3_close(db);
      return err;
    }
  }
  return new Conn(db);
}

Result<Stmt> Conn::prepare(const char* sql) {
  for (auto& [text, stmt] : stmts_) {
    if (text == sql) return Stmt(this, stmt);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return errorFor(db_, rc);
  stmts_.emplace_back(sql, stmt);
  return Stmt(this, stmt);
}

Status Conn::close() {
  for (auto& [text, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  Status status;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    status = errorFor(db_, rc);
    // Nothing of ours is left open on it; let SQLite free it when it can.
    sqlite3_close_v2(db_);
  }
  delete this;
  return status;
}

// --- Database ---------------------------------------------------------------

Database::Database(std::string_view path, OpenMode mode)
    : filename_(path.substr(0, path.find('?'))), mode_(mode) {}

Database::~Database() { (void)close(); }

Result<Database::Lease> Database::acquireReader() {
  Conn* conn = nullptr;
  {
    MutexLock lk(mu_);
    if (closed_) return closedError();
    if (!idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    }
  }
  if (conn == nullptr) {
    Result<Conn*> opened = Conn::open(filename_, mode_);
    if (!opened) return opened.error();
    conn = *opened;
  }
  return Lease(this, conn);
}

void Database::releaseReader(Conn* conn) {
  {
    MutexLock lk(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(conn);
      return;
    }
  }
  (void)conn->close();
}

Status Database::write(const WriteFn& fn) {
  mu_.lock();
  if (closed_) {
    mu_.unlock();
    return closedError();
  }
  if (!writing_) {
    writing_ = true;
    return serveWrites(fn);
  }
  // Shared with whoever runs this write or hands it the turn, so that they
  // can wake it after letting go of mu_: a waiter woken under mu_ would only
  // wake to wait for mu_ again.
  auto self = std::make_shared<Waiter>(&fn);
  writeQueue_.push_back(self);
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (self->state == Waiter::kQueued && !closed_) {
    if (mu_.waitUntil(self->cv, deadline) == std::cv_status::timeout) break;
  }
  // Invariant: a waiter is on the queue exactly while its state is kQueued.
  switch (self->state) {
    case Waiter::kQueued: {
      writeQueue_.erase(std::find(writeQueue_.begin(), writeQueue_.end(), self));
      const bool closed = closed_;
      mu_.unlock();
      if (closed) return closedError();
      return errorFor(nullptr, SQLITE_BUSY);
    }
    case Waiter::kRunning:
    case Waiter::kDone: {
      // Another writer has taken it on; `fn` must outlive that run.
      while (self->state != Waiter::kDone) mu_.wait(self->cv);
      Status result = std::move(self->result);
      mu_.unlock();
      return result;
    }
    case Waiter::kTurn:
      break;
  }
  if (closed_) {
    std::shared_ptr<Waiter> next = passWriteTurn();
    mu_.unlock();
    if (next) next->cv.notify_one();
    return closedError();
  }
  return serveWrites(fn);
}

Status Database::serveWrites(const WriteFn& own) {
  const auto start = std::chrono::steady_clock::now();
  Conn* conn = std::exchange(writer_, nullptr);
  mu_.unlock();
  Status result;
  if (conn == nullptr) {
    Result<Conn*> opened = Conn::open(filename_, mode_);
    if (opened) {
      conn = *opened;
    } else {
      result = opened.error();
    }
  }
  if (conn != nullptr) result = own(*conn);
  mu_.lock();

  // Serving others must not hold this caller up for long: not after a slow
  // write (a lock held elsewhere), and only within a short budget.  Each
  // finished waiter is woken once mu_ is released for the next write.
  std::shared_ptr<Waiter> finished;
  for (int served = 0; conn != nullptr && !closed_ && !writeQueue_.empty() && served < kServeMax &&
                       std::chrono::steady_clock::now() - start < kServeBudget;
       ++served) {
    std::shared_ptr<Waiter> w = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    w->state = Waiter::kRunning;
    mu_.unlock();
    if (finished) finished->cv.notify_one();
    Status r = (*w->fn)(*conn);
    mu_.lock();
    w->result = std::move(r);
    w->state = Waiter::kDone;
    finished = std::move(w);
  }

  Conn* surplus = nullptr;
  if (conn != nullptr) {
    if (closed_) {
      surplus = conn;
    } else {
      writer_ = conn;
    }
  }
  std::shared_ptr<Waiter> next = passWriteTurn();
  mu_.unlock();
  if (finished) finished->cv.notify_one();
  if (next) next->cv.notify_one();
  if (surplus != nullptr) (void)surplus->close();
  return result;
}

std::shared_ptr<Database::Waiter> Database::passWriteTurn() {
  // After close() the queued writes fail by themselves (close woke them).
  if (writeQueue_.empty() || closed_) {
    writing_ = false;
    return nullptr;
  }
  std::shared_ptr<Waiter> next = std::move(writeQueue_.front());
  writeQueue_.pop_front();
  next->state = Waiter::kTurn;
  return next;  // the caller wakes it once mu_ is released
}

Status Database::close() {
  std::vector<Conn*> idle;
  {
    MutexLock lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    idle.swap(idle_);
    if (writer_ != nullptr) idle.push_back(std::exchange(writer_, nullptr));
    for (const auto& w : writeQueue_) w->cv.notify_one();
  }
  Status first;
  for (Conn* conn : idle) {
    Status s = conn->close();
    if (!s && first.ok()) first = s;
  }
  return first;
}

}  // namespace ferro::sqlite
