/*
 * Limits the rate of diagnostic lines and hands them to a QueuedWriter, whose lock also guards the
 * counters here. Write queues a line or counts it as dropped, and takeSummary later turns the
 * counts into one line. Diag makes the process's writer on first use; FlushDiag and DiagDropped
 * only look for it.
 */
#include "platform/base/diag.h"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace tarvex::platform {

DiagWriter::DiagWriter(int fd, DiagLimits bounds)
    : limits(bounds), out(fd, {.batchBytes = 0, .summary = [this] { return takeSummary(); }}) {}

// The writer's own end stops its thread after the line in hand.
DiagWriter::~DiagWriter() = default;

void DiagWriter::Write(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');

  out.Locked([&](QueuedWriter::Queue& queue) {
    const Clock::time_point now = Clock::now();
    if (now >= windowEnd) {
      windowEnd = now + limits.window;
      admitted = 0;
    }
    // Read before either counter grows, so just one drop per count line asks for the summary. With
    // 10 lines a window, a burst of 12 drops two, and the eleventh asks.
    const bool firstDropped = overLimit + whileFull == 0;
    if (admitted >= limits.linesPerWindow) {
      ++overLimit;
      ++droppedEver;
    } else {
      // A line that then finds the queue full still uses up its place in the window.
      ++admitted;
      if (queue.lines() < limits.queued) {
        queue.Push(std::move(text));
        return;
      }
      ++whileFull;
      ++droppedEver;
    }
    // The count line goes out once the window is over and what was queued is out.
    if (firstDropped) queue.Summarize(windowEnd);
  });
}

bool DiagWriter::Flush(Clock::time_point deadline) { return out.Flush(deadline); }

std::string DiagWriter::takeSummary() {
  const std::uint64_t total = overLimit + whileFull;
  std::string s = "diagnostics: " + std::to_string(total) + (total == 1 ? " line" : " lines") +
                  " suppressed (" + std::to_string(overLimit) + " beyond " +
                  std::to_string(limits.linesPerWindow) + " in " +
                  std::to_string(limits.window.count()) + " ms, " + std::to_string(whileFull) +
                  " while the output was full)\n";
  // Starting from zero makes the next drop a first one again, which asks for another count line.
  overLimit = 0;
  whileFull = 0;
  return s;
}

namespace {

std::atomic<DiagWriter*> processWriter{nullptr};

DiagWriter& processDiag() {
  static DiagWriter* const writer = [] {
    auto* w = new DiagWriter(STDERR_FILENO);
    // Stored only once the writer is built, so FlushDiag and DiagDropped see either null or a
    // usable one.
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
  std::uint64_t n = 0;
  out.Locked([&](QueuedWriter::Queue&) { n = droppedEver; });
  return n;
}

std::uint64_t DiagDropped() {
  DiagWriter* w = processWriter.load();
  return w == nullptr ? 0 : w->Dropped();
}

}  // namespace tarvex::platform
