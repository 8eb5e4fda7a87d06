// Notifier: tells the service manager (systemd, Type=notify) how the service is doing, through
// the datagram socket that NOTIFY_SOCKET names: "READY=1" once it serves, "STOPPING=1" when a
// shutdown begins, "STATUS=..." for a line that `systemctl status` shows.
//
//   Notifier n = Notifier::FromEnvironment();   // inert without NOTIFY_SOCKET
//   n.Send("READY=1\nSTATUS=serving");
//
// A message is one datagram of "KEY=value" lines; a path that begins with '@' names a socket in
// the abstract namespace. Sending never blocks: a message the manager cannot take now is lost.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/errors.h"

namespace tarvex::platform {

class Notifier {
 public:
  // Notifier::FromEnvironment()
  // The manager's socket from NOTIFY_SOCKET; inert when the variable is unset or empty.
  static Notifier FromEnvironment();

  // A notifier for the socket at `path` (empty: inert).
  explicit Notifier(std::string path);
  ~Notifier();
  Notifier(Notifier&& o) noexcept;
  Notifier& operator=(Notifier&&) = delete;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool Enabled() const { return !path.empty(); }

  // Notifier::Send()
  // Sends `message` as one datagram. An error when the socket cannot be reached or the path is
  // unusable; nothing at all when inert. Safe for concurrent use.
  Error Send(std::string_view message) const;

  // Notifier::Status()
  // Sends "STATUS=" and `text`, its line feeds turned into spaces (a line feed would end it).
  Error Status(std::string_view text) const;

 private:
  std::string path;
  int fd = -1;
};

}  // namespace tarvex::platform
