// The SQLite connection pool: connection set-up, the statement cache, idle
// readers and the writer connection's turns.
#include "store/sqlite_pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "core/mutex.h"

// Pool policy.
//
// Readers run side by side: each reader lease gets a connection of its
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
// Queued writes the writer of the moment runs at most before it hands the
// turn on; the time budget is usually the bound that ends a turn.  Each
// hand-over leaves the connection idle while the next thread wakes.
constexpr int kServeMax = 64;
// Idle reader connections kept open at most.
constexpr std::size_t kMaxIdle = 2;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// The set-up statements, run in this order on every new connection.
constexpr const char* kSetupPragmas[] = {
    "pragma busy_timeout(5000)",
    "pragma journal_mode(WAL)",
};

Error closedError() { return Error("sql: database is closed"); }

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

Result<std::optional<std::string_view>> Stmt::columnText(int col) const {
  // Every call into SQLite enters the connection's mutex, so the type is
  // asked only when there is no text: for a NULL, or when the conversion
  // ran out of memory (an empty value may also come without a pointer).
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  using Text = std::optional<std::string_view>;
  if (p == nullptr) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return Text();
    if (n != 0) return errorFor(conn_->handle(), SQLITE_NOMEM);
    return Text(std::string_view());
  }
  return Text(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

int64_t Stmt::columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Stmt::columnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

int64_t Stmt::changes() const { return sqlite3_changes64(conn_->handle()); }

// --- Conn -------------------------------------------------------------------

// sqlite3_close_v2 never fails on a handle of ours: what is still open on
// it (nothing, as the statements go first) it finishes when released.
void Conn::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Conn::FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Conn::Conn(DbHandle db) : db_(std::move(db)) {}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::open(const std::string& filename, OpenMode mode) {
  sqlite3* raw = nullptr;
  const int flags = kOpenFlags | (mode == OpenMode::kCreate ? SQLITE_OPEN_CREATE : 0);
  const int opened = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  // Owned at once: a failed open may still have allocated a handle.
  DbHandle db(raw);
  if (opened != SQLITE_OK) return errorFor(db.get(), opened);
  if (int rc = sqlite3_extended_result_codes(db.get(), 1); rc != SQLITE_OK) {
    return errorFor(db.get(), rc);
  }
  for (const char* pragma : kSetupPragmas) {
    if (int rc = sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return errorFor(db.get(), rc);
    }
  }
  return std::unique_ptr<Conn>(new Conn(std::move(db)));
}

Result<Stmt> Conn::prepare(const char* sql) {
  for (auto& [text, stmt] : stmts_) {
    if (text == sql) return Stmt(this, stmt.get());
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return errorFor(db_.get(), rc);
  stmts_.emplace_back(sql, StmtHandle(raw));
  return Stmt(this, raw);
}

// --- Database ---------------------------------------------------------------

namespace {

// A write waiting in line.  Its state and result are read and written under
// the pool's mutex.
struct Waiter {
  explicit Waiter(const Database::WriteFn* f) : fn(f) {}
  const Database::WriteFn* fn;
  std::condition_variable cv;
  // kQueued -> kRunning -> kDone when the writer of the moment runs it;
  // kQueued -> kTurn when the turn is handed to it.
  enum { kQueued, kRunning, kDone, kTurn } state = kQueued;
  Status result;
};

}  // namespace

struct Database::Impl {
  Impl(std::string_view path, OpenMode m) : filename(path.substr(0, path.find('?'))), mode(m) {}

  Result<Lease> acquireReader(Database* owner) EXCLUDES(mu);
  void releaseReader(std::unique_ptr<Conn> conn) EXCLUDES(mu);
  Status write(const WriteFn& fn) EXCLUDES(mu);
  // Holding the turn: runs `own`, then up to kServeMax queued writes, then
  // hands the turn on.  Called with mu held; returns with it released.
  Status serveWrites(const WriteFn& own) RELEASE(mu);
  // Gives the turn to the oldest queued write, which the caller must wake
  // after releasing mu; null (and nobody writing) when none waits.
  std::shared_ptr<Waiter> passWriteTurn() REQUIRES(mu);
  Status close() EXCLUDES(mu);

  const std::string filename;
  const OpenMode mode;

  Mutex mu;
  bool closed GUARDED_BY(mu) = false;                     // once set it stays set
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // idle readers, at most kMaxIdle
  std::unique_ptr<Conn> writer GUARDED_BY(mu);             // the writer connection while nobody writes
  bool writing GUARDED_BY(mu) = false;                    // someone holds the write turn
  // Writes waiting, oldest first.
  std::deque<std::shared_ptr<Waiter>> writeQueue GUARDED_BY(mu);
};

Database::Lease::~Lease() {
  if (conn_ != nullptr) db_->impl_->releaseReader(std::move(conn_));
}

Database::Database(std::string_view path, OpenMode mode) : impl_(std::make_unique<Impl>(path, mode)) {}

Database::~Database() { (void)close(); }

Result<Database::Lease> Database::acquireReader() { return impl_->acquireReader(this); }

Status Database::write(const WriteFn& fn) { return impl_->write(fn); }

Status Database::close() { return impl_->close(); }

const std::string& Database::fileName() const { return impl_->filename; }

ConnLock::ConnLock(Conn& conn) : mu_(sqlite3_db_mutex(conn.handle())) { sqlite3_mutex_enter(mu_); }

ConnLock::~ConnLock() { sqlite3_mutex_leave(mu_); }

Result<Database::Lease> Database::Impl::acquireReader(Database* owner) {
  std::unique_ptr<Conn> conn;
  {
    MutexLock lk(mu);
    if (closed) return closedError();
    if (!idle.empty()) {
      conn = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (conn == nullptr) {
    Result<std::unique_ptr<Conn>> opened = Conn::open(filename, mode);
    if (!opened) return opened.error();
    conn = std::move(*opened);
  }
  return Lease(owner, std::move(conn));
}

void Database::Impl::releaseReader(std::unique_ptr<Conn> conn) {
  MutexLock lk(mu);
  if (!closed && idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  // Otherwise `conn` closes after the lock is let go: parameters outlive
  // the function's locals.
}

Status Database::Impl::write(const WriteFn& fn) {
  mu.lock();
  if (closed) {
    mu.unlock();
    return closedError();
  }
  if (!writing) {
    writing = true;
    return serveWrites(fn);
  }
  // Shared with whoever runs this write or hands it the turn, so that they
  // can wake it after letting go of mu: a waiter woken under mu would only
  // wake to wait for mu again.
  auto self = std::make_shared<Waiter>(&fn);
  writeQueue.push_back(self);
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (self->state == Waiter::kQueued && !closed) {
    if (mu.waitUntil(self->cv, deadline) == std::cv_status::timeout) break;
  }
  // Invariant: a waiter is on the queue exactly while its state is kQueued.
  switch (self->state) {
    case Waiter::kQueued: {
      writeQueue.erase(std::find(writeQueue.begin(), writeQueue.end(), self));
      const bool wasClosed = closed;
      mu.unlock();
      if (wasClosed) return closedError();
      return errorFor(nullptr, SQLITE_BUSY);
    }
    case Waiter::kRunning:
    case Waiter::kDone: {
      // Another writer has taken it on; `fn` must outlive that run.
      while (self->state != Waiter::kDone) mu.wait(self->cv);
      Status result = std::move(self->result);
      mu.unlock();
      return result;
    }
    case Waiter::kTurn:
      break;
  }
  if (closed) {
    std::shared_ptr<Waiter> next = passWriteTurn();
    mu.unlock();
    if (next) next->cv.notify_one();
    return closedError();
  }
  return serveWrites(fn);
}

Status Database::Impl::serveWrites(const WriteFn& own) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Conn> conn = std::move(writer);
  mu.unlock();
  Status result;
  if (conn == nullptr) {
    Result<std::unique_ptr<Conn>> opened = Conn::open(filename, mode);
    if (opened) {
      conn = std::move(*opened);
    } else {
      result = opened.error();
    }
  }
  if (conn != nullptr) result = own(*conn);
  mu.lock();

  // Serving others must not hold this caller up for long: not after a slow
  // write (a lock held elsewhere), and only within a short budget.  Each
  // finished waiter is woken once mu is released for the next write.
  std::shared_ptr<Waiter> finished;
  for (int served = 0; conn != nullptr && !closed && !writeQueue.empty() && served < kServeMax &&
                       std::chrono::steady_clock::now() - start < kServeBudget;
       ++served) {
    std::shared_ptr<Waiter> w = std::move(writeQueue.front());
    writeQueue.pop_front();
    w->state = Waiter::kRunning;
    mu.unlock();
    if (finished) finished->cv.notify_one();
    Status r = (*w->fn)(*conn);
    mu.lock();
    w->result = std::move(r);
    w->state = Waiter::kDone;
    finished = std::move(w);
  }

  // After close() the connection stays with `conn` and closes on return,
  // once every waiter is woken.
  if (!closed) writer = std::move(conn);
  std::shared_ptr<Waiter> next = passWriteTurn();
  mu.unlock();
  if (finished) finished->cv.notify_one();
  if (next) next->cv.notify_one();
  return result;
}

std::shared_ptr<Waiter> Database::Impl::passWriteTurn() {
  // After close() the queued writes fail by themselves (close woke them).
  if (writeQueue.empty() || closed) {
    writing = false;
    return nullptr;
  }
  std::shared_ptr<Waiter> next = std::move(writeQueue.front());
  writeQueue.pop_front();
  next->state = Waiter::kTurn;
  return next;  // the caller wakes it once mu is released
}

Status Database::Impl::close() {
  // Declared first, so that the connections close after the lock is let go.
  std::vector<std::unique_ptr<Conn>> closing;
  MutexLock lk(mu);
  if (closed) return Ok();
  closed = true;
  closing.swap(idle);
  if (writer != nullptr) closing.push_back(std::move(writer));
  for (const auto& w : writeQueue) w->cv.notify_one();
  return Ok();
}

}  // namespace ferro::sqlite
