#include "platform/base/diag.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tarvex::platform {

DiagWriter::DiagWriter(int out, DiagLimits bounds) : fd(out), limits(bounds) {
  // The thread starts with every signal blocked: it must not take the stop signals meant for
  // the main thread, and a write to a pipe whose reader has gone only fails with EPIPE.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

DiagWriter::~DiagWriter() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

void DiagWriter::Write(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');

  std::scoped_lock lock(mu);
  const Clock::time_point now = Clock::now();
  if (now >= windowEnd) {
    windowEnd = now + limits.window;
    admitted = 0;
  }
  const bool firstDropped = overLimit + whileFull == 0;
  if (admitted >= limits.linesPerWindow) {
    ++overLimit;
    ++droppedEver;
  } else {
    ++admitted;
    if (queue.size() < limits.queued) {
      queue.push_back(std::move(text));
      changed.notify_all();
      return;
    }
    ++whileFull;
    ++droppedEver;
  }
  if (firstDropped) {
    summaryDue = windowEnd;
    changed.notify_all();
  }
}

bool DiagWriter::Flush(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  flushing = true;
  changed.notify_all();
  const bool done = changed.wait_until(
      lock, deadline, [&] { return queue.empty() && !writing && overLimit + whileFull == 0; });
  flushing = false;
  return done;
}

std::string DiagWriter::takeSummary() {
  const std::uint64_t total = overLimit + whileFull;
  std::string s = "diagnostics: " + std::to_string(total) + (total == 1 ? " line" : " lines") +
                  " suppressed (" + std::to_string(overLimit) + " beyond " +
                  std::to_string(limits.linesPerWindow) + " in " +
                  std::to_string(limits.window.count()) + " ms, " + std::to_string(whileFull) +
                  " while the output was full)\n";
  overLimit = 0;
  whileFull = 0;
  return s;
}

void DiagWriter::run() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping) return;
    std::string text;
    if (!queue.empty()) {
      text = std::move(queue.front());
      queue.pop_front();
    } else if (overLimit + whileFull > 0) {
      if (!flushing && Clock::now() < summaryDue) {
        changed.wait_until(lock, summaryDue);
        continue;
      }
      text = takeSummary();
    } else {
      changed.wait(lock);
      continue;
    }
    writing = true;
    lock.unlock();
    put(text);
    lock.lock();
    writing = false;
    changed.notify_all();
  }
}

// Writes all of `text`, or as much as the descriptor takes before it fails for good.
void DiagWriter::put(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Left non-blocking by whoever started us: this thread may wait.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // the reader has gone, or the descriptor is unusable: drop the rest
  }
}

namespace {

std::atomic<DiagWriter*> processWriter{nullptr};

DiagWriter& processDiag() {
  static DiagWriter* const writer = [] {
    auto* w = new DiagWriter(STDERR_FILENO);
    processWriter.store(w);
    return w;
  }();
  return *writer;
}

}  // namespace

void Diag(std::string_view line) { processDiag().Write(line); }

bool FlushDiag(std::chrono::steady_clock::time_point deadline) {
  DiagWriter* w = processWriter.load();
  return w == nullptr || w->Flush(deadline);
}

std::uint64_t DiagWriter::Dropped() {
  std::scoped_lock lock(mu);
  return droppedEver;
}

std::uint64_t DiagDropped() {
  DiagWriter* w = processWriter.load();
  return w == nullptr ? 0 : w->Dropped();
}

}  // namespace tarvex::platform
