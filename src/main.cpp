// ferrowick_helper: keeps a whitelist of known-good IP addresses by scope,
// fed over HTTP, stored in SQLite, expired by TTL, published as one file per
// scope.  This file only wires the pieces together, starts them in order and
// stops them in order.
#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "api/known_ip_api.h"
#include "core/env.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/process_exit.h"
#include "http/access_log.h"
#include "http/http_server.h"
#include "http/router.h"
#include "output/output.h"
#include "service/config.h"
#include "service/notify.h"
#include "service/startup_progress.h"
#include "service/stop_guard.h"
#include "service/stop_signals.h"
#include "service/supervision.h"
#include "store/store.h"

using namespace ferro;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr int kMallocArenas = 2;
constexpr int kMallocMapAbove = 256 * 1024;
constexpr int kMallocTrimAbove = 1024 * 1024;

enum class Event { kSignal, kServerReport };

// Waits, without polling, for the first of a stop signal and a server report.
Event waitFirst(int signalFd, int reportFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {reportFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[1].revents != 0) ? Event::kServerReport : Event::kSignal;
}

// READY=1 goes to the service manager once the socket listens and stop
// signals are routed, whichever comes last: a manager that stops the service
// right after READY=1 must get the graceful stop, not the default action.
class Readiness {
 public:
  void listening() {
    MutexLock lock(mu_);
    listening_ = true;
    notifyIfReady();
  }
  void signalsRouted() {
    MutexLock lock(mu_);
    routed_ = true;
    notifyIfReady();
  }

 private:
  void notifyIfReady() REQUIRES(mu_) {
    if (listening_ && routed_) notify("READY=1\nSTATUS=serving");
  }
  Mutex mu_;
  bool listening_ GUARDED_BY(mu_) = false;
  bool routed_ GUARDED_BY(mu_) = false;
};

// Settings for the whole process, made before any other thread exists.
// SIGPIPE is ignored: a write to a closed socket or to a standard error whose
// reader has gone then fails with EPIPE, which each writer handles (a lost
// log line is ignored), instead of killing the service.  The allocator keeps
// few arenas: with one per busy thread, memory freed after a burst of
// connections would stay spread over many of them.  Its thresholds are
// fixed: left to adapt, they rise with the first large block freed (to 32
// MiB, and the trim threshold to 64 MiB), after which a large request's
// blocks come from an arena whose free top the connection's malloc_trim
// cannot give back.  Fixed, a block of kMallocMapAbove or more is mapped on
// its own and unmapped when freed, and a free top above kMallocTrimAbove
// is given back as it forms.
void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMapAbove);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimAbove);
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  Config cfg = parseFlags(argc, argv);
  if (Status st = validate(cfg); !st) Fatalf("invalid configuration: {}", st.error());
  logger().threshold = cfg.logLevel;

  OutputWriter output{cfg.outPath};
  // Under a service manager: the watchdog pings and the status line.
  Supervisor supervisor({.watchdog = watchdogFromEnvironment()}, Env::real());

  // One publishing run, its outcome told to the status line.
  auto publish = [&output, &supervisor](Store& store,
                                        const PublishProgress& progress = nullptr) -> Status {
    PublishCounts counts;
    Status st = output.WriteAll(store, &counts, progress);
    if (st)
      supervisor.published(counts.addresses, counts.scopes);
    else
      supervisor.publishFailed(st.error().message());
    // For the admin tool's metrics; the run's own outcome stands either way.
    if (Status rec = store.RecordPublishing(st.ok()); !rec) {
      logger().Warnf("cannot record the publishing run: {}", rec.error());
    }
    return st;
  };
  // The expiry loop's run, on its thread with its store: a failure is logged
  // here and returned, so the loop retries at its next pass.
  auto publishOnPass = [&publish](Store& store) -> Status {
    Status st = publish(store);
    if (!st) logger().Errorf("output write failed: {}", st.error());
    return st;
  };

  StoreOptions storeOptions;
  storeOptions.watcher = &supervisor;
#ifdef FERRO_TEST_PASS_PERIOD_MS
  // Only in the test build of this binary (tests/CMakeLists.txt): tests that
  // run several programs together wait for passes, and a minute each would
  // make them take most of an hour.
  storeOptions.period = std::chrono::milliseconds(FERRO_TEST_PASS_PERIOD_MS);
#endif
  auto opened = Store::openStore(cfg.dbPath, cfg.ttl, publishOnPass, storeOptions);
  if (!opened) Fatalf("cannot open database: {}", opened.error());
  // The store lives until the process ends; it is closed, never freed.
  Store* store = opened->release();

  // The start-up run asks the service manager for time as long as it writes
  // files, and shows how far it has got.
  StartupProgress startup;
  auto startupProgress = [&startup](std::size_t done, std::size_t total) {
    startup.progress(done, total);
  };
  if (Status st = publish(*store, startupProgress); !st)
    Fatalf("cannot write output: {}", st.error());
  if (Status st = supervisor.startTimer(); !st)
    Fatalf("cannot start the watchdog timer: {}", st.error());

  std::string address = fmt::format("{}:{}", cfg.listen, cfg.port);
  logger().Infof("listening on {} (db: {}, output: {}, ttl: {})", address, cfg.dbPath, cfg.outPath,
                 cfg.ttl);

  Api handler{*store};
  Readiness readiness;
  ServerOptions serverOptions;
  serverOptions.onListening = [&readiness] { readiness.listening(); };
  RunningServer server =
      runServer(address, withAccessLog(newRouter(knownIPHandler(handler))), serverOptions);
  StopGuard stopGuard;
  if (Status st = stopGuard.start(); !st) Fatalf("cannot start the stop guard: {}", st.error());
  int signalFd = routeStopSignals();
  if (signalFd < 0) Fatalf("cannot route stop signals: {}", std::strerror(errno));
  readiness.signalsRouted();

  if (waitFirst(signalFd, server.reports->readyFd()) == Event::kServerReport) {
    if (std::optional<Error> err = server.reports->receive()) {
      logger().Errorf("server terminated: {}", *err);
      exitProcess(1);  // the store is deliberately left as it is
    }
    (void)store->Close();
    exitProcess(0);
  }

  // The deadline runs from the signal, and the guard learns of it before
  // anything is written: a standard error that nobody reads can hold up the
  // lines of the stop, not the stop itself.
  const SteadyTime deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  stopGuard.stopBegan(deadline);
  logger().Infof("shutting down");
  notify("STOPPING=1\nSTATUS=shutting down");
  if (Status st = server.server->Shutdown(deadline); !st) {
    logger().Errorf("shutdown: {}", st.error());
  }
  (void)store->Close();
  exitProcess(0);
}
