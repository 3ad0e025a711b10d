#include "conn_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "http_conn.h"
#include "logger.h"
#include "thread_util.h"

namespace ferro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kBatch = 64;
// Handlers never recurse deeply; a detached worker may serve a slow
// client for long, and hundreds of them may exist under attack.
constexpr std::size_t kWorkerStack = 256 * 1024;
// Idle workers kept for later hand-offs; more than this end.
constexpr std::size_t kMaxSpares = 32;
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
// After this many ticks without a busy slot the monitor sleeps until a
// worker starts serving again, so an idle service does not tick.
constexpr int kIdleTicksBeforeSleep = 50;

// Edge-triggered: a connection is added once and never re-armed; every
// arrival of bytes gives one event.
constexpr uint32_t kEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection is Parked (waiting for an event, no thread on it) or Active
// (one worker serves it).  An event for an Active connection only sets
// `pending`, which its worker checks before parking it, so that bytes that
// arrived meanwhile are not left unseen.  Conn objects are kept and reused
// (Free), never freed while the loop runs: an event delivered before its
// connection closed may still be in a slot's batch, and finds the object
// Free, or Parked for a newer connection, which then looks, finds nothing
// and parks again.  Changes happen under mu.
enum class ConnState { Free, Parked, Active };

struct Conn {
  std::mutex mu;
  ConnState state = ConnState::Free;
  bool pending = false;
  std::optional<ConnStream> stream;  // set unless Free; used by the Active worker only
};

struct Worker;

// One core's share of the loop.  Its owner alone waits on the epoll set
// into `events`, and only while not busy; the monitor hands a slot to
// another worker only while its owner is busy, so the two never meet on
// `events`.
struct Slot {
  std::mutex mu;
  Worker* owner = nullptr;  // under mu
  int64_t busySince = 0;    // under mu; steady ns, 0 while not serving
  int count = 0;            // under mu
  int next = 0;             // under mu
  epoll_event events[kBatch];
};

struct Worker {
  std::condition_variable wake;  // with the loop's poolMu_
  Slot* assigned = nullptr;      // under poolMu_
};

class Loop : public ConnLoop, public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(Handler handler) : handler_(std::move(handler)) {}

  ~Loop() override {
    if (epfd_ >= 0) ::close(epfd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    for (Conn& c : pool_) {
      if (c.stream) endConnection(*c.stream, ConnNext::CloseNow);
    }
  }

  Status init() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return Error(fmt::format("epoll_create1: {}", strerror(errno)), errno);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Error(fmt::format("eventfd: {}", strerror(errno)), errno);
    // Level-triggered and never read: once written, every wait returns.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) < 0) {
      return Error(fmt::format("epoll_ctl: {}", strerror(errno)), errno);
    }
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    slots_ = std::vector<Slot>(n);
    auto self = shared_from_this();
    for (Slot& s : slots_) {
      auto* w = new Worker;
      s.owner = w;
      if (Status st = startWorker(w, &s); !st.ok()) return st;
    }
    Result<unsigned long> mon = startThread([self] { self->monitorMain(); }, kWorkerStack, true);
    if (!mon) return mon.error();
    return Ok();
  }

  void add(int fd) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp::socket sock(ioc_);
    boost::system::error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    ConnStream stream(std::move(sock));
    std::lock_guard<std::mutex> lock(regMu_);
    if (shuttingDown_.load()) {
      endConnection(stream, ConnNext::CloseNow);
      return;
    }
    Conn* c;
    if (free_.empty()) {
      c = &pool_.emplace_back();
    } else {
      c = free_.back();
      free_.pop_back();
    }
    {
      std::lock_guard<std::mutex> cl(c->mu);
      c->stream.emplace(std::move(stream));
      c->state = ConnState::Parked;
      c->pending = false;
    }
    epoll_event ev{};
    ev.events = kEvents;
    ev.data.ptr = c;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      defaultWriter().write(fmt::format("http: cannot serve connection: epoll_ctl: {}", strerror(errno)));
      endConnection(*c->stream, ConnNext::CloseNow);
      std::lock_guard<std::mutex> cl(c->mu);
      recycle(*c);
      return;
    }
    open_++;
  }

  const std::atomic<bool>& shuttingDown() const override { return shuttingDown_; }

  bool shutdown(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(regMu_);
    if (!shuttingDown_.exchange(true)) {
      // Parked connections close now; active ones close after their request.
      for (Conn& c : pool_) {
        std::lock_guard<std::mutex> cl(c.mu);
        if (c.state == ConnState::Parked) {
          endConnection(*c.stream, ConnNext::CloseNow);
          recycle(c);
          open_--;
        }
      }
      stop();
    }
    return connsGone_.wait_until(lock, deadline, [&] { return open_ == 0; });
  }

 private:
  Status startWorker(Worker* w, Slot* first) {
    auto self = shared_from_this();
    Result<unsigned long> t = startThread(
        [self, w, first] {
          std::unique_ptr<Worker> own(w);
          for (Slot* s = first; s != nullptr; s = self->waitAsSpare(w)) self->runSlot(w, s);
        },
        kWorkerStack, /*detached=*/true);
    if (!t) {
      delete w;
      return t.error();
    }
    return Ok();
  }

  // Ends the workers and the monitor; connections being served finish.
  void stop() {
    stopping_.store(true);
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      for (Worker* w : spares_) w->wake.notify_one();
    }
    std::lock_guard<std::mutex> lock(monMu_);
    monCv_.notify_all();
  }

  // Serves ready connections while this worker owns the slot.
  void runSlot(Worker* w, Slot* s) {
    for (;;) {
      Conn* c = nullptr;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->owner != w) return;  // handed over while this worker served
        s->busySince = 0;
        if (stopping_.load()) {
          s->owner = nullptr;
          return;
        }
        while (c == nullptr && s->next < s->count) {
          c = static_cast<Conn*>(s->events[s->next++].data.ptr);  // null: the wake-up fd
        }
        if (c != nullptr) s->busySince = nowNs();
      }
      if (c != nullptr) {
        if (monitorAsleep_.load()) wakeMonitor();
        serve(c);
        continue;
      }
      int n = epoll_wait(epfd_, s->events, kBatch, -1);
      std::lock_guard<std::mutex> lock(s->mu);
      s->count = std::max(n, 0);
      s->next = 0;
    }
  }

  void serve(Conn* c) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->state == ConnState::Active) c->pending = true;
      if (c->state != ConnState::Parked) return;
      c->state = ConnState::Active;
    }
    ConnNext next;
    for (;;) {
      next = serveReady(*c->stream, handler_, shuttingDown_);
      if (next != ConnNext::Park) break;
      std::lock_guard<std::mutex> lock(c->mu);
      if (shuttingDown_.load()) {
        next = ConnNext::CloseNow;  // an idle connection just closes
        break;
      }
      if (!std::exchange(c->pending, false)) {
        c->state = ConnState::Parked;
        return;
      }
      // Bytes may have come while this worker served: look again.
    }
    // Still Active, so nobody else touches the stream; the close also takes
    // the socket out of the epoll set.
    endConnection(*c->stream, next);
    std::lock_guard<std::mutex> reg(regMu_);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      recycle(*c);
    }
    if (--open_ == 0) connsGone_.notify_all();
  }

  // Frees a closed connection's object for reuse.  Called with regMu_ and
  // c.mu held.
  void recycle(Conn& c) {
    c.stream.reset();
    c.state = ConnState::Free;
    c.pending = false;
    free_.push_back(&c);
  }

  // A worker whose slot was handed over waits here for another; null when
  // it should end.
  Slot* waitAsSpare(Worker* w) {
    std::unique_lock<std::mutex> lock(poolMu_);
    if (stopping_.load() || spares_.size() >= kMaxSpares) return nullptr;
    w->assigned = nullptr;
    spares_.push_back(w);
    w->wake.wait(lock, [&] { return w->assigned != nullptr || stopping_.load(); });
    if (w->assigned == nullptr) {
      spares_.erase(std::find(spares_.begin(), spares_.end(), w));
      return nullptr;
    }
    return w->assigned;
  }

  void wakeMonitor() {
    std::lock_guard<std::mutex> lock(monMu_);
    monitorAsleep_.store(false);
    monCv_.notify_one();
  }

  bool anyBusy() {
    for (Slot& s : slots_) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.busySince != 0) return true;
    }
    return false;
  }

  // Hands a slot whose owner has served one connection for too long to a
  // spare or a new worker.  Called with s.mu held.
  void handOff(Slot& s) {
    Worker* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (!spares_.empty()) {
        next = spares_.back();
        spares_.pop_back();
        next->assigned = &s;
        next->wake.notify_one();
      }
    }
    if (next == nullptr) {
      next = new Worker;
      Worker* held = s.owner;
      s.owner = next;
      if (Status st = startWorker(next, &s); !st.ok()) {
        s.owner = held;  // it keeps the slot and comes back to it later
        if (!threadFailureLogged_) {
          threadFailureLogged_ = true;
          defaultWriter().write(fmt::format("http: cannot start a worker: {}", st.error()));
        }
        return;
      }
    }
    s.owner = next;
    s.busySince = 0;
  }

  void monitorMain() {
    int idleTicks = 0;
    std::unique_lock<std::mutex> lock(monMu_);
    while (!stopping_.load()) {
      if (idleTicks >= kIdleTicksBeforeSleep) {
        // A worker that starts serving after this store sees it and wakes
        // the monitor; one that started before is seen by anyBusy().
        monitorAsleep_.store(true);
        if (!anyBusy()) monCv_.wait(lock, [&] { return !monitorAsleep_.load() || stopping_.load(); });
        monitorAsleep_.store(false);
        idleTicks = 0;
        continue;
      }
      monCv_.wait_for(lock, kMonitorTick, [&] { return stopping_.load(); });
      const int64_t limit = nowNs() - std::chrono::nanoseconds(kHandOffAfter).count();
      bool busy = false;
      for (Slot& s : slots_) {
        std::lock_guard<std::mutex> sl(s.mu);
        if (s.busySince == 0) continue;
        busy = true;
        if (s.busySince < limit && !stopping_.load()) handOff(s);
      }
      idleTicks = busy ? 0 : idleTicks + 1;
    }
  }

  const Handler handler_;
  asio::io_context ioc_;  // owns no work; the sockets' sync calls need one
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::vector<Slot> slots_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> stopping_{false};

  // Lock order: regMu_, then a Conn's mu.
  std::mutex regMu_;
  std::condition_variable connsGone_;
  std::deque<Conn> pool_;     // every Conn ever used; addresses are stable
  std::vector<Conn*> free_;   // Free ones, to reuse
  std::size_t open_ = 0;      // Parked or Active

  std::mutex poolMu_;
  std::vector<Worker*> spares_;

  std::mutex monMu_;
  std::condition_variable monCv_;
  std::atomic<bool> monitorAsleep_{false};
  bool threadFailureLogged_ = false;  // monitor thread only
};

}  // namespace

Result<std::shared_ptr<ConnLoop>> ConnLoop::start(Handler handler) {
  auto loop = std::make_shared<Loop>(std::move(handler));
  if (Status st = loop->init(); !st.ok()) {
    loop->shutdown(std::chrono::steady_clock::now());
    return st.error();
  }
  return std::shared_ptr<ConnLoop>(loop);
}

}  // namespace ferro
