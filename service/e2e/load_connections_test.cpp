// Thousands of connections open at once are all accepted and served, each keeping its
// connection for a second request while all the others are still open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

constexpr int kConnections = 5000;
// Everything below finishes in a few seconds; this only ends a hung run.
constexpr auto kAllServedWithin = 60s;

// Non-blocking sockets driven by one poll loop: each connects, sends its request, reads one
// whole response, then (once every socket has its first answer) a second one.
struct Socket {
  int fd = -1;
  std::string out;    // still to send
  std::string in;     // received for the current response
  int answered = 0;   // responses read whole
  std::string error;  // set when the socket failed
};

// The length of a whole response at the start of `in`, or 0 while incomplete; all of `in` when
// it is no response, for the caller to report.
std::size_t wholeResponse(const std::string& in) {
  namespace wire = platform::http::wiretest;
  Response r;
  const wire::Cut cut = wire::CutResponse(in, false, false, r);
  return cut == wire::Cut::Whole ? r.raw.size() : cut == wire::Cut::Malformed ? in.size() : 0;
}

// Runs the sockets until each has `want` answers or fails; false at `until`.
bool pump(std::vector<Socket>& socks, int want, Clock::time_point until, int& ok) {
  std::vector<pollfd> fds(socks.size());
  for (;;) {
    int waiting = 0;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      Socket& s = socks[i];
      const bool active = s.error.empty() && s.answered < want;
      waiting += active;
      fds[i] = {active ? s.fd : -1, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0};
    }
    if (waiting == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000))) < 0 &&
        errno != EINTR)
      return false;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      Socket& s = socks[i];
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if ((fds[i].revents & POLLOUT) && !s.out.empty()) {
        const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          s.out.erase(0, static_cast<std::size_t>(n));
        } else if (errno != EAGAIN && errno != EINPROGRESS) {
          s.error = std::string("send: ") + std::strerror(errno);
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.in.append(buf, static_cast<std::size_t>(n));
          if (const std::size_t whole = wholeResponse(s.in)) {
            if (ParseReceived(s.in.substr(0, whole)).status != 200) {
              s.error = "answered " + s.in.substr(0, whole);
            } else {
              ++s.answered;
              ++ok;
            }
            s.in.erase(0, whole);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          s.error = n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno);
        }
      }
    }
  }
  return true;
}

TEST(ConnectionsTest, ThousandsOpenAtOnceAreAllServed) {
  if (!RaiseOpenFiles(kConnections + 512)) {
    GTEST_SKIP() << "the hard limit on open files is below " << kConnections + 512;
  }
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");  // inherits the raised limit

  const auto started = Clock::now();
  const auto until = started + kAllServedWithin;
  const std::string request = Request("GET", kRatesPath, false);
  std::vector<Socket> socks(kConnections);
  for (Socket& s : socks) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s.fd, 0) << std::strerror(errno);
    const int one = 1;  // leaves the port open to servers that bind it, as `Client` does
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      s.error = std::string("connect: ") + std::strerror(errno);
    s.out = request;  // sent once the connection is up
  }

  int ok = 0;
  const bool first = pump(socks, 1, until, ok);
  const auto firstDone = Clock::now();
  // Every connection is still open: ask again on each.
  for (Socket& s : socks) s.out = request;
  const bool second = first && pump(socks, 2, until, ok);
  const auto secondDone = Clock::now();

  int failed = 0;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (!socks[i].error.empty() && ++failed <= 10)
      ADD_FAILURE() << "connection " << i << ": " << socks[i].error;
    ::close(socks[i].fd);
  }
  EXPECT_TRUE(first && second) << "not all served within the bound";
  EXPECT_EQ(0, failed);
  EXPECT_EQ(2 * kConnections, ok);
  std::printf("[ conns ] %d connections open at once: all answered in %.2f s, again in %.2f s\n",
              kConnections, std::chrono::duration<double>(firstDone - started).count(),
              std::chrono::duration<double>(secondDone - firstDone).count());

  EXPECT_EQ(200, Exchange(port, Request("GET", kRatesPath, true)).status);
  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
