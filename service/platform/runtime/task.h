// Task<T>: a lazy coroutine that produces one T, for operations that may have to wait (a
// database round trip) without holding up the thread that runs them.
//
// A task starts when it is awaited, runs on the thread that awaits it, and hands its result
// straight to its awaiter when it finishes (symmetric transfer, no queue in between). A task
// that never waits finishes inside the `co_await` that started it, so an operation that
// completes at once (the in-memory store) costs one call and one recycled frame, nothing else.
// A task that waits suspends the whole chain of tasks that await it; whoever resumes the
// innermost awaiter (an I/O completion) resumes the chain, on its own thread.
//
//   Task<int> Answer() { co_return 42; }
//   Task<int> Twice() { co_return 2 * co_await Answer(); }
//
// The outermost task is started by code that is not a coroutine with `Start`, which says
// whether it finished at once; if not, the callback given to it runs when it finishes:
//
//   Task<int> t = Twice();
//   if (t.Start(io, &onDone, arg)) use(t.Result());   // else onDone(arg) runs later
//
// `io` is the io_context whose thread runs the task: code that waits on sockets of its own (a
// database connection) and must resume there asks for it, and a task awaited by another runs
// on its awaiter's. A task started without one runs where it is resumed and has nobody to let
// go first.
//
//   boost::asio::io_context* io = co_await ThisIoContext();   // null when started without
//
// A task that has started and not finished must not be destroyed: whatever it waits for
// would resume a destroyed frame. An exception that escapes a task's body is kept and thrown
// again to whoever takes the result: its awaiter, or the caller of `Result`.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvex::platform {

template <class T>
class Task;

namespace detail {

// Frames of tasks come from per-thread free lists of a few size classes, so a request that
// runs a chain of tasks allocates nothing once the lists are warm. A frame may be freed on
// another thread than the one that made it; it then joins that thread's list.
void* AllocateTaskFrame(std::size_t size);
void FreeTaskFrame(void* frame, std::size_t size) noexcept;

// How the one who starts a task (its awaiter, or `Start`) and the task's completion agree on
// who goes on: a task that finishes while its starter is still inside the call that started
// it just returns there, so a loop over tasks that never wait runs flat, without one frame of
// stack per round (unoptimised builds do not turn symmetric transfer into a jump); a task that
// finishes later resumes its awaiter, or calls `Start`'s callback.
enum class StartState : unsigned char { kRunning, kSuspended, kFinished };

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;   // the awaiting task, when there is one
  boost::asio::io_context* io = nullptr;  // whose thread runs the task: `Start`'s, or its awaiter's
  void (*onDone)(void*) = nullptr;        // the outermost task's completion callback
  void* onDoneArg = nullptr;
  std::atomic<StartState> state{StartState::kRunning};
  std::exception_ptr error;  // what escaped the body, if anything

  static void* operator new(std::size_t size) { return AllocateTaskFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    FreeTaskFrame(frame, size);
  }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      TaskPromiseBase& p = h.promise();
      if (p.state.exchange(StartState::kFinished, std::memory_order_acq_rel) !=
          StartState::kSuspended)
        return std::noop_coroutine();  // the starter is still on the stack and goes on itself
      if (p.continuation) return p.continuation;
      if (p.onDone != nullptr) p.onDone(p.onDoneArg);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error = std::current_exception(); }

  void rethrowIfFailed() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

namespace detail {

// What every task is: the owner of its coroutine frame, awaitable once, startable once.
template <class Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (handle) handle.destroy();
      handle = std::exchange(other.handle, {});
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() {
    if (handle) handle.destroy();
  }

  // Awaiting a task starts it, on the awaiter's io_context; the awaiter goes on with its result
  // when it finishes, at once when it never waits.
  bool await_ready() const noexcept { return false; }
  template <class Awaiting>
  bool await_suspend(std::coroutine_handle<Awaiting> awaiting) noexcept {
    if constexpr (std::is_base_of_v<TaskPromiseBase, Awaiting>)
      handle.promise().io = awaiting.promise().io;
    handle.promise().continuation = awaiting;
    return !runUntilSuspended();
  }

  // Start()
  // Runs an outermost task until it first waits or finishes, as one that runs on `io`'s
  // thread. Returns true when it has finished, with its result ready; `onDone` is then never
  // called. Otherwise `onDone(arg)` runs once it finishes, on the thread that finishes it.
  // Call once. REQUIRES: called on the thread that runs `io`.
  bool Start(boost::asio::io_context& io, void (*onDone)(void*), void* arg) {
    handle.promise().io = &io;
    return Start(onDone, arg);
  }
  // As the other, for a task on no io_context: one that never waits, or whose waits resume it
  // wherever they like (a test that resumes it by hand).
  bool Start(void (*onDone)(void*), void* arg) {
    Promise& p = handle.promise();
    p.onDone = onDone;
    p.onDoneArg = arg;
    return runUntilSuspended();
  }

 protected:
  // Runs the task until it first waits or finishes; true when it has finished.
  bool runUntilSuspended() {
    handle.resume();
    return handle.promise().state.exchange(StartState::kSuspended, std::memory_order_acq_rel) ==
           StartState::kFinished;
  }

  explicit TaskHandle(std::coroutine_handle<Promise> h) noexcept : handle(h) {}
  std::coroutine_handle<Promise> handle;
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task : public detail::TaskHandle<detail::TaskPromise<T>> {
 public:
  using promise_type = detail::TaskPromise<T>;

  T await_resume() { return Result(); }

  // The result of a finished outermost task; moved out, so take it once. Throws what escaped
  // the task's body.
  T Result() {
    this->handle.promise().rethrowIfFailed();
    return std::move(*this->handle.promise().value);
  }

 private:
  friend promise_type;
  using detail::TaskHandle<promise_type>::TaskHandle;
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<detail::TaskPromise<void>> {
 public:
  using promise_type = detail::TaskPromise<void>;

  void await_resume() { Result(); }

  // Throws what escaped the body of a finished outermost task; else nothing.
  void Result() { handle.promise().rethrowIfFailed(); }

 private:
  friend promise_type;
  using TaskHandle::TaskHandle;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

// ThisIoContext()
// Awaited in a task, the io_context whose thread runs it (see `Start`), or null; it does not
// suspend.
struct IoContextOfTask {
  boost::asio::io_context* io = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    static_assert(std::is_base_of_v<detail::TaskPromiseBase, P>, "awaited in a Task only");
    io = h.promise().io;
    return false;  // goes on at once
  }
  boost::asio::io_context* await_resume() const noexcept { return io; }
};
inline IoContextOfTask ThisIoContext() noexcept { return {}; }

// Turns
// Lets a long walk that a task makes on an io thread give the thread's other work a turn now
// and then, so that the connections the thread serves wait for one turn at most, not for the
// whole walk:
//
//   Turns turns(std::chrono::microseconds(200));
//   for (const Item& item : items) {
//     work(item);
//     if (turns.Due()) co_await turns.Yield();
//   }
//
// `Yield` puts the task's resumption at the back of the queue of the io_context it runs on
// (see `Start`) and suspends the task; a task on none goes on at once. One `Turns` serves one
// walk, on one thread at a time.
class Turns {
 public:
  // A turn of `turn`; zero makes every step the end of a turn.
  explicit Turns(std::chrono::nanoseconds turn) noexcept;

  // Turns::Due()
  // Counts one step of the walk; true when the walk has run for its turn since it began or
  // since it last yielded. Reads the clock only every few steps.
  bool Due() noexcept {
    if (++steps < checkEvery) return false;
    steps = 0;
    return turn.count() == 0 || std::chrono::steady_clock::now() - since >= turn;
  }

  struct Awaiter {
    Turns& turns;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      static_assert(std::is_base_of_v<detail::TaskPromiseBase, P>, "awaited in a Task only");
      return postTo(h.promise().io, h);
    }
    void await_resume() noexcept { turns.since = std::chrono::steady_clock::now(); }

   private:
    // Queues `h`'s resumption on `io`; false (go on at once) when there is none.
    static bool postTo(boost::asio::io_context* io, std::coroutine_handle<> h);
  };
  // Turns::Yield()
  // Lets the io thread's other work go first; the walk's next turn begins when it goes on.
  Awaiter Yield() noexcept { return Awaiter{*this}; }

 private:
  static constexpr unsigned kStepsPerCheck = 32;
  std::chrono::nanoseconds turn;
  std::chrono::steady_clock::time_point since;
  unsigned steps = 0;
  unsigned checkEvery;
};

}  // namespace tarvex::platform
