// Thread start-up with SIGINT and SIGTERM blocked and an optional stack
// size, and the owner that joins or detaches what it started.
#include "core/thread_util.h"

#include <signal.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>

namespace ferro {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<pthread_t> create(std::function<void()> fn, std::size_t stackSize, bool detached) {
  // Allocated first: if it throws, nothing below has been set up yet (the
  // caller's signal mask above all).
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  // The new thread inherits the creator's mask: block the signals around the
  // creation, then restore the creator's own mask.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);

  pthread_t id;
  int rc = pthread_create(&id, &attr, trampoline, heap.get());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::string("pthread_create: ") + strerror(rc), rc);
  (void)heap.release();  // the thread owns it now
  return id;
}

}  // namespace

Thread::~Thread() { (void)join(); }

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), owned_(std::exchange(other.owned_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    (void)join();
    id_ = other.id_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Result<Thread> Thread::start(std::function<void()> fn, std::size_t stackSize) {
  Result<pthread_t> id = create(std::move(fn), stackSize, /*detached=*/false);
  if (!id) return id.error();
  Thread thread;
  thread.id_ = *id;
  thread.owned_ = true;
  return thread;
}

bool Thread::isCurrent() const { return owned_ && pthread_equal(pthread_self(), id_); }

Status Thread::join() {
  if (!owned_) return Ok();
  owned_ = false;
  int rc = pthread_join(id_, nullptr);
  if (rc != 0) return Error(std::string("pthread_join: ") + strerror(rc), rc);
  return Ok();
}

void Thread::detach() {
  if (!owned_) return;
  owned_ = false;
  pthread_detach(id_);
}

Status startDetachedThread(std::function<void()> fn, std::size_t stackSize) {
  Result<pthread_t> id = create(std::move(fn), stackSize, /*detached=*/true);
  if (!id) return id.error();
  return Ok();
}

}  // namespace ferro
