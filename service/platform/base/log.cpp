#include "platform/base/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace tarvex::platform {

Logger::Logger(int fd) : fd(fd) {}

Logger::Logger(std::function<void(std::string_view)> sink) : sink(std::move(sink)) {}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("INFO", msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("ERROR", msg, attrs);
}

void Logger::log(std::string_view level, std::string_view msg,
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

  std::scoped_lock lock(mu);
  if (sink) {
    sink(line);
    return;
  }
  // One write normally takes the whole line. A short write, a signal, or a descriptor left
  // non-blocking by whoever started us only make us go on with the rest; any other failure
  // drops the line, as there is nowhere to report it.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tarvex::platform
