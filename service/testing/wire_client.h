// A raw HTTP/1.1 client for tests, of the server in the test process and of the tarvex binary
// alike: it sends exact bytes over a loopback TCP connection and reads responses as they come
// off the wire, one at a time on a kept-alive connection, or as bytes for malformed exchanges.
//
//   Client c(port);                       // 127.0.0.1; Client(port, "::1") for IPv6
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto r = c.Read();                    // status, fields, body; nullopt when it never came
//
// Every wait has an upper bound.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/text.h"

namespace tarvex::platform::http::wiretest {

using namespace std::chrono_literals;

// How the end of a response's body shows on the wire.
enum class Framing { None, Length, Chunked, Close };

// One response as received.
struct Response {
  int status = 0;  // 0 when what arrived is not an HTTP/1.1 response
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // with the chunks joined when it came chunked
  std::string raw;   // the bytes of the response, body included
  Framing framing = Framing::None;

  // The first value of the field `name` (ASCII case ignored).
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (EqualFoldASCII(k, name)) return v;
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& f : fields) n += EqualFoldASCII(f.first, name) ? 1 : 0;
    return n;
  }
};

enum class Cut { Incomplete, Whole, Malformed };

namespace detail {

inline bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The status line and fields of `head` (without its blank line) into `r`; false when it is not
// an HTTP/1.1 response head.
inline bool parseHead(std::string_view head, Response& r) {
  std::size_t lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  if (!r.statusLine.starts_with("HTTP/1.1 ") || r.statusLine.size() < 12 ||
      !digits(std::string_view(r.statusLine).substr(9, 3)) ||
      (r.statusLine.size() > 12 && r.statusLine[12] != ' '))
    return false;
  r.status = std::stoi(r.statusLine.substr(9, 3));
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.fields.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// Decodes the chunked body at the start of `in` into `body`; sets `used` to its length on the
// wire, trailer included.
inline Cut dechunk(std::string_view in, std::string& body, std::size_t& used) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return Cut::Incomplete;
    std::string_view size = in.substr(at, eol - at);
    size = size.substr(0, size.find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    if (size.empty() || size.size() > 15) return Cut::Malformed;
    std::size_t n = 0;
    for (char c : size) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return Cut::Malformed;
      n = n * 16 + static_cast<std::size_t>(d);
    }
    at = eol + 2;
    if (n == 0) break;
    if (in.size() < at + n + 2) return Cut::Incomplete;
    if (in.substr(at + n, 2) != "\r\n") return Cut::Malformed;
    body.append(in.substr(at, n));
    at += n + 2;
  }
  for (;;) {  // trailer fields, up to the blank line
    const std::size_t eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return Cut::Incomplete;
    const bool blank = eol == at;
    at = eol + 2;
    if (blank) break;
  }
  used = at;
  return Cut::Whole;
}

}  // namespace detail

// Reads the first response at the start of `in` into `r`. The body is none for the answer to a
// HEAD (`head`), a 1xx, 204 or 304; else chunked, or as long as Content-Length says, or all the
// bytes up to the end of the connection, which has come when `closed`. Incomplete while more
// bytes are needed.
inline Cut CutResponse(std::string_view in, bool head, bool closed, Response& r) {
  r = Response{};
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return std::string_view("HTTP/1.1 ").starts_with(in.substr(0, 9)) ? Cut::Incomplete
                                                                      : Cut::Malformed;
  if (!detail::parseHead(in.substr(0, end), r)) return Cut::Malformed;
  const std::size_t start = end + 4;
  std::size_t length = 0;
  const auto coding = r.Field("Transfer-Encoding");
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    r.framing = Framing::None;
  } else if (coding && std::string_view(*coding).ends_with("chunked")) {
    r.framing = Framing::Chunked;
    const Cut c = detail::dechunk(in.substr(start), r.body, length);
    if (c != Cut::Whole) return c;
  } else if (auto cl = r.Field("Content-Length")) {
    r.framing = Framing::Length;
    if (!detail::digits(*cl) || cl->size() > 15) return Cut::Malformed;
    length = std::stoul(*cl);
    if (in.size() < start + length) return Cut::Incomplete;
    r.body = std::string(in.substr(start, length));
  } else {
    r.framing = Framing::Close;
    if (!closed) return Cut::Incomplete;
    length = in.size() - start;
    r.body = std::string(in.substr(start));
  }
  r.raw = std::string(in.substr(0, start + length));
  return Cut::Whole;
}

// The first response of `received`, everything a connection brought before it ended: a body
// cut short by the end is what came of it; `raw` is all of `received`. Status 0 when
// `received` does not start with an HTTP/1.1 response head.
inline Response ParseReceived(std::string received) {
  Response r;
  const Cut c = CutResponse(received, false, true, r);
  if (r.status == 0)
    r = Response{};
  else if (c != Cut::Whole)
    r.body = received.substr(received.find("\r\n\r\n") + 4);
  r.raw = std::move(received);
  return r;
}

// A blocking client socket.
class Client {
 public:
  Client() = default;
  // Connects to `ip` (IPv4 or IPv6 text) and `port`, from `source` when given (an address of
  // the network the calling thread is in); `connected()` tells whether it worked.
  explicit Client(uint16_t port, std::string_view ip = "127.0.0.1", std::string_view source = {}) {
    Open(port, ip, source);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // (Re)connects, with nothing pending.
  bool Open(uint16_t port, std::string_view ip = "127.0.0.1", std::string_view source = {}) {
    Close();
    in.clear();
    eof = false;
    connectErrno = 0;
    sockaddr_storage to{}, from{};
    socklen_t len = 0;
    if (!address(ip, port, to, len) || (!source.empty() && !address(source, 0, from, len)) ||
        (!source.empty() && from.ss_family != to.ss_family)) {
      connectErrno = EINVAL;
      return fail("bad address");
    }
    sock = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return notConnected("socket");
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port this socket gets stays open to servers that bind it while it lingers.
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!source.empty() && ::bind(sock, reinterpret_cast<sockaddr*>(&from), len) != 0)
      return notConnected("bind");
    if (::connect(sock, reinterpret_cast<sockaddr*>(&to), len) != 0) return notConnected("connect");
    return true;
  }

  bool connected() const { return sock >= 0; }
  int connectError() const { return connectErrno; }
  // The socket, for a caller's own poll.
  int fd() const { return sock; }
  // What went wrong last, for messages.
  const std::string& failure() const { return failed; }
  // Bytes received and not yet taken as a response.
  const std::string& pending() const { return in; }
  // Whether the server has ended the connection (end of stream or reset).
  bool peerClosed() const { return eof; }

  // Sends every byte; false when the peer is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (sock < 0) return fail("send on a closed connection");
      const ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failErrno("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next response (see CutResponse; `head` when it answers a HEAD request), taken from
  // `pending()`. nullopt when the connection ends first, what came is not a response, or `limit`
  // passes; what had arrived stays pending.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds limit = 5000ms) {
    return take(head, false, std::chrono::steady_clock::now() + limit);
  }

  // Sends `request` and reads its answer, passing over 1xx ones. For a kept-alive connection to
  // a server that frames every answer by length or in chunks: one framed by neither (its end
  // would be the connection's) is a failure.
  std::optional<Response> Do(std::string_view request, std::chrono::milliseconds limit = 5000ms) {
    if (!Send(request)) return std::nullopt;
    const bool head = request.starts_with("HEAD ");
    for (;;) {
      auto r = take(head, true, std::chrono::steady_clock::now() + limit);
      if (!r || r->status >= 200) return r;
    }
  }

  // Exactly `n` bytes, or what came before the end or `limit`.
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (in.size() < n)
      if (!fill(until)) break;
    std::string out = in.substr(0, n);
    in.erase(0, out.size());
    return out;
  }

  // Reads until `pending()` holds `needle`; false when the connection ends or `limit` passes
  // first.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (in.find(needle) == std::string::npos)
      if (!fill(until)) return in.find(needle) != std::string::npos;
    return true;
  }

  // True when the server ends the connection within `limit`; the bytes received until then
  // stay pending, and go to `rest` too.
  bool WaitClosed(std::chrono::milliseconds limit = 5000ms, std::string* rest = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!eof)
      if (!fill(until) && !eof) return false;
    if (rest != nullptr) *rest = in;
    return true;
  }

  // Whether nothing arrives, and the connection stays open, for `quiet`.
  bool Silent(std::chrono::milliseconds quiet) {
    pollfd p{sock, POLLIN, 0};
    return in.empty() && ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }

  // Ends the sending side only: the server reads the end of the stream.
  void ShutdownSend() {
    if (sock >= 0) ::shutdown(sock, SHUT_WR);
  }

  // Closes with a reset instead of an orderly close: the client vanishes at once.
  void Reset() {
    if (sock < 0) return;
    linger l{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (sock >= 0) ::close(sock);
    sock = -1;
  }

 private:
  static bool address(std::string_view text, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    const std::string ip(text);
    if (ip.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
      return inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
    return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
  }

  bool fail(std::string what) {
    failed = std::move(what);
    return false;
  }
  bool failErrno(const char* call) { return fail(std::string(call) + ": " + std::strerror(errno)); }
  // Notes why the connection could not be made and lets the socket go.
  bool notConnected(const char* call) {
    connectErrno = errno;
    failErrno(call);
    Close();
    return false;
  }

  // The response at the start of `pending()`, once it is whole; with `lengthOnly`, one that
  // would have a body and has neither Content-Length nor chunks is a failure as soon as its
  // head is there.
  std::optional<Response> take(bool head, bool lengthOnly,
                               std::chrono::steady_clock::time_point until) {
    Response r;
    for (;;) {
      const Cut c = CutResponse(in, head, eof, r);
      if (c == Cut::Malformed) {
        fail("not a response: " + in.substr(0, 200));
        return std::nullopt;
      }
      if (lengthOnly && r.status >= 200 && !head && !r.Field("Content-Length") &&
          r.framing != Framing::Chunked) {
        fail("response without Content-Length or chunks");
        return std::nullopt;
      }
      if (c == Cut::Whole) break;
      if (eof) {
        fail("connection ended");
        return std::nullopt;
      }
      if (!fill(until) && !eof) return std::nullopt;
    }
    in.erase(0, r.raw.size());
    return r;
  }

  // Reads once what is there, waiting at most until `until`; false when nothing came.
  bool fill(std::chrono::steady_clock::time_point until) {
    if (sock < 0 || eof) return fail("connection ended");
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("no answer in time");
      pollfd p{sock, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("no answer in time");
      char buf[65536];
      const ssize_t got = ::recv(sock, buf, sizeof buf, 0);
      if (got > 0) {
        in.append(buf, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      eof = true;  // closed, or reset
      return got == 0 ? fail("closed by the server") : failErrno("recv");
    }
  }

  int sock = -1;
  int connectErrno = 0;
  bool eof = false;
  std::string in;
  std::string failed;
};

}  // namespace tarvex::platform::http::wiretest
