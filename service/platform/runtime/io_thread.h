// The threads that run io_contexts.
//
// An io thread parses what clients send on its own stack, and the readers of outside input
// accept nesting that deep (a JSON body of depth 10,000 recurses once per level): its stack is
// of its own size, `kIoThreadStack`, whatever the process's stack limit would give a thread.
//
//   IoThread t([&] { io.run(); });
//   t.join();
//
// A task learns which io_context runs it from whoever starts it (`Task::Start`), not from the
// thread: see platform/runtime/task.h, `ThisIoContext`.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvex::platform {

// The stack of an io thread. Depth 10,000 took between 4 and 8 MiB in the sanitizer build and
// far less in the release build; only the pages a thread touches take memory.
inline constexpr std::size_t kIoThreadStack = std::size_t{16} << 20;

// IoThread
// A thread with a stack of `stackBytes`, running `body`. Like std::thread it is joined before
// it is destroyed; it throws std::system_error when the thread cannot be made.
class IoThread {
 public:
  explicit IoThread(std::function<void()> body, std::size_t stackBytes = kIoThreadStack);
  ~IoThread();  // REQUIRES: joined, or never started
  IoThread(IoThread&& o) noexcept;
  IoThread& operator=(IoThread&&) = delete;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  bool joinable() const { return started; }
  void join();

 private:
  pthread_t thread{};
  bool started = false;
};

}  // namespace tarvex::platform
