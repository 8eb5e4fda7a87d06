// TaskThread: a thread of its own on which callers that cannot await run the tasks of the
// PostgreSQL pool, and wait for their results.
//
//   TaskThread thread;
//   auto rate = thread.Run([&] { return store.Get(ctx, id); });   // blocks until it is done
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "platform/runtime/task.h"

namespace tarvex::platform::pg {

class TaskThread {
 public:
  // Starts the thread; its io_context is the one `SetThreadIoContext` names there.
  TaskThread();
  // Stops the thread (as `Stop`) and frees its io_context.
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // TaskThread::Stop()
  // Stops and joins the thread, keeping its io_context, so that what was bound to it can
  // still be destroyed. Tasks still waiting are abandoned: run none at that point.
  void Stop();

  // TaskThread::Spawn()
  // Starts the task that `make()` returns on the thread and returns at once; its result is
  // dropped. What the task refers to must outlive it, or the thread's `Stop`.
  template <class Make>
  void Spawn(Make make) {
    using T = decltype(std::declval<decltype(make())>().Result());
    struct Job {
      Task<T> task;
      TaskThread* thread;
    };
    post([this, make = std::move(make)]() mutable {
      auto* job = new Job{make(), this};
      auto finish = [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->thread->post([j] { delete j; });
      };
      if (job->task.Start(finish, job)) finish(job);
    });
  }

  // TaskThread::Run()
  // Runs the task that `make()` returns on the thread and returns its result. `make` runs on
  // the thread too, while the caller waits, so it may refer to the caller's values.
  template <class Make>
  auto Run(Make make) -> decltype(std::declval<decltype(make())>().Result()) {
    using T = decltype(std::declval<decltype(make())>().Result());
    struct Job {
      Task<T> task;
      std::promise<T> done;
      TaskThread* thread;
    };
    std::promise<T> done;
    std::future<T> result = done.get_future();
    post([&] {
      auto* job = new Job{make(), std::move(done), this};
      auto finish = [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->done.set_value(j->task.Result());
        // The task's frame is still on its way out; free it once it is.
        j->thread->post([j] { delete j; });
      };
      if (job->task.Start(finish, job)) finish(job);
    });
    return result.get();
  }

 private:
  void post(std::function<void()> f);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::platform::pg
