// The server's reading of requests: the input bytes go, as a client would send them, into a
// real connection to a server on 127.0.0.1 that runs the service's routes and pages over an
// in-memory store. The client then ends its side and reads until the server closes.
//
// Properties:
// - the server closes a connection whose client has finished sending, within a bound;
// - what it sends is a sequence of whole responses, each "HTTP/1.1 <status>" with a
//   Content-Length that the bytes after its head honour (HEAD answers and 100 Continue
//   carry no body, the former with or without a Content-Length);
// - no request makes it answer 500: nothing in this setup fails on the server's side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "httpapi/pages.h"
#include "httpapi/rates.h"
#include "platform/base/datetime.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/runtime/task.h"
#include "store/memory.h"

namespace {

using namespace std::chrono_literals;
using tarvex::fuzz::Fail;
namespace http = tarvex::platform::http;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "server_fuzz";
// A server that has read everything a client sends answers and closes well within this.
constexpr auto kCloseWithin = 5s;

// Starts the server once and gives its port. The server lives until the process exits.
uint16_t Port() {
  static const uint16_t port = [] {
    auto* mux = new http::Mux;
    tarvex::httpapi::Dependencies deps;
    deps.Store = tarvex::store::NewMemory();
    // The service's own pages, so that a request preferring HTML is answered as in service.
    auto templates = tarvex::httpapi::AdminTemplates();
    if (!templates) {
      std::fprintf(stderr, "%s: %s\n", kTarget, templates.error().text().c_str());
      std::abort();
    }
    deps.Templates = *std::move(templates);
    deps.Now = [] { return tarvex::platform::DateTime::FromCivil(2024, 6, 1, 12); };
    tarvex::httpapi::Mount(*mux, deps);
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.handler = [mux](http::ResponseWriter& w,
                            const http::Request& r) -> tarvex::platform::Task<void> {
      co_await mux->ServeHTTP(w, r.WithContext(tarvex::httpapi::WithPrincipal(r.ctx(), "fuzz")));
    };
    options.readHeaderTimeout = 2s;
    options.ioThreads = 2;
    auto* server = new http::Server(std::move(options));
    std::thread([server] { (void)server->ListenAndServe(); }).detach();
    const uint16_t p = server->WaitListening();
    if (p == 0) {
      std::fprintf(stderr, "%s: the server did not start\n", kTarget);
      std::abort();
    }
    return p;
  }();
  return port;
}

// A non-blocking connection to the server. libFuzzer's timers interrupt blocking calls, so
// the connect is completed by polling.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      while ((n = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = ETIMEDOUT;
    }
  }
  if (err != 0) {
    std::fprintf(stderr, "%s: cannot connect: %s\n", kTarget, std::strerror(err));
    std::abort();
  }
  return fd;
}

// Sends what the server takes, reading meanwhile so that neither side blocks the other.
// Returns what was received and whether the server closed within the bound.
bool Exchange(int fd, std::string_view out, std::string& in) {
  const auto until = Clock::now() + kCloseWithin;
  bool writing = true;
  char buf[16384];
  for (;;) {
    if (writing && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        in.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return true;  // closed or reset: the server is done with us
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        out.remove_prefix(static_cast<std::size_t>(sent));
      } else if (errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server stopped reading and closed
      }
    }
  }
}

// The value of the field `name` in a response head (ASCII case ignored).
bool HeaderValue(std::string_view head, std::string_view name, std::string_view& value) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i)
        same = (line[i] | 0x20) == (name[i] | 0x20);
      if (same) {
        value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return true;
      }
    }
    pos = end;
  }
  return false;
}

void CheckResponses(std::string_view in, std::string_view input) {
  while (!in.empty()) {
    if (!in.starts_with("HTTP/1.1 ") || in.size() < 12)
      Fail(kTarget, "bytes that are not a response", input, in.substr(0, 200));
    const int status = std::atoi(std::string(in.substr(9, 3)).c_str());
    if (status < 100 || status > 599) Fail(kTarget, "status out of range", input, in.substr(0, 64));
    if (status == 500) Fail(kTarget, "answered 500", input, in.substr(0, 400));
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) Fail(kTarget, "response head cut short", input, in);
    const std::string_view head = in.substr(0, end);
    in.remove_prefix(end + 4);
    if (status < 200) continue;  // 100 Continue: a head alone
    std::string_view length;
    // Without Content-Length only a head can be meant (HEAD): the next response or the end
    // follows, which the loop checks.
    if (!HeaderValue(head, "Content-Length", length)) continue;
    const std::size_t n = std::strtoull(std::string(length).c_str(), nullptr, 10);
    // A HEAD answer announces the body it does not send: then the next response, or the end,
    // follows the head at once.
    if (in.starts_with("HTTP/1.1 ") && (n > in.size() || !in.substr(n).starts_with("HTTP/1.1 ")))
      continue;
    if (in.empty()) continue;
    if (n > in.size()) Fail(kTarget, "response body shorter than its Content-Length", input, head);
    in.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int fd = Connect(Port());
  std::string in;
  const bool closed = Exchange(fd, input, in);
  ::close(fd);
  if (!closed) Fail(kTarget, "the server kept a finished connection open", input, in);
  CheckResponses(in, input);
  return 0;
}
