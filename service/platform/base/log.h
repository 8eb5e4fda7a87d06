// Logger: one JSON object per line, "time", "level" and "msg" first, then the attributes.
//
//   Logger log(1);                                   // standard output
//   log.Info("tarvex listening", {{"addr", ":8080"}, {"store", "memory"}});
//   // {"time":"2026-12-21T09:00:00.123456789+01:00","level":"INFO","msg":"tarvex listening",
//   //  "addr":":8080","store":"memory"}
//
// A line is formatted outside the lock and written with one write(2) under it, so lines from
// different threads never interleave.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvex::platform {

struct LogAttr {
  std::string_view key;
  std::string_view value;
};

class Logger {
 public:
  // A logger writing to the file descriptor `fd`.
  explicit Logger(int fd);
  // A logger handing each finished line (line feed included) to `sink`; for tests.
  explicit Logger(std::function<void(std::string_view)> sink);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

 private:
  void log(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  int fd = -1;
  std::function<void(std::string_view)> sink;
  std::mutex mu;  // one line at a time
};

}  // namespace tarvex::platform
