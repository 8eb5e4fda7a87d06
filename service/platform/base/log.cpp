#include "platform/base/log.h"

#include <cstdint>
#include <utility>

#include "platform/base/datetime.h"
#include "platform/base/json.h"
#include "platform/base/queued_writer.h"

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

}  // namespace

// The logger's rule for a full queue, kept under the writer's lock.
struct Logger::Writer {
  Writer(int fd, LogLimits bounds)
      : limits(bounds), out(fd, {.batchBytes = kBatchBytes, .summary = {}}) {}

  const LogLimits limits;
  std::uint64_t dropped = 0;  // guarded by the writer's lock; since the last "log lines dropped"
  QueuedWriter out;           // last: its thread starts at once

  // Queues `line`, or counts it as dropped when the queue is full.
  void Add(std::string line) {
    out.Locked([&](QueuedWriter::Queue& queue) {
      if (dropped > 0) {
        std::string note =
            formatLine("ERROR", "log lines dropped", {{"count", std::to_string(dropped)}});
        if (queue.bytes() + note.size() + line.size() > limits.queuedBytes) {
          ++dropped;
          return;
        }
        dropped = 0;
        queue.Push(std::move(note));
      } else if (queue.bytes() + line.size() > limits.queuedBytes) {
        ++dropped;
        return;
      }
      queue.Push(std::move(line));
    });
  }
};

Logger::Logger(int fd, LogLimits limits) : writer(std::make_unique<Writer>(fd, limits)) {}

Logger::Logger(std::function<void(std::string_view)> write) : sink(std::move(write)) {}

Logger::~Logger() {
  if (!writer) return;
  // A thread stuck in a write that never returns is left to the process; it touches nothing
  // of the logger's.
  const auto deadline = Clock::now() + kFlushOnDestroy;
  writer->out.Flush(deadline);
  writer->out.Stop(deadline);
}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("INFO", msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("ERROR", msg, attrs);
}

bool Logger::Flush(Clock::time_point deadline) { return !writer || writer->out.Flush(deadline); }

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
