// The SQLite connection pool: idle readers and the writer connection's turns.
#include "store/sqlite_pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
// not sit idle while the next thread is woken and scheduled.  A write waits
// in line at most as long as the busy timeout and then fails exactly as
// SQLite would, so it never waits much longer than it would have on a
// connection of its own.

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

Error closedError() { return Error("sql: database is closed"); }

// A write waiting in line.  Its state and result are read and written under
// the pool's mutex.
struct Waiter {
  explicit Waiter(const ConnectionPool::WriteFn* f) : fn(f) {}
  const ConnectionPool::WriteFn* fn;
  std::condition_variable cv;
  // kQueued -> kRunning -> kDone when the writer of the moment runs it;
  // kQueued -> kTurn when the turn is handed to it.
  enum { kQueued, kRunning, kDone, kTurn } state = kQueued;
  Status result;
};

}  // namespace

struct ConnectionPool::Impl {
  Impl(std::string_view path, OpenMode m) : filename(path.substr(0, path.find('?'))), mode(m) {}

  Result<Lease> acquireReader(ConnectionPool* owner) EXCLUDES(mu);
  void releaseReader(std::unique_ptr<Conn> conn) EXCLUDES(mu);
  Status inWriteTurn(const WriteFn& fn) EXCLUDES(mu);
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
  bool closed GUARDED_BY(mu) = false;                      // once set it stays set
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // idle readers, at most kMaxIdle
  std::unique_ptr<Conn> writer GUARDED_BY(mu);  // the writer connection while nobody writes
  bool writing GUARDED_BY(mu) = false;          // someone holds the write turn
  // Writes waiting, oldest first.
  std::deque<std::shared_ptr<Waiter>> writeQueue GUARDED_BY(mu);
};

ConnectionPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->impl_->releaseReader(std::move(conn_));
}

ConnectionPool::ConnectionPool(std::string_view path, OpenMode mode)
    : impl_(std::make_unique<Impl>(path, mode)) {}

ConnectionPool::~ConnectionPool() { (void)close(); }

Result<ConnectionPool::Lease> ConnectionPool::acquireReader() { return impl_->acquireReader(this); }

Status ConnectionPool::inWriteTurn(const WriteFn& fn) { return impl_->inWriteTurn(fn); }

Status ConnectionPool::close() { return impl_->close(); }

const std::string& ConnectionPool::fileName() const { return impl_->filename; }

Result<ConnectionPool::Lease> ConnectionPool::Impl::acquireReader(ConnectionPool* owner) {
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

void ConnectionPool::Impl::releaseReader(std::unique_ptr<Conn> conn) {
  MutexLock lk(mu);
  if (!closed && idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  // Otherwise `conn` closes after the lock is let go: parameters outlive
  // the function's locals.
}

Status ConnectionPool::Impl::inWriteTurn(const WriteFn& fn) {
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
    case Waiter::kTurn: break;
  }
  if (closed) {
    std::shared_ptr<Waiter> next = passWriteTurn();
    mu.unlock();
    if (next) next->cv.notify_one();
    return closedError();
  }
  return serveWrites(fn);
}

Status ConnectionPool::Impl::serveWrites(const WriteFn& own) {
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

std::shared_ptr<Waiter> ConnectionPool::Impl::passWriteTurn() {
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

Status ConnectionPool::Impl::close() {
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
