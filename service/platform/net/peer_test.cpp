#include "platform/net/peer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/task_testing.h"

namespace tarvex::platform::net {
namespace {

using http::Endpoint;

TEST(IsLoopbackTest, Addresses) {
  const struct {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"1::1", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1:80", false},
      {" 127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(c.loopback, IsLoopback(Endpoint{c.ip, 80}));
  }
}

std::string fileText(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Endpoint endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return {text, ntohs(a.sin6_port)};
}

sockaddr_storage sockaddrOf(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (auto& a = reinterpret_cast<sockaddr_in&>(ss); inet_pton(AF_INET, ip, &a.sin_addr) == 1) {
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
  } else {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    EXPECT_EQ(1, inet_pton(AF_INET6, ip, &a6.sin6_addr)) << ip;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
  }
  return ss;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener and the connections it accepted, seen from the server's side: `local` is the
// server's end and `remote` the client's, as the HTTP server hands them to its hook.
class Loopback {
 public:
  // `bindIP` is the listener's address; `v6only` false makes a v6 listener accept v4 clients.
  explicit Loopback(const char* bindIP, bool v6only = true) {
    sockaddr_storage ss = sockaddrOf(bindIP, 0);
    listener = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ss.ss_family == AF_INET6) {
      int on = v6only ? 1 : 0;
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&ss), lengthOf(ss)) == 0 &&
         ::listen(listener, 8) == 0;
    socklen_t len = sizeof ss;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    port = endpointOf(ss).port;
  }
  ~Loopback() {
    for (int fd : fds) ::close(fd);
    if (listener >= 0) ::close(listener);
  }

  // Connects a client socket to `ip`; returns it (owned by this object) or -1.
  int Connect(const char* ip) {
    sockaddr_storage ss = sockaddrOf(ip, port);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    fds.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), lengthOf(ss)) != 0) return -1;
    return fd;
  }

  // Closes a client socket that `Connect` made.
  void Close(int fd) {
    std::erase(fds, fd);
    ::close(fd);
  }

  // Accepts one connection (waiting at most two seconds) and reports its two ends.
  bool Accept(Endpoint& local, Endpoint& remote) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    fds.push_back(fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    local = endpointOf(ss);
    len = sizeof ss;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    remote = endpointOf(ss);
    return true;
  }

  bool ok = false;
  uint16_t port = 0;

 private:
  int listener = -1;
  std::vector<int> fds;
};

bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_storage ss = sockaddrOf("::1", 0);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), lengthOf(ss)) == 0;
  ::close(fd);
  return ok;
}

// The connection kinds a server meets on the loopback interface.
struct Kind {
  const char* name;
  const char* listenOn;
  bool v6only;
  const char* connectTo;
  const char* expectRemote;  // the client's address as the server sees it
  const char* table;         // where the client socket is listed
};

const Kind kKinds[] = {
    {"v4", "127.0.0.1", true, "127.0.0.1", "127.0.0.1", "/proc/net/tcp"},
    {"v4 to 127/8", "127.0.0.2", true, "127.0.0.2", "127.0.0.1", "/proc/net/tcp"},
    {"v6", "::1", true, "::1", "::1", "/proc/net/tcp6"},
    {"v4 to dual stack", "::", false, "127.0.0.1", "::ffff:127.0.0.1", "/proc/net/tcp"},
    {"mapped v6 to dual stack", "::", false, "::ffff:127.0.0.1", "::ffff:127.0.0.1",
     "/proc/net/tcp6"},
};

// False, and says so, for a kind that needs an IPv6 loopback this host does not have.
bool kindAvailableHere(const Kind& k) {
  if (!std::strchr(k.listenOn, ':') || haveIPv6Loopback()) return true;
  std::printf("no IPv6 loopback; skipping %s\n", k.name);
  return false;
}

TEST(PeerUIDTest, OwnConnectionsOfEveryKind) {
  const uint32_t me = ::geteuid();
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    if (!kindAvailableHere(k)) continue;
    Loopback lo(k.listenOn, k.v6only);
    ASSERT_TRUE(lo.ok);
    ASSERT_GE(lo.Connect(k.connectTo), 0) << std::strerror(errno);
    Endpoint local, remote;
    ASSERT_TRUE(lo.Accept(local, remote));
    EXPECT_EQ(k.expectRemote, remote.ip);

    auto uid = PeerUID(local, remote);
    ASSERT_TRUE(uid.has_value()) << uid.error().text();
    EXPECT_EQ(me, *uid);

    auto viaNetlink = NetlinkPeerUID(local, remote);
    ASSERT_TRUE(viaNetlink.has_value()) << viaNetlink.error().text();
    EXPECT_EQ(me, *viaNetlink);

    auto viaTable = SocketTablePeerUID(fileText(k.table), local, remote);
    ASSERT_TRUE(viaTable.has_value()) << viaTable.error().text();
    EXPECT_EQ(me, *viaTable);
  }
}

// The client end belongs to another user: the answer must be that user, not the server's.
TEST(PeerUIDTest, ClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const uid_t other = 65534;
  Loopback lo("127.0.0.1");
  ASSERT_TRUE(lo.ok);
  int release[2];
  ASSERT_EQ(0, ::pipe(release));
  const uint16_t port = lo.port;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    char c;
    pollfd p{release[0], POLLIN, 0};
    ::poll(&p, 1, 10000);  // hold the connection until the parent has looked
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  Endpoint local, remote;
  bool accepted = lo.Accept(local, remote);
  std::expected<uint32_t, Error> uid = std::unexpected(Error::New("not accepted"));
  std::expected<uint32_t, Error> viaTable = uid;
  if (accepted) {
    uid = PeerUID(local, remote);
    viaTable = SocketTablePeerUID(fileText("/proc/net/tcp"), local, remote);
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(uid.has_value()) << uid.error().text();
  EXPECT_EQ(other, *uid);
  ASSERT_TRUE(viaTable.has_value()) << viaTable.error().text();
  EXPECT_EQ(other, *viaTable);
}

// Once the client has closed its socket, the kernel keeps it without an owner and reports
// uid 0 for it; that must not identify the caller as root.
TEST(PeerUIDTest, ClosedClientIsNotIdentified) {
  Loopback lo("127.0.0.1");
  ASSERT_TRUE(lo.ok);
  int fd = lo.Connect("127.0.0.1");
  ASSERT_GE(fd, 0);
  Endpoint local, remote;
  ASSERT_TRUE(lo.Accept(local, remote));
  ASSERT_TRUE(PeerUID(local, remote).has_value());
  lo.Close(fd);

  auto uid = PeerUID(local, remote);
  EXPECT_FALSE(uid.has_value()) << "identified as uid " << *uid;
  auto viaNetlink = NetlinkPeerUID(local, remote);
  EXPECT_FALSE(viaNetlink.has_value()) << "identified as uid " << *viaNetlink;
  auto viaTable = SocketTablePeerUID(fileText("/proc/net/tcp"), local, remote);
  EXPECT_FALSE(viaTable.has_value()) << "identified as uid " << *viaTable;
}

// A client that reset its connection is gone without a trace: the kernel knows no such socket.
// That answer is final even on a thread whose lookups have found nothing yet, without reading
// the socket tables, which take long to read once they hold many sockets.
TEST(PeerUIDTest, ResetClientIsGoneForTheFirstLookupOfAThreadToo) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    if (!kindAvailableHere(k)) continue;
    Loopback lo(k.listenOn, k.v6only);
    ASSERT_TRUE(lo.ok);
    const int fd = lo.Connect(k.connectTo);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Endpoint local, remote;
    ASSERT_TRUE(lo.Accept(local, remote));
    linger reset{1, 0};
    ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
    lo.Close(fd);

    std::expected<uint32_t, Error> uid = 0u;
    std::thread fresh([&] { uid = PeerUID(local, remote); });
    fresh.join();
    ASSERT_FALSE(uid.has_value()) << "identified as uid " << *uid;
    EXPECT_EQ(std::string::npos, uid.error().text().find("/proc/net")) << uid.error().text();
  }
}

// A client that binds a listener to its own port (SO_REUSEPORT) and then resets: the kernel's
// exact lookup no longer finds the client, but the listener at its port, and names that. The
// caller is ambiguous: refused at once, without waiting for an answer that never comes and
// without reading the socket tables.
TEST(PeerUIDTest, AListenerAtTheClientsPortRefusesTheCallerAtOnce) {
  Loopback lo("127.0.0.1");
  ASSERT_TRUE(lo.ok);
  const int on = 1;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(0, ::setsockopt(client, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
  sockaddr_storage own = sockaddrOf("127.0.0.1", 0);
  ASSERT_EQ(0, ::bind(client, reinterpret_cast<sockaddr*>(&own), lengthOf(own)));
  socklen_t len = sizeof own;
  ASSERT_EQ(0, ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len));
  sockaddr_storage server = sockaddrOf("127.0.0.1", lo.port);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&server), lengthOf(server)));
  Endpoint local, remote;
  ASSERT_TRUE(lo.Accept(local, remote));

  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(0, ::setsockopt(squatter, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
  ASSERT_EQ(0, ::bind(squatter, reinterpret_cast<sockaddr*>(&own), lengthOf(own)))
      << std::strerror(errno);
  ASSERT_EQ(0, ::listen(squatter, 1));
  linger reset{1, 0};
  ASSERT_EQ(0, ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  ::close(client);

  auto viaNetlink = NetlinkPeerUID(local, remote);
  ASSERT_FALSE(viaNetlink.has_value()) << "identified as uid " << *viaNetlink;
  EXPECT_THAT(viaNetlink.error().text(), ::testing::HasSubstr("another socket"));

  // So does a connection's first asking, on a thread whose lookups have found nothing yet.
  std::optional<std::expected<std::string, Error>> name;
  std::thread fresh([&] {
    PeerName peer(local, remote);
    name = RunNow(peer.Get());
  });
  fresh.join();
  ASSERT_FALSE(name->has_value()) << "identified as " << **name;
  EXPECT_THAT(name->error().text(), ::testing::HasSubstr("another socket"));
  EXPECT_THAT(name->error().text(), ::testing::Not(::testing::HasSubstr("/proc/net")));
  ::close(squatter);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Lookups on one thread share a socket: a refused lookup leaves nothing behind that a later one
// could take for its answer, and many lookups hold no more than one descriptor.
TEST(PeerUIDTest, LookupsInTurnGetTheirOwnAnswers) {
  Loopback lo("127.0.0.1");
  ASSERT_TRUE(lo.ok);
  (void)NetlinkPeerUID({"127.0.0.1", 1}, {"127.0.0.1", 2});  // the thread's socket opens here
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    int fd = lo.Connect("127.0.0.1");
    ASSERT_GE(fd, 0);
    Endpoint local, remote;
    ASSERT_TRUE(lo.Accept(local, remote));
    if (i % 2 == 1) lo.Close(fd);  // every other client is gone before the lookup
    auto uid = NetlinkPeerUID(local, remote);
    if (i % 2 == 1) {
      EXPECT_FALSE(uid.has_value()) << "identified as uid " << *uid;
    } else {
      ASSERT_TRUE(uid.has_value()) << uid.error().text();
      EXPECT_EQ(::geteuid(), *uid);
    }
  }
  EXPECT_EQ(before + 60, openDescriptors());  // the 20 open clients and both ends of each
}

TEST(PeerUIDTest, RefusesWhatItCannotKnow) {
  const struct {
    const char* name;
    Endpoint local, remote;
  } cases[] = {
      {"remote peer", {"127.0.0.1", 8080}, {"192.0.2.7", 40000}},
      {"remote v6 peer", {"::1", 8080}, {"2001:db8::7", 40000}},
      {"no such connection", {"127.0.0.1", 1}, {"127.0.0.1", 2}},
      {"mixed families", {"::1", 8080}, {"127.0.0.1", 40000}},
      {"unreadable local address", {"nowhere", 8080}, {"127.0.0.1", 40000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uid = PeerUID(c.local, c.remote);
    EXPECT_FALSE(uid.has_value()) << "uid " << *uid;
    if (!uid) {
      EXPECT_FALSE(uid.error().text().empty());
    }
  }
}

// The address column as the kernel prints it: each 32-bit word of the network-order address
// in host order, in upper-case hex.
std::string kernelHex(const char* ip) {
  sockaddr_storage ss = sockaddrOf(ip, 0);
  const uint8_t* bytes =
      ss.ss_family == AF_INET
          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in&>(ss).sin_addr)
          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr);
  std::string out;
  for (int w = 0; w < (ss.ss_family == AF_INET ? 1 : 4); ++w) {
    uint32_t word;
    std::memcpy(&word, bytes + 4 * w, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  return out;
}

std::string row(int sl, const char* ownIP, int ownPort, const char* peerIP, int peerPort,
                const char* state, unsigned uid, unsigned long inode) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%4d: %s:%04X %s:%04X %s 00000000:00000000 00:00000000 00000000 %5u        0 "
                "%lu 1 0000000000000000 20 4 30 10 -1\n",
                sl, kernelHex(ownIP).c_str(), ownPort, kernelHex(peerIP).c_str(), peerPort, state,
                uid, inode);
  return buf;
}

const char kTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST(SocketTablePeerUIDTest, PicksTheClientRow) {
  const Endpoint server{"127.0.0.1", 8080}, client{"127.0.0.1", 40001};
  const Endpoint server6{"::1", 8080}, client6{"::1", 40001};
  const Endpoint mappedServer{"::ffff:127.0.0.1", 8080}, mappedClient{"::ffff:127.0.0.1", 40001};
  const std::string listener = row(0, "0.0.0.0", 8080, "0.0.0.0", 0, "0A", 0, 100);
  const std::string serverEnd = row(1, "127.0.0.1", 8080, "127.0.0.1", 40001, "01", 0, 101);
  const std::string otherClient = row(2, "127.0.0.1", 40002, "127.0.0.1", 8080, "01", 7, 102);
  const std::string sameports = row(5, "127.0.0.2", 40001, "127.0.0.1", 8080, "01", 5, 106);
  const std::string clientEnd = row(3, "127.0.0.1", 40001, "127.0.0.1", 8080, "01", 1000, 103);
  const std::string clientEnd6 = row(3, "::1", 40001, "::1", 8080, "01", 1001, 104);
  const std::string mappedEnd =
      row(4, "::ffff:127.0.0.1", 40001, "::ffff:127.0.0.1", 8080, "01", 1002, 105);

  const struct {
    const char* name;
    std::string table;
    Endpoint local, remote;
    int64_t want;  // -1: no uid
  } cases[] = {
      {"client row", kTitles + listener + serverEnd + otherClient + clientEnd, server, client,
       1000},
      {"client row first", kTitles + clientEnd + serverEnd, server, client, 1000},
      {"same ports, other address", kTitles + sameports + clientEnd, server, client, 1000},
      {"only the same ports", kTitles + sameports, server, client, -1},
      {"only the server's end", kTitles + listener + serverEnd + otherClient, server, client, -1},
      {"v6", kTitles + row(1, "::1", 8080, "::1", 40001, "01", 0, 1) + clientEnd6, server6, client6,
       1001},
      {"mapped client in tcp6, server seen as v4", kTitles + mappedEnd, server, client, 1002},
      {"mapped client in tcp6, server seen as mapped", kTitles + mappedEnd, mappedServer,
       mappedClient, 1002},
      {"v4 client, server seen as mapped", kTitles + clientEnd, mappedServer, mappedClient, 1000},
      {"time-wait", kTitles + row(3, "127.0.0.1", 40001, "127.0.0.1", 8080, "06", 0, 0), server,
       client, -1},
      {"orphaned", kTitles + row(3, "127.0.0.1", 40001, "127.0.0.1", 8080, "04", 0, 0), server,
       client, -1},
      {"malformed rows skipped",
       kTitles + std::string("   9: garbage\n   8: 0100007F 0100007F 01\n") + clientEnd, server,
       client, 1000},
      {"titles only", kTitles, server, client, -1},
      {"empty", "", server, client, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uid = SocketTablePeerUID(c.table, c.local, c.remote);
    if (c.want < 0) {
      EXPECT_FALSE(uid.has_value()) << "uid " << *uid;
    } else {
      ASSERT_TRUE(uid.has_value()) << uid.error().text();
      EXPECT_EQ(c.want, *uid);
    }
  }
}

TEST(UserNameTest, NamesAndNumbers) {
  EXPECT_EQ("root", UserName(0));
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, me);
  EXPECT_EQ(me->pw_name, UserName(::geteuid()));
  uint32_t unnamed = 3999999937u;
  ASSERT_EQ(nullptr, ::getpwuid(unnamed));
  EXPECT_EQ("3999999937", UserName(unnamed));
}

// The name is looked up at the first `Get`, not before, and that answer, found or not, is the
// answer of every later one. The client closing its socket between the calls shows which: once
// it has, a lookup can no longer find it.
TEST(PeerNameTest, LooksUpAtTheFirstAskingAndKeepsTheAnswer) {
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, me);
  const std::string myName = me->pw_name;
  const struct {
    const char* name;
    bool closeBeforeFirst;  // else after it, before the second
    bool found;
  } cases[] = {
      {"client gone after the first asking", false, true},
      {"client gone after the name was made, before the first asking", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo("127.0.0.1");
    ASSERT_TRUE(lo.ok);
    const int fd = lo.Connect("127.0.0.1");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Endpoint local, remote;
    ASSERT_TRUE(lo.Accept(local, remote));
    PeerName name(local, remote);
    if (c.closeBeforeFirst) lo.Close(fd);

    bool lookedUp = false;
    const auto first = RunNow(name.Get(&lookedUp));
    EXPECT_TRUE(lookedUp);
    if (!c.closeBeforeFirst) lo.Close(fd);
    ASSERT_FALSE(PeerUID(local, remote).has_value()) << "the closed client is still found";

    const auto second = RunNow(name.Get(&lookedUp));
    EXPECT_FALSE(lookedUp);
    ASSERT_EQ(c.found, first.has_value()) << (first ? *first : first.error().text());
    ASSERT_EQ(c.found, second.has_value());
    if (c.found) {
      EXPECT_EQ(myName, *first);
      EXPECT_EQ(myName, *second);
    } else {
      EXPECT_NE("", first.error().text());
      EXPECT_EQ(first.error().text(), second.error().text());
    }
  }
}

}  // namespace
}  // namespace tarvex::platform::net
