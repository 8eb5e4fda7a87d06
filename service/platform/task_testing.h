// RunNow(): runs a task that must finish at once (the in-memory store, a router whose handlers
// never wait) and returns its result, for tests, benchmarks and fuzz targets that call such
// code from outside any task. A task that waits instead is a fault of the caller: it is named
// on standard error and the process aborts, since nothing would ever resume it here.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/task.h"

namespace tarvex::platform {

template <class T>
T RunNow(Task<T> task) {
  if (!task.Start(nullptr, nullptr)) {
    std::fputs("RunNow: the task waits; it was expected to finish at once\n", stderr);
    std::abort();
  }
  return task.Result();
}

}  // namespace tarvex::platform
