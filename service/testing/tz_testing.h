// ScopedTZ: tests that read the local time zone set TZ for their own span and put it back.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvex::platform {

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> saved;
};

}  // namespace tarvex::platform
