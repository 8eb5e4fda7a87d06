// RunNow(): runs a task that must finish at once (the in-memory store, a router whose handlers
// never wait) and returns its result, for tests, benchmarks and fuzz targets that call such
// code from outside any task. A task that waits instead is a fault of the caller: it is named
// on standard error and the process aborts, since nothing would ever resume it here.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/runtime/task.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvex::platform {

template <class T>
T RunNow(Task<T> task) {
  if (!task.Start(nullptr, nullptr)) {
    std::fputs("RunNow: the task waits; it was expected to finish at once\n", stderr);
    std::abort();
  }
  return task.Result();
}

// TurnDriver
// An io context of the test's own, for tests of tasks that take turns (`Turns::Yield`): a task
// started on it (`Start(driver.io(), ...)`) queues its turns there, and the test runs them one
// at a time on its own thread, doing what it likes in between.
class TurnDriver {
 public:
  TurnDriver();
  ~TurnDriver();
  TurnDriver(const TurnDriver&) = delete;
  TurnDriver& operator=(const TurnDriver&) = delete;

  boost::asio::io_context& io() { return *context; }

  // Runs the next turn that waits; false when none waits.
  bool RunOne();
  // Runs turns until none waits; how many ran.
  int RunAll();

 private:
  std::unique_ptr<boost::asio::io_context> context;
};

}  // namespace tarvex::platform
