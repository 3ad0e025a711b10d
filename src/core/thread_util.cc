// Thread start-up with SIGINT and SIGTERM blocked and an optional stack
// size, and the join that goes with it.
#include "core/thread_util.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <memory>

namespace ferro {

namespace {
void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Result<unsigned long> startThread(std::function<void()> fn, std::size_t stackSize, bool detached) {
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

  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t id;
  int rc = pthread_create(&id, &attr, trampoline, heap);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return Error(std::string("pthread_create: ") + strerror(rc), rc);
  }
  return static_cast<unsigned long>(id);
}

Status joinThread(unsigned long id) {
  int rc = pthread_join(static_cast<pthread_t>(id), nullptr);
  if (rc != 0) return Error(std::string("pthread_join: ") + strerror(rc), rc);
  return Ok();
}

}  // namespace ferro
