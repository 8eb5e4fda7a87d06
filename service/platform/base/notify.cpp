/*
 * Opens one Unix datagram socket when the path is not empty and keeps it until destruction. Each
 * send builds the address afresh from the stored path, so no connection is held between messages.
 * Status only assembles its line and goes through Send, which reports every failure as an Error.
 */
#include "platform/base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvex::platform {

Notifier Notifier::FromEnvironment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return Notifier(path != nullptr ? path : "");
}

Notifier::Notifier(std::string p) : path(std::move(p)) {
  if (!path.empty()) fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

Notifier::~Notifier() {
  if (fd >= 0) ::close(fd);
}

// The source is left with an empty path and -1, so its destructor closes nothing and its Send
// returns success without sending.
Notifier::Notifier(Notifier&& o) noexcept
    : path(std::exchange(o.path, {})), fd(std::exchange(o.fd, -1)) {}

Error Notifier::Send(std::string_view message) const {
  if (path.empty()) return {};
  if (fd < 0) return Error::New("notify: socket: " + std::string(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating zero, which the zeroed `addr` supplies: with Linux's
  // 108-byte sun_path, the longest name accepted has 107 bytes.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path)
    return Error::New("notify: unusable NOTIFY_SOCKET " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // An abstract name counts its bytes exactly; a path ends at its terminating zero.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                          (path[0] == '/' ? 1 : 0));
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error::New("notify: " + path + ": " + std::strerror(errno));
  return {};
}

Error Notifier::Status(std::string_view text) const {
  std::string message = "STATUS=";
  for (char c : text) message.push_back(c == '\n' ? ' ' : c);
  return Send(message);
}

}  // namespace tarvex::platform
