// Test support for the HTTP server: a server running on a loopback port in the test process,
// and a raw TCP client that sends exact bytes and reads responses as they come off the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.h"

namespace tarvex::platform::http::testing {

using namespace std::chrono_literals;

inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// One response as received.
struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string raw;  // every byte of the response, body included

  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (sameName(k, name)) return v;
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& f : fields) n += sameName(f.first, name) ? 1 : 0;
    return n;
  }
};

// A blocking client socket; every wait has an upper bound.
class Client {
 public:
  // Connects to `ip` (IPv4 or IPv6 text) and `port`; `connected()` tells whether it worked.
  Client(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (std::strchr(ip, ':') != nullptr) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      connectErrno = errno;
      ::close(fd);
      fd = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd >= 0; }
  int connectError() const { return connectErrno; }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Sends every byte; false when the peer is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next response: status line, fields and a body of Content-Length bytes (none for HEAD,
  // 1xx, 204 and 304, or without Content-Length). nullopt if the connection ends or `limit`
  // passes first.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    Response r;
    const std::string headText = pending.substr(0, end);
    std::size_t lineEnd = headText.find("\r\n");
    r.statusLine = headText.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = headText.find("\r\n", start);
      const std::string line = headText.substr(
          start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    const bool bodyless = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (auto cl = r.Field("Content-Length"); cl && !bodyless) length = std::stoul(*cl);
    while (pending.size() < end + 4 + length)
      if (!fill(until)) return std::nullopt;
    r.body = pending.substr(end + 4, length);
    r.raw = pending.substr(0, end + 4 + length);
    pending.erase(0, end + 4 + length);
    return r;
  }

  // Exactly `n` bytes, or what came before the end or `limit`.
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pending.size() < n)
      if (!fill(until)) break;
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
  }

  // True when the server ends the connection (end of stream or reset) within `limit`; the bytes
  // received before that go to `rest`.
  bool WaitClosed(std::chrono::milliseconds limit = 5000ms, std::string* rest = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (rest != nullptr) *rest = pending;
        return true;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether nothing arrives, and the connection stays open, for `quiet`.
  bool Silent(std::chrono::milliseconds quiet) {
    pollfd p{fd, POLLIN, 0};
    return pending.empty() && ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd = -1;
  int connectErrno = 0;
  std::string pending;
};

// A Server on a loopback port, serving from a thread of its own until `Stop` or destruction.
class ServerThread {
 public:
  explicit ServerThread(ServerOptions opt) {
    if (opt.address.empty()) opt.address = "127.0.0.1:0";
    server = std::make_unique<Server>(std::move(opt));
    thread = std::thread([this] { result = server->ListenAndServe(); });
    port = server->WaitListening();
  }
  ~ServerThread() { (void)Stop(std::chrono::steady_clock::now() + 2s); }

  // Shuts down with `deadline` and returns what ListenAndServe returned.
  Error Stop(std::chrono::steady_clock::time_point deadline) {
    if (thread.joinable()) {
      server->Shutdown(deadline);
      thread.join();
    }
    return result;
  }

  std::unique_ptr<Server> server;
  uint16_t port = 0;

 private:
  std::thread thread;
  Error result;
};

}  // namespace tarvex::platform::http::testing
