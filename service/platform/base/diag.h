// Diagnostics: the service's own plain-text lines about itself (a caller that cannot be
// identified, a connection that could not be served, accepting paused), on standard error and
// apart from the JSON log.
//
//   platform::Diag("http: accept error: too many open files; retrying in 5ms");
//
// Whoever can make the service write a diagnostic (a client that connects and resets, over and
// over) must not be able to flood the output with it, nor stop the caller with a reader that
// stalls: a diagnostic never waits for its output. Lines are queued and written by a thread of
// their own (a QueuedWriter, as the logger's), at most `linesPerWindow` a window (a second). A line
// beyond that, or one that finds the queue full because the output takes nothing (a reader that has
// stalled), is dropped and counted; once the window is over and what was queued is out, one line
// says how many were dropped. A line that cannot be written at all (the reader has gone) is dropped
// as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/queued_writer.h"

namespace tarvex::platform {

struct DiagLimits {
  int linesPerWindow = 10;
  std::chrono::milliseconds window{1000};
  // Lines accepted but not yet written; while the output takes nothing, more are dropped.
  std::size_t queued = 64;
};

// DiagWriter
// Writes diagnostics to one file descriptor under `DiagLimits`. Safe for concurrent use.
class DiagWriter {
 public:
  // Starts the writing thread, which takes no signal (a broken pipe ends no process through it).
  explicit DiagWriter(int fd, DiagLimits limits = {});
  // Stops after the line being written, leaving the rest unwritten (call `Flush` first to have
  // them out). REQUIRES: the descriptor takes the line being written, sooner or later.
  ~DiagWriter();
  DiagWriter(const DiagWriter&) = delete;
  DiagWriter& operator=(const DiagWriter&) = delete;

  // DiagWriter::Write()
  // Queues `line` (a line feed is added) or counts it as dropped; never waits for the
  // descriptor, only for a short lock.
  void Write(std::string_view line);

  // DiagWriter::Flush()
  // Waits until every queued line is written, then writes the count of the lines dropped so
  // far without waiting for the window's end. False when `deadline` passes first (the output
  // takes nothing).
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // DiagWriter::Dropped()
  // The lines dropped since the writer was made (beyond the limit, or with the queue full).
  std::uint64_t Dropped();

 private:
  using Clock = std::chrono::steady_clock;

  std::string takeSummary();  // REQUIRES: the writer's lock held

  const DiagLimits limits;

  // Guarded by the writer's lock (touched only in `out.Locked` and the summary).
  Clock::time_point windowEnd;  // the window in which `admitted` lines were taken
  int admitted = 0;
  std::uint64_t overLimit = 0;    // dropped beyond `linesPerWindow`, since the last count line
  std::uint64_t whileFull = 0;    // dropped with the queue full, since the last count line
  std::uint64_t droppedEver = 0;  // dropped in all, for the metrics

  QueuedWriter out;  // last: its thread starts at once and asks for the summary
};

// Diag()
// Writes `line` as a diagnostic on standard error, through one writer for the whole process,
// made on first use and never destroyed (a stalled output holds up no exit).
void Diag(std::string_view line);

// FlushDiag()
// `DiagWriter::Flush` on the process's writer, if one has been made; true if none has.
bool FlushDiag(std::chrono::steady_clock::time_point deadline);

// DiagDropped()
// `DiagWriter::Dropped` of the process's writer; 0 if none has been made.
std::uint64_t DiagDropped();

}  // namespace tarvex::platform
