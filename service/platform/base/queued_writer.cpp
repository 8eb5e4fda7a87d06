#include "platform/base/queued_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarvex::platform {

namespace {

// A batch buffer grown beyond this by one huge text is given back once written.
constexpr std::size_t kKeptBatchBytes = 256 << 10;

// Writes all of `text`, or as much as the descriptor takes before it fails for good. A short
// write, a signal, or a descriptor left non-blocking by whoever started us only make it go on
// with the rest; this thread may wait.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // the reader has gone, or the descriptor is unusable: there is nowhere to say so
  }
}

}  // namespace

struct QueuedWriter::Shared {
  Shared(int out, Options opts) : fd(out), options(std::move(opts)) {}

  const int fd;
  const Options options;

  std::mutex mu;  // guards the fields below, and whatever the owner keeps for `Locked`
  Queue queue;
  int flushers = 0;       // `Flush` calls waiting, which want the summary now
  bool sleeping = false;  // the thread waits for something to write
  bool writing = false;   // the thread is writing, outside the lock
  bool stopping = false;
  bool running = true;  // false once the thread has left its loop
  std::condition_variable changed;

  // The thread: takes a batch (or the summary) and writes it outside the lock.
  void Run() {
    std::unique_lock lock(mu);
    std::string batch;
    while (!stopping) {
      if (!queue.texts.empty()) {
        batch.clear();
        while (!queue.texts.empty() &&
               (batch.empty() || batch.size() + queue.texts.front().size() <= options.batchBytes)) {
          batch += queue.texts.front();
          queue.queuedBytes -= queue.texts.front().size();
          queue.texts.pop_front();
        }
      } else if (queue.summaryAsked) {
        if (flushers == 0 && Clock::now() < queue.summaryDue) {
          sleeping = true;
          changed.wait_until(lock, queue.summaryDue);
          sleeping = false;
          continue;
        }
        queue.summaryAsked = false;
        batch = options.summary ? options.summary() : std::string();
      } else {
        sleeping = true;
        changed.wait(lock);
        sleeping = false;
        continue;
      }
      writing = true;
      lock.unlock();
      writeAll(fd, batch);
      if (batch.capacity() > kKeptBatchBytes) batch = std::string();
      lock.lock();
      writing = false;
      changed.notify_all();
    }
    running = false;
    changed.notify_all();
  }
};

void QueuedWriter::Queue::Push(std::string text) {
  queuedBytes += text.size();
  texts.push_back(std::move(text));
  changed = true;
}

void QueuedWriter::Queue::Summarize(Clock::time_point due) {
  if (summaryAsked) return;
  summaryAsked = true;
  summaryDue = due;
  changed = true;
}

QueuedWriter::QueuedWriter(int fd, Options options)
    : shared(std::make_shared<Shared>(fd, std::move(options))) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread = std::thread([s = shared] { s->Run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

QueuedWriter::~QueuedWriter() {
  if (thread.joinable()) Stop(Clock::time_point::max());
}

void QueuedWriter::locked(void* fn, void (*call)(void*, Queue&)) {
  std::scoped_lock lock(shared->mu);
  shared->queue.changed = false;
  call(fn, shared->queue);
  // A thread that is writing looks at the queue again when it is done: no wake-up needed.
  if (shared->queue.changed && shared->sleeping) shared->changed.notify_all();
}

bool QueuedWriter::Flush(Clock::time_point deadline) {
  std::unique_lock lock(shared->mu);
  ++shared->flushers;
  shared->changed.notify_all();  // a summary waiting for its time goes out now
  const bool done = shared->changed.wait_until(lock, deadline, [&] {
    return !shared->running ||
           (shared->queue.texts.empty() && !shared->queue.summaryAsked && !shared->writing);
  });
  --shared->flushers;
  return done;
}

bool QueuedWriter::Stop(Clock::time_point deadline) {
  if (!thread.joinable()) return true;
  std::unique_lock lock(shared->mu);
  shared->stopping = true;
  shared->queue.texts.clear();
  shared->queue.queuedBytes = 0;
  shared->queue.summaryAsked = false;
  shared->changed.notify_all();
  auto ended = [&] { return !shared->running; };
  const bool done = deadline == Clock::time_point::max()
                        ? (shared->changed.wait(lock, ended), true)
                        : shared->changed.wait_until(lock, deadline, ended);
  lock.unlock();
  if (done) {
    thread.join();
  } else {
    thread.detach();
  }
  return done;
}

}  // namespace tarvex::platform
