/*
 * Runs an io_context's ready handlers one by one on the calling thread, without waiting for more.
 */
#include "testing/task_testing.h"

#include <boost/asio/io_context.hpp>

namespace tarvex::platform {

TurnDriver::TurnDriver() : context(std::make_unique<boost::asio::io_context>(1)) {}

TurnDriver::~TurnDriver() = default;

bool TurnDriver::RunOne() {
  const bool ran = context->poll_one() > 0;
  // Running out of work stops the context, and later polls would then run nothing.
  context->restart();
  return ran;
}

int TurnDriver::RunAll() {
  int n = 0;
  while (RunOne()) ++n;
  return n;
}

}  // namespace tarvex::platform
