// The HTTP/1.1 server: a pool of io threads, each running an io_context of its own and
// accepting on a descriptor of its own for the one listening socket, while the thread that calls
// ListenAndServe waits. Every accepted connection is served by one coroutine on one of those
// contexts, as a rule the one that accepted it; it owns its stream and its parser, and for
// each request borrows a read buffer, a request message, a response writer and an output buffer
// from its io thread, which reuses them for whichever of its connections reads next.
#include "platform/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

// GCC 12 pairs the coroutine frames' sized operator delete of Asio's awaitable with the wrong
// operator new and warns at -O1 and above; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::platform::http {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
// A connection's executor. Each io_context is run by exactly one thread, so whatever runs on a
// connection's context runs one at a time with its coroutine: no strand is needed, and none is
// paid for.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The body is read up to 10 MiB and one byte, so a reader can tell "more than 10 MiB".
constexpr std::size_t kBodyCap = (std::size_t{10} << 20) + 1;
// The first read of a request that arrives on a kept-alive connection: a typical request
// header fits.
constexpr std::size_t kIdleRead = 1024;
// A connection whose requests keep arriving before it would wait lets the other connections of
// its thread go first after this many of them.
constexpr unsigned kUnwaitedTurns = 16;
// Pooled buffers that grew beyond this for one large request are given back afterwards.
constexpr std::size_t kKeepCapacity = 64 << 10;
// After a response that left request bytes unread, the connection reads and drops what the
// client still sends for this long before closing, so the close does not reset the response.
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = 64 << 20;

// One line of the server's own diagnostics, written to standard error in one call.
void diag(std::string line) {
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// System error texts read "Address already in use"; ours continue a sentence.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validFieldName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The Date field's value, formatted once a second per io thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = -1;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedAt = now;
  }
  return {text, len};
}

std::string_view reasonPhrase(int code) {
  const beast::string_view r = bhttp::obsolete_reason(bhttp::int_to_status(code));
  if (r == "<unknown-status>") return {};
  return {r.data(), r.size()};
}

// a.b.c.d, as the system's address formatting writes it.
void appendV4(std::string& out, const net::ip::address_v4::bytes_type& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back('.');
    appendNumber(out, b[i]);
  }
}

// Both ends of every connection are named, so the common forms skip the system's formatter,
// which prints through the stdio machinery.
Endpoint toEndpoint(const tcp::endpoint& e) {
  const net::ip::address a = e.address();
  Endpoint out{{}, e.port()};
  if (a.is_v4()) {
    appendV4(out.ip, a.to_v4().to_bytes());
    return out;
  }
  const net::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped() && v6.scope_id() == 0) {
    out.ip = "::ffff:";
    appendV4(out.ip, net::ip::make_address_v4(net::ip::v4_mapped, v6).to_bytes());
    return out;
  }
  out.ip = a.to_string();
  return out;
}

std::string describe(const Endpoint& e) {
  std::string s;
  if (e.ip.find(':') != std::string::npos) {
    s = "[" + e.ip + "]";
  } else {
    s = e.ip;
  }
  s.push_back(':');
  appendNumber(s, e.port);
  return s;
}

// Reads one request into a connection's `Message`, straight from the wire bytes: no header map
// of its own, and the message's strings keep their capacity from one request to the next.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Message& m) : msg(m) {
    header_limit(kMaxHeaderBytes);
    body_limit(boost::none);  // the cap is applied while appending, see `append`
    msg.header.clear();
    msg.body.clear();
    msg.bodyTruncated = false;
  }

  int version = 11;
  int hosts = 0;
  bool expectContinue = false;
  bool unsupportedCoding = false;  // a transfer coding other than chunked

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    msg.method.assign(method.data(), method.size());
    msg.target.assign(target.data(), target.size());
    version = v;
  }

  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for a request parser
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    const std::string_view v(value.data(), value.size());
    msg.header.Add(std::string_view(name.data(), name.size()), v);
    switch (f) {
      case bhttp::field::host:
        ++hosts;
        break;
      case bhttp::field::transfer_encoding:
        ++codings;
        if (!iequals(trim(v), "chunked")) unsupportedCoding = true;
        break;
      case bhttp::field::expect:
        if (iequals(trim(v), "100-continue")) expectContinue = true;
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code& ec) override {
    if (codings > 1) unsupportedCoding = true;
    if (unsupportedCoding) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (!length) return;
    if (*length > kBodyCap) {
      msg.bodyTruncated = true;
      msg.body.reserve(kBodyCap);
    } else {
      msg.body.reserve(static_cast<std::size_t>(*length));
    }
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    append(body, ec);
    // A body announced beyond the cap is cut as soon as the cap is full.
    if (!ec && msg.bodyTruncated && msg.body.size() == kBodyCap) ec = bhttp::error::body_limit;
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    append(body, ec);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void append(beast::string_view bytes, error_code& ec) {
    const std::size_t room = kBodyCap - msg.body.size();
    if (bytes.size() > room) {
      msg.body.append(bytes.data(), room);
      msg.bodyTruncated = true;
      ec = bhttp::error::body_limit;
      return;
    }
    msg.body.append(bytes.data(), bytes.size());
  }

  Message& msg;
  int codings = 0;
};

// Splits the target into the escaped path and the raw query. Returns why the target is refused,
// or nullptr.
const char* splitTarget(Message& m) {
  std::string_view rest = m.target;
  if (rest.empty()) return "malformed request target";
  if (rest[0] != '/') {
    // absolute form: scheme "://" authority [path] ["?" query]
    const std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return "malformed request target";
    for (std::size_t i = 0; i < sep; ++i) {
      const char c = rest[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && (i == 0 || !other)) return "malformed request target";
    }
    rest.remove_prefix(sep + 3);
    const std::size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (!validEscapes(path)) return "invalid URL escape in path";
  m.path.assign(path);
  if (q == std::string_view::npos) {
    m.rawQuery.clear();
  } else {
    m.rawQuery.assign(rest.substr(q + 1));
  }
  return nullptr;
}

// A response the server gives on its own before closing: 400, 431, 501.
void frameError(std::string& out, int code, std::string_view text) {
  std::string body;
  body.append(std::to_string(code)).append(" ").append(reasonPhrase(code));
  if (!text.empty()) body.append(": ").append(text);
  body.push_back('\n');
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(code));
  out.push_back(' ');
  out.append(reasonPhrase(code));
  out.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  appendNumber(out, body.size());
  out.append("\r\nDate: ").append(httpDate()).append("\r\n\r\n").append(body);
}

enum class ConnHeader { kNone, kClose, kKeepAlive };

// Copies `text` to `p` and returns the end; short texts stay inline.
inline char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The decimal digits of `v` at `p`; returns the end.
inline char* putNumber(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// Frames the status line and header fields of the handler's response into `out`, in one pass
// over a buffer sized for them. Returns whether the body goes out after them.
bool frameResponse(std::string& out, const ResponseWriter& w, bool head, ConnHeader conn) {
  static constexpr std::string_view kClose = "Connection: close\r\n";
  static constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  const int code = w.statusCode();
  const std::string_view reason = reasonPhrase(code);
  const std::string_view date = httpDate();
  const auto& fields = w.headers().all();
  std::size_t most =
      9 + 20 + 1 + reason.size() + 2 + kKeepAlive.size() + 16 + 20 + 2 + 6 + date.size() + 2 + 2;
  for (const auto& [name, value] : fields) most += name.size() + 2 + value.size() + 2;

  const bool bodyAllowed = !(code / 100 == 1 || code == 204 || code == 304);
  const std::size_t length = w.bodyBytes().size();
  out.clear();
  out.resize_and_overwrite(most, [&](char* begin, std::size_t) {
    char* p = put(begin, "HTTP/1.1 ");
    p = putNumber(p, static_cast<std::uint64_t>(code));
    *p++ = ' ';
    p = put(p, reason);
    p = put(p, "\r\n");
    bool hasDate = false;
    for (const auto& [name, value] : fields) {
      // The server sets the framing fields itself; names that are no tokens cannot be sent.
      if (iequals(name, "Content-Length") || iequals(name, "Connection") ||
          iequals(name, "Transfer-Encoding") || !validFieldName(name))
        continue;
      if (iequals(name, "Date")) hasDate = true;
      p = put(p, name);
      p = put(p, ": ");
      char* at = p;
      p = put(p, value);
      // A line break in a value would start a field of the handler's making.
      for (; at != p; ++at)
        if (*at == '\r' || *at == '\n') *at = ' ';
      p = put(p, "\r\n");
    }
    if (conn == ConnHeader::kClose) p = put(p, kClose);
    if (conn == ConnHeader::kKeepAlive) p = put(p, kKeepAlive);
    // A HEAD answer tells the length a GET would get; a handler that wrote nothing told none.
    if (bodyAllowed && !(head && length == 0)) {
      p = put(p, "Content-Length: ");
      p = putNumber(p, length);
      p = put(p, "\r\n");
    }
    if (!hasDate) {
      p = put(p, "Date: ");
      p = put(p, date);
      p = put(p, "\r\n");
    }
    p = put(p, "\r\n");
    return static_cast<std::size_t>(p - begin);
  });
  return bodyAllowed && !head && length > 0;
}

// Writes as much of `bufs` as the socket takes without waiting; false on a failure.
bool sendNow(Socket& s, std::array<net::const_buffer, 2>& bufs) {
  for (;;) {
    if (bufs[0].size() + bufs[1].size() == 0) return true;
    error_code ec;
    std::size_t n = s.write_some(bufs, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return true;
    if (ec) return false;
    for (auto& b : bufs) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  }
}

std::size_t readSize(const beast::flat_buffer& b) {
  return std::clamp<std::size_t>(b.capacity() - b.size(), 4096, 65536);
}

// What a connection needs while it reads, handles and answers one request. Idle connections
// hold none: a connection borrows a set from its io thread's pool when a request begins and
// gives it back once it has answered and nothing more has arrived. A thread rarely has more
// than a few connections in the middle of a request, so a few sets, with the capacity earlier
// requests gave them, serve all of its connections without allocating.
struct RequestBuffers {
  beast::flat_buffer buffer;  // read from the socket, not yet parsed
  Message msg;
  ResponseWriter w;
  std::string head;  // status line and header fields; the body goes out from `w` beside it
};

// The sets of one io thread that no connection holds.
class BufferPool {
 public:
  std::unique_ptr<RequestBuffers> Take() {
    if (free.empty()) return std::make_unique<RequestBuffers>();
    std::unique_ptr<RequestBuffers> set = std::move(free.back());
    free.pop_back();
    return set;
  }

  // Keeps `set` for the next request, without the request's bytes and without what one large
  // request made its buffers grow to.
  void Give(std::unique_ptr<RequestBuffers> set) {
    if (free.size() >= kMaxFree) return;
    set->buffer.clear();
    if (set->buffer.capacity() > kKeepCapacity) set->buffer.shrink_to_fit();
    Message& m = set->msg;
    m.method.clear();
    m.target.clear();
    m.path.clear();
    m.rawQuery.clear();
    m.header.clear();
    m.body.clear();
    if (m.body.capacity() > kKeepCapacity) std::string().swap(m.body);
    set->w.reset();
    if (set->w.bodyBytes().capacity() > kKeepCapacity) set->w = ResponseWriter();
    free.push_back(std::move(set));
  }

 private:
  // Enough for the connections of a thread that are in the middle of a request at once, as a
  // rule; more than this are freed.
  static constexpr std::size_t kMaxFree = 16;
  std::vector<std::unique_ptr<RequestBuffers>> free;
};

BufferPool& threadPool() {
  thread_local BufferPool pool;
  return pool;
}

// A connection's hold on a set of request buffers, given back when it ends. The connection's
// registry entry sees the read buffer while it is held.
class Lease {
 public:
  explicit Lease(beast::flat_buffer*& exposed) : exposed(exposed) {}
  ~Lease() { Give(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  RequestBuffers* operator->() const { return set.get(); }

  void Take(const Endpoint& local, const Endpoint& remote) {
    if (set) return;
    set = threadPool().Take();
    set->msg.local = local;
    set->msg.remote = remote;
    exposed = &set->buffer;
  }

  // REQUIRES: the buffers are not in use by a pending operation.
  void Give() {
    if (!set) return;
    exposed = nullptr;
    threadPool().Give(std::move(set));
  }

 private:
  std::unique_ptr<RequestBuffers> set;
  beast::flat_buffer*& exposed;
};

bool isParseError(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> splitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::unexpected("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected("unexpected '[' or ']' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return std::unexpected("too many colons in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::expected<uint16_t, std::string> parsePort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return std::unexpected("invalid port");
    return static_cast<uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  return std::unexpected("unknown port");
}

// Raises the open-files soft limit to the hard one; returns how many connections may be open at
// once while leaving room for the files the rest of the process needs.
std::size_t raiseOpenFilesLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t soft = rl.rlim_cur;
  if (soft == RLIM_INFINITY || soft > (rlim_t{1} << 22)) soft = rlim_t{1} << 22;
  const rlim_t reserve = std::max<rlim_t>(64, soft / 8);
  return soft > 2 * reserve ? static_cast<std::size_t>(soft - reserve)
                            : static_cast<std::size_t>(std::max<rlim_t>(1, soft / 2));
}

}  // namespace

namespace {

// The CPUs this process may run on: more io threads than that only take turns on them,
// which shows as tail latency when the server is pinned to a few CPUs.
int usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl {
  // What Shutdown may do to a connection depends on where its coroutine is; the phase is read
  // and written only on the connection's context.
  enum class Phase {
    kWaiting,   // no request begun: closed by Shutdown unless bytes have arrived
    kBusy,      // a request is being read, handled or answered
    kLingering  // answered for the last time; dropping what the client still sends
  };

  struct Conn {
    Conn(Executor e, std::size_t w) : executor(std::move(e)), worker(w) {}
    Executor executor;
    std::size_t worker;  // the io thread that serves it
    std::uint64_t id = 0;
    Phase phase = Phase::kWaiting;
    Socket* stream = nullptr;              // set while the coroutine runs
    beast::flat_buffer* buffer = nullptr;  // set while it holds request buffers
    // The deadline of the read in progress, if it has one: when the clock of tick `tick` rings
    // while `armed`, the connection is closed, which ends the read.
    std::uint64_t tick = 0;
    bool armed = false;
  };

  // A connection's clock, made the first time a read has a deadline: most connections never
  // need one. Lives in the connection's coroutine; rings on the connection's context.
  struct Deadline {
    std::optional<net::steady_timer> timer;

    void Set(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
      if (!timer) timer.emplace(conn->executor);
      timer->expires_at(at);
      conn->armed = true;
      timer->async_wait([conn, tick = ++conn->tick](const error_code& ec) {
        if (ec || !conn->armed || conn->tick != tick || conn->stream == nullptr) return;
        error_code ignored;
        conn->stream->close(ignored);
      });
    }

    void Clear(Conn& conn) {
      if (!conn.armed) return;
      conn.armed = false;
      ++conn.tick;
      timer->cancel();
    }
  };

  explicit Impl(ServerOptions o) : opt(std::move(o)) {
    if (opt.address.empty()) opt.address = ":80";
    ioThreads = std::max(1, opt.ioThreads > 0 ? opt.ioThreads : usableCPUs());
    loads = std::make_unique<std::atomic<std::size_t>[]>(static_cast<std::size_t>(ioThreads));
  }

  ServerOptions opt;
  int ioThreads = 1;

  std::mutex mu;  // guards the fields up to `cv`
  bool started = false;
  bool serving = false;  // ListenAndServe has not returned yet
  bool listenDone = false;
  bool accepting = false;  // the listeners are open on the io threads
  int acceptLoops = 0;     // accept loops that have not ended
  bool shutdownBegun = false;
  uint16_t port = 0;
  std::condition_variable cv;

  std::atomic<bool> inShutdown{false};
  std::size_t connLimit = 0;

  std::mutex regMu;  // guards `conns` and `nextID`
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t nextID = 0;
  std::condition_variable regCv;
  // Open connections and accepts in progress: a thread takes a slot before it accepts, so that
  // all threads together never take more than `connLimit` connections.
  std::atomic<std::size_t> slots{0};
  int listenFd = -1;  // guarded by mu; a descriptor of the listening socket for Shutdown
  // The listener's address when it listens on one address only; set before accepting begins.
  std::optional<tcp::endpoint> boundLocal;

  Error acceptError;  // guarded by mu

  // An io thread's own handle on the listening socket, with its clock for pauses. The acceptor
  // and the timer are touched only on that thread's context.
  struct Listener {
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> pauseTimer;
  };
  // Per io thread, the connections it serves. Outlives the contexts, whose frames count down.
  std::unique_ptr<std::atomic<std::size_t>[]> loads;

  // Declared last: destroying a context destroys the coroutine frames it still holds, which
  // deregister themselves through the fields above.
  std::unique_ptr<net::io_context> listenCtx;  // resolves and binds; never runs
  std::vector<std::unique_ptr<net::io_context>> workers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Listener>> listeners;  // one per worker, once listening

  ~Impl() {
    guards.clear();
    for (auto& w : workers) w->stop();
    for (auto& t : threads) t.join();
    if (listenFd >= 0) ::close(listenFd);
    listeners.clear();
    workers.clear();
    listenCtx.reset();
  }

  std::expected<tcp::acceptor, Error> listen();
  Error startListeners(tcp::acceptor& bound);
  void closeListeners(std::function<void()> done);
  std::size_t pickWorker(std::size_t self) const;
  net::awaitable<void> acceptLoop(std::size_t self);
  net::awaitable<void> serve(Socket socket, tcp::endpoint peer, std::shared_ptr<Conn> conn);
  void startWorkers();

  void deregister(std::uint64_t id, std::size_t worker) {
    loads[worker].fetch_sub(1, std::memory_order_relaxed);
    slots.fetch_sub(1);
    std::scoped_lock lock(regMu);
    conns.erase(id);
    regCv.notify_all();
  }

  // On the connection's context, once Shutdown has begun.
  static void closeIfIdle(Conn& c) {
    if (c.stream == nullptr || c.phase == Phase::kBusy) return;
    error_code ec;
    if (c.phase == Phase::kWaiting) {
      if (c.buffer != nullptr && c.buffer->size() > 0) return;
      if (c.stream->available(ec) > 0 && !ec) return;
    }
    c.stream->close(ec);
  }
};

std::expected<tcp::acceptor, Error> Server::Impl::listen() {
  const std::string& addr = opt.address;
  auto fail = [&](std::string_view step, const error_code& ec) {
    return std::unexpected(Error::New("listen tcp " + addr + ": " + std::string(step) + ": " +
                                      lowerFirst(ec.message())));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(Error::New("listen tcp: address " + addr + ": " + hp.error()));
  auto port = parsePort(hp->port);
  if (!port)
    return std::unexpected(Error::New("listen tcp: address " + addr + ": " + port.error()));

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, else IPv4 alone.
    candidates.emplace_back(net::ip::address_v6::any(), *port);
    candidates.emplace_back(net::ip::address_v4::any(), *port);
  } else if (auto ip = net::ip::make_address(hp->host, ec); !ec) {
    candidates.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(*listenCtx);
    auto results = resolver.resolve(hp->host, "", ec);
    if (ec || results.empty())
      return std::unexpected(Error::New("listen tcp: lookup " + hp->host + ": " +
                                        lowerFirst(ec ? ec.message() : "no such host")));
    std::optional<tcp::endpoint> chosen;
    for (const auto& r : results)
      if (r.endpoint().address().is_v4()) {
        chosen = r.endpoint();
        break;
      }
    if (!chosen) chosen = results.begin()->endpoint();
    chosen->port(*port);
    candidates.push_back(*chosen);
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool fallbackLeft = i + 1 < candidates.size();
    tcp::acceptor acc(*listenCtx);
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (fallbackLeft) continue;
      return fail("socket", ec);
    }
    if (ep.address().is_v6() && hp->host.empty()) {
      acc.set_option(net::ip::v6_only(false), ec);
      if (ec && fallbackLeft) continue;
    }
    acc.set_option(net::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      // Without IPv6 on the machine the dual socket cannot bind; IPv4 alone still can.
      const bool noV6 = ec == boost::system::errc::address_not_available ||
                        ec == net::error::address_family_not_supported;
      if (fallbackLeft && noV6) continue;
      return fail("bind", ec);
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return acc;
  }
  return std::unexpected(Error::New("listen tcp " + addr + ": no address to listen on"));
}

void Server::Impl::startWorkers() {
  for (int i = 0; i < ioThreads; ++i) {
    workers.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*workers.back()));
  }
  for (auto& w : workers) {
    net::io_context* ctx = w.get();
    threads.emplace_back([ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          diag("http: io thread: " + what(std::current_exception()));
        }
      }
    });
  }
}

// Each io thread gets a descriptor of its own for the bound socket, so that it accepts on its
// own context and serves what it accepts without waking another thread.
Error Server::Impl::startListeners(tcp::acceptor& bound) {
  error_code ec;
  const tcp::endpoint local = bound.local_endpoint(ec);
  if (!ec && !local.address().is_unspecified()) boundLocal = local;
  for (auto& ctx : workers) {
    auto l = std::make_unique<Listener>();
    const int fd = ::fcntl(bound.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return Error::New("listen tcp " + opt.address + ": dup: " + lowerFirst(std::strerror(errno)));
    }
    l->acceptor.emplace(*ctx);
    l->acceptor->assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New("listen tcp " + opt.address + ": " + lowerFirst(ec.message()));
    }
    l->pauseTimer.emplace(*ctx);
    listeners.push_back(std::move(l));
  }
  listenFd = bound.release(ec);
  return Error();
}

// Closes every listener on its own thread; `done` runs once all are closed.
void Server::Impl::closeListeners(std::function<void()> done) {
  struct Countdown {
    std::atomic<std::size_t> left;
    std::function<void()> done;
  };
  auto count = std::make_shared<Countdown>(listeners.size(), std::move(done));
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    net::post(*workers[i], [l = listeners[i].get(), count] {
      error_code ec;
      l->acceptor->close(ec);
      l->pauseTimer->cancel();
      if (count->left.fetch_sub(1) == 1) count->done();
    });
  }
}

// The thread that serves a connection accepted by `self`: `self` itself, unless another one
// serves clearly fewer connections. Handing a connection to another thread costs a wake-up of
// that thread, so the threads stay close to even, not exactly even.
std::size_t Server::Impl::pickWorker(std::size_t self) const {
  std::size_t best = self;
  std::size_t least = loads[self].load(std::memory_order_relaxed);
  const std::size_t mine = least;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const std::size_t n = loads[i].load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      best = i;
    }
  }
  return mine <= least + 1 ? self : best;
}

net::awaitable<void> Server::Impl::acceptLoop(std::size_t self) {
  Listener& l = *listeners[self];
  std::chrono::milliseconds backoff{0};
  bool paused = false;
  for (;;) {
    if (inShutdown.load()) co_return;
    if (slots.fetch_add(1) >= connLimit) {
      slots.fetch_sub(1);
      // Full: leave new clients in the listen queue until a connection closes.
      if (!paused) {
        diag("http: " + std::to_string(connLimit) +
             " connections open, the limit; accepting paused until one closes");
        paused = true;
      }
      l.pauseTimer->expires_after(std::chrono::milliseconds(10));
      co_await l.pauseTimer->async_wait(nothrow);
      continue;
    }
    paused = false;
    const std::size_t worker = pickWorker(self);
    const Executor executor = workers[worker]->get_executor();
    tcp::endpoint peer;
    auto [ec, socket] = co_await l.acceptor->async_accept(executor, peer, nothrow);
    if (ec) {
      slots.fetch_sub(1);
      if (inShutdown.load() || ec == net::error::operation_aborted) co_return;
      const bool fatal = ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
                         ec == net::error::not_socket || ec == net::error::operation_not_supported;
      if (fatal) {
        {
          std::scoped_lock lock(mu);
          if (!acceptError)
            acceptError = Error::New("accept tcp " + opt.address + ": " + lowerFirst(ec.message()));
        }
        closeListeners([] {});  // the other threads stop accepting too
        co_return;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      diag("http: accept error: " + lowerFirst(ec.message()) + "; retrying in " +
           std::to_string(backoff.count()) + "ms");
      l.pauseTimer->expires_after(backoff);
      co_await l.pauseTimer->async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(executor, worker);  // takes over the slot
    loads[worker].fetch_add(1, std::memory_order_relaxed);
    {
      std::scoped_lock lock(regMu);
      conn->id = nextID++;
      conns.emplace(conn->id, conn);
    }
    net::co_spawn(executor, serve(std::move(socket), peer, conn), [](std::exception_ptr e) {
      if (e) diag("http: connection: " + what(e));
    });
  }
}

net::awaitable<void> Server::Impl::serve(Socket socket, tcp::endpoint peer,
                                         std::shared_ptr<Conn> conn) {
  // Leaves the registry however the coroutine ends, also when its frame is destroyed unrun.
  struct Registration {
    Impl* server;
    Conn* conn;
    ~Registration() {
      conn->stream = nullptr;
      conn->buffer = nullptr;
      server->deregister(conn->id, conn->worker);
    }
  } registration{this, conn.get()};

  // The first header counts from acceptance. Its clock is set only if the header is not there
  // at once, which spares the timer for most connections.
  const auto acceptedAt = Clock::now();
  Socket& sock = socket;
  Deadline deadline;
  auto startHeaderClock = [&](Clock::time_point from) {
    if (opt.readHeaderTimeout.count() > 0) deadline.Set(conn, from + opt.readHeaderTimeout);
  };
  conn->stream = &sock;
  if (inShutdown.load()) co_return;

  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  tcp::endpoint localEP;
  if (boundLocal) {
    localEP = *boundLocal;  // a listener on one address accepts on that address only
  } else {
    localEP = sock.local_endpoint(ec);
    if (ec) co_return;
  }

  const Endpoint local = toEndpoint(localEP);
  const Endpoint remote = toEndpoint(peer);
  Context base;
  if (opt.connContext) {
    try {
      base = opt.connContext(local, remote);
    } catch (...) {
      diag("http: connection hook failed for " + describe(remote) + ": " +
           what(std::current_exception()) + "; connection closed");
      co_return;
    }
  }

  Lease rb(conn->buffer);
  rb.Take(local, remote);
  std::optional<RequestParser> parser;
  bool first = true;
  bool drain = false;     // unread request bytes may follow: linger before closing
  unsigned unwaited = 0;  // requests in a row that were there without a wait
  // The last read of the socket took less than it asked for, and nothing has waited since.
  bool drained = false;

  for (;;) {
    conn->phase = Phase::kWaiting;
    if (!first) {
      if (inShutdown.load()) co_return;
      // Between requests there is no clock: wait for the next request's first byte. What has
      // arrived already is read at once; else the connection gives back its buffers and waits
      // without any, so that a kept-alive client that is thinking costs next to nothing.
      while (rb->buffer.size() == 0) {
        if (!drained) {
          const std::size_t n = sock.read_some(rb->buffer.prepare(kIdleRead), ec);
          if (!ec) {
            rb->buffer.commit(n);
            drained = n < kIdleRead;
            // The next request was there at once. Now and then the thread's other connections
            // go first, as they would after a wait: a client that always has its next request
            // ready by the time it is answered must not keep the thread to itself.
            if (++unwaited % kUnwaitedTurns == 0) {
              drained = false;
              co_await sock.async_read_some(net::mutable_buffer(), nothrow);  // at once
            }
            break;
          }
          if (ec != net::error::would_block && ec != net::error::try_again) co_return;
        }
        unwaited = 0;
        parser.reset();  // it refers to the message
        rb.Give();
        // The wait re-arms the socket in epoll, which reports bytes that are there already, so
        // it misses nothing. The read above is only the cheaper way when bytes may be there: it
        // is left out when the last read took less than it asked for and nothing waited since.
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, nothrow);
        if (wec) co_return;
        rb.Take(local, remote);
        drained = false;
      }
      conn->phase = Phase::kBusy;
    }

    if (first) {
      // A client tends to send its first request right after connecting: read what is there.
      const std::size_t n = sock.read_some(rb->buffer.prepare(kIdleRead), ec);
      if (!ec) {
        rb->buffer.commit(n);
        drained = n < kIdleRead;
      } else if (ec != net::error::would_block && ec != net::error::try_again) {
        co_return;
      }
    }

    parser.emplace(rb->msg);
    ec = {};
    if (rb->buffer.size() > 0) {
      rb->buffer.consume(parser->put(rb->buffer.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!ec && !parser->is_header_done()) {
      // The first header's clock runs since acceptance; a later one's starts now, with the
      // bytes of it that have just arrived. A header complete in its first bytes needs none.
      startHeaderClock(first ? acceptedAt : std::chrono::steady_clock::now());
      drained = false;
      auto [rec, n] = co_await bhttp::async_read_header(sock, rb->buffer, *parser, nothrow);
      ec = rec;
      deadline.Clear(*conn);
    }
    conn->phase = Phase::kBusy;

    const char* refusal = nullptr;
    int refusalCode = 400;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        refusalCode = 431;
        refusal = "";
      } else if (parser->unsupportedCoding) {
        refusalCode = 501;
        refusal = "unsupported transfer encoding";
      } else if (isParseError(ec)) {
        refusal = "malformed request";
      } else {
        co_return;  // timeout, reset or end of stream: close without an answer
      }
    } else if (parser->version >= 11 && parser->hosts == 0) {
      refusal = "missing required Host header";
    } else if (parser->hosts > 1) {
      refusal = "too many Host headers";
    } else if (rb->msg.target == "*") {
      if (rb->msg.method != "OPTIONS") refusal = "malformed request target";
      rb->msg.path.clear();
      rb->msg.rawQuery.clear();
    } else {
      refusal = splitTarget(rb->msg);
    }
    if (refusal != nullptr) {
      frameError(rb->head, refusalCode, refusal);
      std::array<net::const_buffer, 2> bufs{net::buffer(rb->head), net::const_buffer()};
      if (!sendNow(sock, bufs)) co_return;
      if (bufs[0].size() > 0) {
        drained = false;
        auto [wec, n] = co_await net::async_write(sock, bufs, nothrow);
        if (wec) co_return;
      }
      drain = true;
      break;
    }

    // The body, read whole before the handler runs, up to the cap.
    bool readFailed = false;
    if (!parser->is_done()) {
      if (parser->expectContinue && parser->version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<net::const_buffer, 2> bufs{net::buffer(kContinue), net::const_buffer()};
        if (!sendNow(sock, bufs)) co_return;
        if (bufs[0].size() > 0) {
          drained = false;
          auto [wec, n] = co_await net::async_write(sock, bufs, nothrow);
          if (wec) co_return;
        }
      }
      while (!parser->is_done()) {
        if (rb->buffer.size() > 0) {
          const std::size_t used = parser->put(rb->buffer.data(), ec);
          rb->buffer.consume(used);
          if (!ec && used > 0) continue;
          if (ec && ec != bhttp::error::need_more) break;
          ec = {};
          // Chunk data is taken as it comes; only a chunk line can pile up unparsed.
          if (used == 0 && rb->buffer.size() >= kMaxHeaderBytes) {
            ec = bhttp::error::bad_chunk;
            break;
          }
        }
        drained = false;
        auto [rec, n] =
            co_await sock.async_read_some(rb->buffer.prepare(readSize(rb->buffer)), nothrow);
        if (rec) {
          readFailed = true;
          break;
        }
        rb->buffer.commit(n);
      }
    }
    if (readFailed) co_return;  // the client left in the middle of its body
    if (ec && !(ec == bhttp::error::body_limit && rb->msg.bodyTruncated)) {
      frameError(rb->head, 400, "malformed request body");
      std::array<net::const_buffer, 2> bufs{net::buffer(rb->head), net::const_buffer()};
      if (!sendNow(sock, bufs)) co_return;
      if (bufs[0].size() > 0) {
        drained = false;
        auto [wec, n] = co_await net::async_write(sock, bufs, nothrow);
        if (wec) co_return;
      }
      drain = true;
      break;
    }

    rb->w.reset();
    if (rb->msg.target == "*") {
      rb->w.WriteHeader(200);  // OPTIONS *: the server itself has nothing to add
    } else {
      Request req(rb->msg, base);
      try {
        opt.handler(rb->w, req);
      } catch (...) {
        diag("http: handler failed serving " + describe(remote) + ": " +
             what(std::current_exception()) + "; connection closed");
        co_return;
      }
    }
    const int code = rb->w.statusCode();
    if (code < 100 || code > 999) {
      diag("http: handler wrote invalid status code " + std::to_string(code) + " serving " +
           describe(remote) + "; connection closed");
      co_return;
    }

    bool keepAlive = parser->keep_alive() && !rb->msg.bodyTruncated && !inShutdown.load();
    if (auto c = rb->w.headers().Get("Connection"); c && iequals(trim(*c), "close"))
      keepAlive = false;
    ConnHeader connField = ConnHeader::kNone;
    if (!keepAlive) {
      connField = ConnHeader::kClose;
    } else if (parser->version < 11) {
      connField = ConnHeader::kKeepAlive;
    }
    const bool withBody = frameResponse(rb->head, rb->w, rb->msg.method == "HEAD", connField);
    std::array<net::const_buffer, 2> bufs{
        net::buffer(rb->head), withBody ? net::buffer(rb->w.bodyBytes()) : net::const_buffer()};
    if (!sendNow(sock, bufs)) co_return;
    if (bufs[0].size() + bufs[1].size() > 0) {
      drained = false;
      auto [wec, n] = co_await net::async_write(sock, bufs, nothrow);
      if (wec) co_return;
    }
    if (!keepAlive) {
      drain = rb->msg.bodyTruncated || rb->buffer.size() > 0;
      break;
    }

    first = false;
  }

  // The last response is out. When the client may still be sending, end our half, then read
  // and drop its bytes for a while so that closing does not reset the connection under the
  // response; else closing the socket ends both halves at once.
  if (drain) {
    sock.shutdown(tcp::socket::shutdown_send, ec);
    conn->phase = Phase::kLingering;
    deadline.Set(conn, Clock::now() + kLinger);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      rb->buffer.clear();
      auto [rec, n] = co_await sock.async_read_some(rb->buffer.prepare(65536), nothrow);
      if (rec) break;
      dropped += n;
    }
  }
}

Server::Server(ServerOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Impl& s = *impl;
  Shutdown(std::chrono::steady_clock::now());  // no effect if it has begun already
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  // Close what is still open and let each coroutine end on its own context, so that no frame is
  // left for the contexts to destroy. Handlers never block, so this takes no time.
  std::vector<std::shared_ptr<Impl::Conn>> left;
  {
    std::scoped_lock lock(s.regMu);
    for (const auto& [id, c] : s.conns) left.push_back(c);
  }
  for (auto& c : left)
    net::post(c->executor, [c] {
      error_code ec;
      if (c->stream != nullptr) c->stream->close(ec);
    });
  left.clear();
  {
    std::unique_lock lock(s.regMu);
    s.regCv.wait_for(lock, std::chrono::seconds(2), [&] { return s.conns.empty(); });
  }
  impl.reset();
}

Error Server::ListenAndServe() {
  Impl& s = *impl;
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) {
      s.listenDone = true;
      s.cv.notify_all();
      return ErrServerClosed;
    }
    if (s.started) return Error::New("http: ListenAndServe called more than once");
    s.started = true;
    s.serving = true;
  }
  struct Done {
    Impl& s;
    ~Done() {
      std::scoped_lock lock(s.mu);
      s.serving = false;
      s.listenDone = true;
      s.accepting = false;
      s.cv.notify_all();
    }
  } done{s};

  s.connLimit = s.opt.maxConnections > 0 ? s.opt.maxConnections : raiseOpenFilesLimit();
  s.listenCtx = std::make_unique<net::io_context>(1);
  auto acc = s.listen();
  if (!acc) return acc.error();
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) return ErrServerClosed;
    error_code ec;
    s.port = acc->local_endpoint(ec).port();
    s.startWorkers();
    if (Error err = s.startListeners(*acc)) {
      s.port = 0;
      return err;
    }
    s.accepting = true;
    s.listenDone = true;
    s.acceptLoops = static_cast<int>(s.listeners.size());
    for (std::size_t i = 0; i < s.listeners.size(); ++i) {
      net::co_spawn(*s.workers[i], s.acceptLoop(i), [&s](std::exception_ptr e) {
        if (e) diag("http: accept loop: " + what(e));
        std::scoped_lock lock(s.mu);
        --s.acceptLoops;
        s.cv.notify_all();
      });
    }
    s.cv.notify_all();
  }

  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.acceptLoops == 0; });
  s.accepting = false;
  if (s.acceptError && !s.inShutdown.load()) return s.acceptError;
  return ErrServerClosed;
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl;
  // The listener closes before any connection does, so a client that sees its idle
  // connection closed can rely on new connections being refused.
  auto listenerClosed = std::make_shared<std::promise<void>>();
  std::future<void> closed = listenerClosed->get_future();
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) return;
    s.shutdownBegun = true;
    s.inShutdown.store(true);
    if (s.accepting) {
      // Stops listening at once, on every thread's descriptor alike: new clients are refused
      // even while a thread is still busy with a request and has not closed its own.
      if (::shutdown(s.listenFd, SHUT_RDWR) == 0) {
        s.closeListeners([] {});
        listenerClosed->set_value();
      } else {
        s.closeListeners([listenerClosed] { listenerClosed->set_value(); });
      }
    } else {
      listenerClosed->set_value();
    }
    s.cv.notify_all();
  }
  closed.wait_until(deadline);
  std::vector<std::shared_ptr<Impl::Conn>> snapshot;
  {
    std::scoped_lock lock(s.regMu);
    snapshot.reserve(s.conns.size());
    for (const auto& [id, c] : s.conns) snapshot.push_back(c);
  }
  for (auto& c : snapshot) net::post(c->executor, [c] { Impl::closeIfIdle(*c); });
  snapshot.clear();

  std::unique_lock lock(s.regMu);
  s.regCv.wait_until(lock, deadline, [&] { return s.conns.empty(); });
}

uint16_t Server::WaitListening() {
  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->listenDone || impl->shutdownBegun; });
  return impl->port;
}

}  // namespace tarvex::platform::http
