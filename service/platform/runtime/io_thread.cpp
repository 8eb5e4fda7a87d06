/*
 * Runs a callable on a pthread of chosen stack size, passing it over on the heap; `started`
 * records that a join is still owed.
 */
#include "platform/runtime/io_thread.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace tarvex::platform {

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

IoThread::IoThread(std::function<void()> body, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category());
  // A refused size skips creation, yet the attributes are still destroyed before the throw.
  int e = pthread_attr_setstacksize(&attr, stackBytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (e == 0) e = pthread_create(&thread, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  if (e != 0) throw std::system_error(e, std::generic_category(), "io thread");
  // The new thread may already have freed the callable; `release` only drops the pointer, without
  // touching it.
  owned.release();  // the thread's now
  started = true;
}

// The source's `started` becomes false, so its destructor does not abort and its `join` throws.
IoThread::IoThread(IoThread&& o) noexcept
    : thread(o.thread), started(std::exchange(o.started, false)) {}

IoThread::~IoThread() {
  if (started) std::abort();  // as std::thread: a thread must not outlive its handle unjoined
}

void IoThread::join() {
  if (!started) throw std::system_error(EINVAL, std::generic_category(), "io thread not joinable");
  pthread_join(thread, nullptr);
  started = false;
}

}  // namespace tarvex::platform
