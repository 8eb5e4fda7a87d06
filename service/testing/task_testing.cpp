#include "testing/task_testing.h"

#include <boost/asio/io_context.hpp>

#include "platform/runtime/io_thread.h"

namespace tarvex::platform {

TurnDriver::TurnDriver() : io(std::make_unique<boost::asio::io_context>(1)) {
  SetThreadIoContext(io.get());
}

TurnDriver::~TurnDriver() { SetThreadIoContext(nullptr); }

bool TurnDriver::RunOne() {
  const bool ran = io->poll_one() > 0;
  io->restart();
  return ran;
}

int TurnDriver::RunAll() {
  int n = 0;
  while (RunOne()) ++n;
  return n;
}

}  // namespace tarvex::platform
