/*
 * Runs one io_context on a dedicated thread, with a work guard that keeps it running while nothing
 * is queued. Work enters through `post`; the list of spawned tasks has no lock, because it is
 * touched on that thread until `Stop` has joined it.
 */
#include "platform/pg/task_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace tarvex::platform::pg {

struct TaskThread::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::vector<std::unique_ptr<Spawned>> spawned;  // touched on the thread, then by Stop
};

TaskThread::TaskThread() : impl(std::make_unique<Impl>()) {
  impl->thread = std::thread([io = &impl->io] { io->run(); });
}

TaskThread::~TaskThread() { Stop(); }

boost::asio::io_context& TaskThread::io() { return impl->io; }

void TaskThread::Stop() {
  // A second call, such as the destructor's after an explicit `Stop`, ends here.
  if (!impl->thread.joinable()) return;
  impl->work.reset();
  impl->io.stop();
  impl->thread.join();
  impl->spawned.clear();
}

void TaskThread::adopt(std::unique_ptr<Spawned> job) {
  std::erase_if(impl->spawned, [](const auto& j) { return j->done; });
  impl->spawned.push_back(std::move(job));
}

void TaskThread::post(std::function<void()> f) { boost::asio::post(impl->io, std::move(f)); }

}  // namespace tarvex::platform::pg
