// Logger: one JSON object per line, "time", "level" and "msg" first, then the attributes.
//
//   Logger log(1);                                   // standard output
//   log.Info("tarvex listening", {{"addr", ":8080"}, {"store", "memory"}});
//   // {"time":"2026-12-21T09:00:00.123456789+01:00","level":"INFO","msg":"tarvex listening",
//   //  "addr":":8080","store":"memory"}
//
// Logging never waits for the output: io threads log, and a reader of standard output that
// stalls must not stop them serving. A line is formatted by the caller and queued; a thread of
// the logger's own (a QueuedWriter) writes the queue out in order, whole lines only, so lines never
// interleave. While the output drains, however slowly, no line is lost: up to
// `LogLimits::queuedBytes` of lines wait for it. A line that finds the queue full (the output has
// taken nothing for that long) is dropped and counted, and the next line that finds room is
// preceded by the ERROR line "log lines dropped" with "count", the number of lines lost since the
// last such line. A line that cannot be written at all (the reader has gone) is dropped as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvex::platform {

struct LogAttr {
  std::string_view key;
  std::string_view value;
};

struct LogLimits {
  // Bytes of lines accepted but not yet written; 8 MiB are some 50,000 lines.
  std::size_t queuedBytes = std::size_t{8} << 20;
};

class Logger {
 public:
  // A logger writing to the file descriptor `fd` on a thread of its own, which takes no signal.
  explicit Logger(int fd, LogLimits limits = {});
  // A logger handing each finished line (line feed included) to `sink` at once, one line at a
  // time; for tests.
  explicit Logger(std::function<void(std::string_view)> sink);
  // Writes what is queued, waiting at most `kFlushOnDestroy` for the output to take it, and
  // stops the thread; a thread stuck in a write that never returns is left to the process.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static constexpr std::chrono::seconds kFlushOnDestroy{2};

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  // Logger::Flush()
  // Waits until every line queued so far is written (or dropped because the output failed).
  // False when `deadline` passes first. A sink logger is always flushed.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Writer;  // the queue (a QueuedWriter) and the count of lines dropped

  void log(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  std::unique_ptr<Writer> writer;
  std::function<void(std::string_view)> sink;
  std::mutex sinkMu;  // one line at a time into the sink
};

}  // namespace tarvex::platform
