// The io_context that the calling thread runs, for code that waits on sockets of its own (a
// database connection) and must resume on the thread that started it. The HTTP server names
// each of its io threads' contexts before the thread serves; elsewhere there is none.
//
//   SetThreadIoContext(&io);                        // once on the thread, before it runs `io`
//   boost::asio::io_context* io = ThreadIoContext();  // later, on the same thread
#pragma once

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvex::platform {

// SetThreadIoContext()
// Names `io` as the context the calling thread runs; nullptr clears it.
void SetThreadIoContext(boost::asio::io_context* io);

// ThreadIoContext()
// The context named on the calling thread, or nullptr.
boost::asio::io_context* ThreadIoContext();

}  // namespace tarvex::platform
