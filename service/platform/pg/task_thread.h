// TaskThread: a thread of its own with an io_context, on which callers that cannot await run
// the tasks of the PostgreSQL pool and wait for their results, and on which the pool opens its
// connections (libpq resolves host names there, blocking nobody else).
//
//   TaskThread thread;
//   auto rate = thread.Run([&] { return store.Get(ctx, id); });   // blocks until it is done
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "platform/runtime/task.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvex::platform::pg {

class TaskThread {
  // A spawned task, kept until it has finished or the thread stops.
  struct Spawned {
    virtual ~Spawned() = default;
    bool done = false;
  };

 public:
  // Starts the thread; the tasks it runs run on its io_context (`Task::Start`).
  TaskThread();
  boost::asio::io_context& io();
  // Stops the thread (as `Stop`) and frees its io_context.
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // TaskThread::Stop()
  // Stops and joins the thread, keeping its io_context, so that what was bound to it can
  // still be destroyed, and destroys the spawned tasks that have not finished, where they
  // wait (what they hold, such as a connection's lease, goes back now). Nothing resumes them.
  void Stop();

  // TaskThread::Post()
  // Runs `f` on the thread, soon, unless the thread has stopped.
  void Post(std::function<void()> f) { post(std::move(f)); }

  // TaskThread::Spawn()
  // Starts the task that `make()` returns on the thread and returns at once; its result is
  // dropped. What the task refers to must outlive it, or the thread's `Stop`.
  template <class Make>
  void Spawn(Make make) {
    using T = decltype(std::declval<decltype(make())>().Result());
    struct Job : Spawned {
      explicit Job(Task<T> t) : task(std::move(t)) {}
      Task<T> task;
    };
    post([this, make = std::move(make)]() mutable {
      auto job = std::make_unique<Job>(make());
      Job* j = job.get();
      adopt(std::move(job));
      auto finish = [](void* arg) { static_cast<Job*>(arg)->done = true; };
      if (j->task.Start(io(), finish, j)) j->done = true;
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
      if (job->task.Start(io(), finish, job)) finish(job);
    });
    return result.get();
  }

 private:
  void post(std::function<void()> f);

  // Keeps `job`, dropping those that have finished. Called on the thread.
  void adopt(std::unique_ptr<Spawned> job);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::platform::pg
