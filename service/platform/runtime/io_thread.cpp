#include "platform/runtime/io_thread.h"

namespace tarvex::platform {

namespace {
thread_local boost::asio::io_context* threadIo = nullptr;
}  // namespace

void SetThreadIoContext(boost::asio::io_context* io) { threadIo = io; }

boost::asio::io_context* ThreadIoContext() { return threadIo; }

}  // namespace tarvex::platform
