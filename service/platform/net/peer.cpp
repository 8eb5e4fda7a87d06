#include "platform/net/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// An address in network byte order; a v4 address uses the first four bytes.
struct Addr {
  int family = AF_UNSPEC;
  std::array<uint8_t, 16> bytes{};

  bool operator==(const Addr&) const = default;
};

// A dotted quad as the system's reader takes it: four decimal parts of 0 to 255, none with a
// leading zero. Anything else is left to the system's reader, so that both agree on every text.
bool parseDottedQuad(std::string_view text, std::array<uint8_t, 16>& bytes) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      v = v * 10 + static_cast<unsigned>(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
    bytes[part] = static_cast<uint8_t>(v);
  }
  return i == text.size();
}

std::optional<Addr> parseIP(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  Addr a;
  // Both ends of every connection are parsed; the common IPv4 form goes without a copy.
  if (parseDottedQuad(text, a.bytes)) {
    a.family = AF_INET;
    return a;
  }
  a.bytes.fill(0);  // what the quad reader left
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool isMapped(const Addr& a) {
  if (a.family != AF_INET6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// ::ffff:a.b.c.d as a.b.c.d; anything else unchanged.
Addr unmapped(const Addr& a) {
  if (!isMapped(a)) return a;
  Addr v4;
  v4.family = AF_INET;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

// a.b.c.d as ::ffff:a.b.c.d; anything else unchanged.
Addr mapped(const Addr& a) {
  if (a.family != AF_INET) return a;
  Addr v6;
  v6.family = AF_INET6;
  v6.bytes[10] = v6.bytes[11] = 0xff;
  std::memcpy(v6.bytes.data() + 12, a.bytes.data(), 4);
  return v6;
}

// The two ends of a connection as the client's socket sees them: its own end first.
struct Tuple {
  Addr client, server;
  uint16_t clientPort = 0, serverPort = 0;
};

bool isLoopback(const std::optional<Addr>& a) {
  if (!a) return false;
  Addr u = unmapped(*a);
  if (u.family == AF_INET) return u.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (u.bytes[i] != 0) return false;
  return u.bytes[15] == 1;
}

std::expected<Tuple, Error> loopbackTuple(const http::Endpoint& local,
                                          const http::Endpoint& remote) {
  const std::optional<Addr> client = parseIP(remote.ip);
  if (!isLoopback(client))
    return std::unexpected(Error::New("peer " + remote.ip + " is not on the loopback interface"));
  auto server = parseIP(local.ip);
  if (!server) return std::unexpected(Error::New("bad local address \"" + local.ip + "\""));
  Tuple t{unmapped(*client), unmapped(*server), remote.port, local.port};
  if (t.client.family != t.server.family)
    return std::unexpected(Error::New("peer " + remote.ip + " and local " + local.ip +
                                      " are of different address families"));
  return t;
}

Error errnoError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + std::strerror(err));
}

// Closes a file descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The sock_diag socket of one thread, opened at its first lookup and kept for the next ones:
// a server may look up a caller for every connection, and opening a socket for each would
// double the system calls of a lookup. Closed after a failure of its own, so the next lookup starts
// afresh.
struct DiagSocket {
  Fd sock;
  uint32_t seq = 0;  // of the last request sent, so that a late answer to an earlier one is skipped
  // A lookup has found a socket: the kernel's socket diagnostics work, so "no such entry" now
  // means that there is no such socket, not that the diagnostics are missing.
  bool worked = false;

  void reset() {
    if (sock.fd >= 0) ::close(sock.fd);
    sock.fd = -1;
  }
};

thread_local DiagSocket diagSocket;

// One exact lookup. `answered` tells whether the kernel answered about the socket itself (found
// it, owned or not, or knows it not), so that the socket tables could tell nothing more.
std::expected<uint32_t, Error> netlinkLookup(const Tuple& t, bool& answered) {
  answered = false;
  DiagSocket& diag = diagSocket;
  if (diag.sock.fd < 0) {
    // Non-blocking: the kernel answers within the send, so the answer is there when the send
    // returns, or there is none. Nothing here ever waits for it.
    diag.sock.fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (diag.sock.fd < 0) return std::unexpected(errnoError("sock_diag socket", errno));
  }

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: one exact lookup
  msg.nlh.nlmsg_seq = ++diag.seq;
  msg.req.sdiag_family = static_cast<uint8_t>(t.client.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(t.clientPort);
  msg.req.id.idiag_dport = htons(t.serverPort);
  const std::size_t n = t.client.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, t.client.bytes.data(), n);
  std::memcpy(msg.req.id.idiag_dst, t.server.bytes.data(), n);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    const int err = errno;
    diag.reset();
    return std::unexpected(errnoError("sock_diag send", err));
  }

  alignas(nlmsghdr) std::array<char, 8192> buf;
  bool otherSocket = false;  // the kernel named a socket that is not the client's
  for (;;) {
    ssize_t got = ::recv(diag.sock.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      diag.reset();  // a late answer must not be taken for the next lookup's
      // The answer was complete within the send. One that named another socket alone (a
      // listener bound to the client's port, once the client has gone) leaves the caller
      // ambiguous: refused at once, never waited for.
      if (otherSocket) {
        answered = true;
        return std::unexpected(Error::New("the kernel names another socket at the client's port"));
      }
      return std::unexpected(errnoError("sock_diag receive", err));
    }
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const int err = e->error ? -e->error : ENOENT;
        answered = err == ENOENT && diag.worked;
        return std::unexpected(errnoError("sock_diag lookup", err));
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        answered = diag.worked;
        return std::unexpected(errnoError("sock_diag lookup", ENOENT));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != htons(t.clientPort) || d->id.idiag_dport != htons(t.serverPort)) {
        otherSocket = true;
        continue;
      }
      diag.worked = true;
      answered = true;
      if (d->idiag_state == TCP_TIME_WAIT || d->idiag_inode == 0)
        return std::unexpected(Error::New("the client socket is held by no process"));
      return d->idiag_uid;
    }
  }
}

// One "ADDR:PORT" column of a socket table, the address as the kernel prints it: each 32-bit
// word of the network-order address in host order, in hex.
std::optional<std::pair<Addr, uint16_t>> parseTableEnd(std::string_view col) {
  auto colon = col.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = col.substr(0, colon), port = col.substr(colon + 1);
  Addr a;
  if (hex.size() == 8) {
    a.family = AF_INET;
  } else if (hex.size() == 32) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  for (std::size_t w = 0; w * 8 < hex.size(); ++w) {
    uint32_t word = 0;
    auto [p, ec] = std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, word, 16);
    if (ec != std::errc() || p != hex.data() + w * 8 + 8) return std::nullopt;
    std::memcpy(a.bytes.data() + w * 4, &word, 4);
  }
  uint16_t pnum = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), pnum, 16);
  if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  return std::pair{a, pnum};
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A socket table larger than this is not read on: a caller that cannot be found in its first
// 64 MiB (some 400,000 sockets) is refused rather than held up further.
constexpr std::size_t kMaxTableBytes = 64u << 20;

std::expected<std::string, Error> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errnoError(std::string("open ") + path, errno));
  std::string text;
  std::array<char, 65536> chunk;
  while (text.size() < kMaxTableBytes && in.read(chunk.data(), chunk.size()).gcount() > 0)
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

bool IsLoopback(const http::Endpoint& e) { return isLoopback(parseIP(e.ip)); }

std::expected<uint32_t, Error> NetlinkPeerUID(const http::Endpoint& local,
                                              const http::Endpoint& remote) {
  auto t = loopbackTuple(local, remote);
  if (!t) return std::unexpected(t.error());
  bool answered = false;
  return netlinkLookup(*t, answered);
}

std::expected<uint32_t, Error> SocketTablePeerUID(std::string_view table,
                                                  const http::Endpoint& local,
                                                  const http::Endpoint& remote) {
  auto t = loopbackTuple(local, remote);
  if (!t) return std::unexpected(t.error());
  bool first = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (std::exchange(first, false)) continue;  // the column titles

    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> col;
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size() && n < col.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) col[n++] = line.substr(i, j - i);
      i = j;
    }
    if (n < col.size()) continue;
    auto own = parseTableEnd(col[1]), peer = parseTableEnd(col[2]);
    if (!own || !peer) continue;
    // A v4 socket appears in tcp, a v6 one (also with a mapped address) in tcp6.
    const bool v6 = own->first.family == AF_INET6;
    Addr client = v6 ? mapped(t->client) : t->client, server = v6 ? mapped(t->server) : t->server;
    if (own->first != client || own->second != t->clientPort || peer->first != server ||
        peer->second != t->serverPort)
      continue;
    uint32_t uid = 0;
    uint64_t inode = 0;
    if (!parseDecimal(col[7], uid) || !parseDecimal(col[9], inode))
      return std::unexpected(Error::New("malformed socket table row"));
    if (col[3] == "06" || inode == 0)  // TIME-WAIT, or no process holds it
      return std::unexpected(Error::New("the client socket is held by no process"));
    return uid;
  }
  return std::unexpected(Error::New("no socket " + remote.ip + ":" + std::to_string(remote.port) +
                                    " in the socket table"));
}

namespace {

// The first half of `PeerUID`, which never waits: the kernel's answer, or nullopt when its
// diagnostics could not answer and only the socket tables can tell (`tablePeerUID`). `why`
// says what the diagnostics said.
std::optional<std::expected<uint32_t, Error>> diagPeerUID(const Tuple& t,
                                                          const http::Endpoint& remote,
                                                          std::string& why) {
  bool answered = false;
  auto uid = netlinkLookup(t, answered);
  if (uid) return uid;
  // Not found, by diagnostics not yet seen to work on this thread: they do if they find the
  // socket that listens where the client connected to (a lookup from no peer, which only a
  // listener matches), as they will once the server has served. Else every caller that is gone
  // before it is looked up would cost a reading of the tables.
  if (!answered && diagSocket.sock.fd >= 0 && !diagSocket.worked) {
    const Tuple listener{t.server, Addr{t.server.family, {}}, t.serverPort, 0};
    bool listenerAnswered = false;
    (void)netlinkLookup(listener, listenerAnswered);
    answered = diagSocket.worked;
  }
  why = uid.error().text();
  // The tables hold what the diagnostics hold, and reading them takes long once they hold many
  // sockets: they are read only when the diagnostics could not answer.
  if (!answered) return std::nullopt;
  return std::unexpected(
      Error::New("peer " + remote.ip + ":" + std::to_string(remote.port) + ": " + why));
}

// The second half of `PeerUID`: the socket tables, read whole. It may take long (a table of
// many sockets), so a server runs it off its io threads.
std::expected<uint32_t, Error> tablePeerUID(const http::Endpoint& local,
                                            const http::Endpoint& remote, std::string why) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = readFile(path);
    if (!table) {
      why += "; " + table.error().text();
      continue;
    }
    auto found = SocketTablePeerUID(*table, local, remote);
    if (found) return found;
    why += "; " + std::string(path) + ": " + found.error().text();
  }
  return std::unexpected(
      Error::New("peer " + remote.ip + ":" + std::to_string(remote.port) + ": " + why));
}

}  // namespace

std::expected<uint32_t, Error> PeerUID(const http::Endpoint& local, const http::Endpoint& remote) {
  auto t = loopbackTuple(local, remote);
  if (!t) return std::unexpected(t.error());
  std::string why;
  if (auto known = diagPeerUID(*t, remote, why)) return *std::move(known);
  return tablePeerUID(local, remote, std::move(why));
}

namespace {

// The login name of `uid` from the user database, or its decimal form.
std::string lookUpName(uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
      return found->pw_name;
    return std::to_string(uid);
  }
}

// The names of the users seen lately. Reading the user database takes half a dozen system
// calls, for every connection; the few users that call a service keep their names for a while,
// and a renamed one is seen under the new name after `kNameTTL` at the latest.
class NameCache {
 public:
  static constexpr auto kNameTTL = std::chrono::seconds(60);
  static constexpr std::size_t kMaxNames = 64;

  std::optional<std::string> Find(uint32_t uid, Clock::time_point now) {
    std::scoped_lock lock(mu);
    for (const Entry& e : entries)
      if (e.uid == uid && now - e.at < kNameTTL) return e.name;
    return std::nullopt;
  }

  void Keep(uint32_t uid, const std::string& name, Clock::time_point now) {
    std::scoped_lock lock(mu);
    auto slot =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.uid == uid; });
    if (slot == entries.end() && entries.size() < kMaxNames)
      slot = entries.insert(entries.end(), Entry{uid, {}, now});
    if (slot == entries.end())  // full: the oldest goes
      slot = std::min_element(entries.begin(), entries.end(),
                              [](const Entry& a, const Entry& b) { return a.at < b.at; });
    *slot = Entry{uid, name, now};
  }

 private:
  struct Entry {
    uint32_t uid;
    std::string name;
    Clock::time_point at;  // when `name` was read
  };
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu; at most kMaxNames
};

// Never destroyed: io threads may still identify a caller while the process exits.
NameCache& nameCache() {
  static NameCache* cache = new NameCache;
  return *cache;
}

// The name of `uid` if it was read lately; else nullopt, and reading it may take long.
std::optional<std::string> cachedUserName(uint32_t uid) {
  return nameCache().Find(uid, Clock::now());
}

}  // namespace

std::string UserName(uint32_t uid) {
  const auto now = Clock::now();
  if (auto name = nameCache().Find(uid, now)) return *std::move(name);
  std::string name = lookUpName(uid);  // outside the lock: it reads files
  nameCache().Keep(uid, name, now);
  return name;
}

namespace {

using Found = std::expected<std::string, Error>;

// The lookups that may take long (the user database, which NSS may take to a directory
// server; the socket tables) run here, one at a time, on a thread of their own, for the io
// threads that must not wait for them. At most `kMaxWaiting` wait; a caller beyond them is
// refused at once.
class SlowLookups {
 public:
  static constexpr std::size_t kMaxWaiting = 64;

  static SlowLookups& Get() {
    static SlowLookups* lookups = new SlowLookups;  // never destroyed: io threads may still ask
    return *lookups;
  }

  bool Submit(std::function<void()> job) {
    std::scoped_lock lock(mu);
    if (jobs.size() >= kMaxWaiting) return false;
    jobs.push_back(std::move(job));
    ready.notify_one();
    return true;
  }

 private:
  SlowLookups() {
    // No signal is taken here: the thread inherits a mask that blocks them all.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;  // guarded by mu
};

// One slow lookup that a task on an io thread waits for, at most `kSlowLookupWithin`: whichever
// comes first, the lookup's answer or the deadline, resumes the task on its own io thread.
struct SlowWait {
  explicit SlowWait(boost::asio::io_context& context) : io(context), timer(context) {}

  boost::asio::io_context& io;
  boost::asio::steady_timer timer;
  std::coroutine_handle<> waiter;
  std::atomic<bool> settled{false};
  Found found = std::unexpected(Error());
};

// Awaits `work()` run off the io thread. A task on no io thread (a test, a tool) holds
// nobody up, and it runs in place.
class OffIoThread {
 public:
  explicit OffIoThread(std::function<Found()> job) : work(std::move(job)) {}

  bool await_ready() const noexcept { return false; }

  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    boost::asio::io_context* io = h.promise().io;  // the io_context the awaiting task runs on
    if (io == nullptr) {
      found = work();
      return false;
    }
    wait = std::make_shared<SlowWait>(*io);
    return offThread(h);
  }

  bool offThread(std::coroutine_handle<> h) {
    wait->waiter = h;
    const bool queued = SlowLookups::Get().Submit([w = wait, work = std::move(work)]() mutable {
      // A lookup whose caller has been refused meanwhile is not made at all.
      if (w->settled.load()) {
        boost::asio::post(w->io, [w] {});
        return;
      }
      Found answer = work();
      if (w->settled.exchange(true)) {
        // Too late: the waiter has gone on. The wait is let go on its own thread.
        boost::asio::post(w->io, [w] {});
        return;
      }
      w->found = std::move(answer);
      boost::asio::post(w->io, [w] {
        w->timer.cancel();
        w->waiter.resume();
      });
    });
    if (!queued) {
      wait->settled = true;
      wait->found = std::unexpected(Error::New("too many callers being looked up; try again"));
      return false;  // goes on at once
    }
    wait->timer.expires_after(kSlowLookupWithin);
    wait->timer.async_wait([w = wait](const boost::system::error_code& ec) {
      if (ec || w->settled.exchange(true)) return;
      w->found = std::unexpected(Error::New("the user database did not answer in time"));
      w->waiter.resume();
    });
    return true;
  }

  Found await_resume() { return wait ? std::move(wait->found) : std::move(found); }

 private:
  std::function<Found()> work;
  std::shared_ptr<SlowWait> wait;
  Found found = std::unexpected(Error());
};

}  // namespace

Task<std::expected<std::string, Error>> RunSlowLookup(std::function<Found()> work) {
  OffIoThread slow(std::move(work));
  Found answer = co_await slow;
  co_return answer;
}

Task<std::expected<std::string, Error>> PeerName::Get(bool* lookedUp) {
  const bool first = !found.has_value();
  if (lookedUp != nullptr) *lookedUp = first;
  if (!first) co_return *found;
  // The kernel's diagnostics answer within the call; the name of a user seen lately is at hand.
  // Only the user database and the socket tables are left to the slow lookups.
  auto t = loopbackTuple(local, remote);
  std::string why;
  std::optional<std::expected<uint32_t, Error>> uid;
  if (!t) {
    uid = std::unexpected(t.error());
  } else {
    uid = diagPeerUID(*t, remote, why);
  }
  if (uid && !*uid) {
    found.emplace(std::unexpected(uid->error()));
    co_return *found;
  }
  if (uid) {
    if (auto name = cachedUserName(**uid)) {
      found.emplace(*std::move(name));
      co_return *found;
    }
  }
  // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice.
  std::function<Found()> work;
  if (uid) {
    work = [u = **uid] { return Found(UserName(u)); };
  } else {
    work = [l = local, r = remote, why]() -> Found {
      auto fromTables = tablePeerUID(l, r, why);
      if (!fromTables) return std::unexpected(fromTables.error());
      return UserName(*fromTables);
    };
  }
  Found answer = co_await RunSlowLookup(std::move(work));
  found.emplace(std::move(answer));
  co_return *found;
}

}  // namespace tarvex::platform::net
