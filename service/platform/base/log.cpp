#include "platform/base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace tarvex::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What one write takes at most: lines are joined up to this many bytes.
constexpr std::size_t kBatchBytes = 64 << 10;

std::string formatLine(std::string_view level, std::string_view msg,
                       std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line.append(R"({"time":")");
  WallClock().AppendRFC3339(line);
  line.append(R"(","level":)");
  AppendJsonString(line, level, JsonEscaping::Log);
  line.append(R"(,"msg":)");
  AppendJsonString(line, msg, JsonEscaping::Log);
  for (const LogAttr& a : attrs) {
    line.push_back(',');
    AppendJsonString(line, a.key, JsonEscaping::Log);
    line.push_back(':');
    AppendJsonString(line, a.value, JsonEscaping::Log);
  }
  line.append("}\n");
  return line;
}

// Writes all of `text`, or as much as the descriptor takes before it fails for good. A short
// write, a signal, or a descriptor left non-blocking by whoever started us only make it go on
// with the rest; this thread may wait.
void put(int fd, std::string_view text) {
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

struct Logger::Writer {
  Writer(int out, LogLimits bounds) : fd(out), limits(bounds) {}

  const int fd;
  const LogLimits limits;

  std::mutex mu;  // guards the fields up to `changed`
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  std::uint64_t dropped = 0;  // since the last "log lines dropped" line
  bool writing = false;       // the thread is writing, outside the lock
  bool stopping = false;
  std::condition_variable changed;

  // Queues `line`, or counts it as dropped when the queue is full.
  void Add(std::string line) {
    std::scoped_lock lock(mu);
    const bool wasEmpty = queue.empty();
    if (dropped > 0) {
      std::string note =
          formatLine("ERROR", "log lines dropped", {{"count", std::to_string(dropped)}});
      if (queuedBytes + note.size() + line.size() > limits.queuedBytes) {
        ++dropped;
        return;
      }
      dropped = 0;
      queuedBytes += note.size();
      queue.push_back(std::move(note));
    } else if (queuedBytes + line.size() > limits.queuedBytes) {
      ++dropped;
      return;
    }
    queuedBytes += line.size();
    queue.push_back(std::move(line));
    if (wasEmpty && !writing) changed.notify_all();
  }

  bool Flush(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return changed.wait_until(lock, deadline, [&] { return queue.empty() && !writing; });
  }

  // The thread: takes a batch of whole lines and writes it outside the lock.
  void Run() {
    std::unique_lock lock(mu);
    std::string batch;
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, with everything out
      batch.clear();
      while (!queue.empty() &&
             (batch.empty() || batch.size() + queue.front().size() <= kBatchBytes)) {
        batch += queue.front();
        queuedBytes -= queue.front().size();
        queue.pop_front();
      }
      writing = true;
      lock.unlock();
      put(fd, batch);
      if (batch.capacity() > 4 * kBatchBytes) batch = std::string();  // one huge line
      lock.lock();
      writing = false;
      changed.notify_all();
    }
  }
};

Logger::Logger(int fd, LogLimits limits) : writer(std::make_shared<Writer>(fd, limits)) {
  // The thread starts with every signal blocked: it must not take the stop signals meant for
  // the main thread, and a write to a pipe whose reader has gone only fails with EPIPE.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  std::thread([w = writer] { w->Run(); }).detach();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

Logger::Logger(std::function<void(std::string_view)> write) : sink(std::move(write)) {}

Logger::~Logger() {
  if (!writer) return;
  // The thread holds the writer too: it ends once the queue is out, or, stuck in a write that
  // never returns, with the process. Joining is not needed, since it touches nothing else.
  Flush(Clock::now() + kFlushOnDestroy);
  std::scoped_lock lock(writer->mu);
  writer->stopping = true;
  writer->queue.clear();
  writer->changed.notify_all();
}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("INFO", msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("ERROR", msg, attrs);
}

bool Logger::Flush(Clock::time_point deadline) { return !writer || writer->Flush(deadline); }

void Logger::log(std::string_view level, std::string_view msg,
                 std::initializer_list<LogAttr> attrs) {
  std::string line = formatLine(level, msg, attrs);
  if (writer) {
    writer->Add(std::move(line));
    return;
  }
  std::scoped_lock lock(sinkMu);
  sink(line);
}

}  // namespace tarvex::platform
