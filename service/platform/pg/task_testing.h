// Runs a Task to its end on an io_context in the calling thread, for tests and benchmarks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <utility>

#include "platform/task.h"

namespace tarvex::platform::pg {

template <class T>
T RunTask(boost::asio::io_context& io, Task<T> task) {
  bool finished = false;
  if (!task.Start([](void* f) { *static_cast<bool*>(f) = true; }, &finished)) {
    io.restart();
    while (!finished) io.run_one();
  }
  return task.Result();
}

}  // namespace tarvex::platform::pg
