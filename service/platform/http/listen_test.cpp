/*
 * Checks the listening helpers from address text to a connection that can be read. The first tests
 * feed tables of inputs to the pure text functions and compare values or exact error strings. The
 * later ones open real sockets on the loopback interface, with port 0 so that the system picks a
 * free one, and read the number back from the listener. The accept test drives its own io_context
 * by hand, so nothing runs in the background and each step sees the state the previous one left.
 */
#include "platform/http/listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

namespace tarvex::platform::http::detail {
namespace {

// For a rejected address only `error` is compared; `host` and `port` are left empty and ignored.
struct AddrCase {
  const char* addr;
  const char* host;
  const char* port;
  const char* error;  // empty: accepted
};

// The split is at the last colon. "::1:80" gives the host "::1", refused because it holds a colon
// without brackets, while "[::1:80" gives "[::1", whose last character is not a bracket.
TEST(ListenTest, SplitsHostAndPort) {
  const AddrCase cases[] = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[]:1", "", "1", ""},
      {"localhost:", "localhost", "", ""},
      {"host:http", "host", "http", ""},
      {"8080", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a]:80", "", "", "unexpected '[' or ']' in address"},
      {"a[b:80", "", "", "unexpected '[' or ']' in address"},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto hp = SplitHostPort(c.addr);
    if (*c.error != '\0') {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(c.error, hp.error());
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error();
    EXPECT_EQ(c.host, hp->host);
    EXPECT_EQ(c.port, hp->port);
  }
}

TEST(ListenTest, ParsesPortsAndServiceNames) {
  const std::pair<const char*, int> good[] = {{"", 0}, {"0", 0}, {"80", 80}, {"65535", 65535}};
  for (const auto& [text, port] : good) {
    SCOPED_TRACE(text);
    const auto p = ParsePort(text);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(port, *p);
  }
  // 65536 fits the integer parse and fails the range check. 99999999999 overflows that parse, and
  // "-1" and "80x" are not wholly digits, so these fall through to the service lookup and get its
  // error instead.
  const std::pair<const char*, const char*> bad[] = {{"65536", "invalid port"},
                                                     {"99999999999", "unknown port"},
                                                     {"-1", "unknown port"},
                                                     {"80x", "unknown port"},
                                                     {"no-such-service-here", "unknown port"}};
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    const auto p = ParsePort(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(error, p.error());
  }
}

TEST(ListenTest, BindFailuresReadAsSentences) {
  boost::asio::io_context ctx;
  // Must stay open until the second bind: a port with a live listener is refused even though both
  // sockets set address reuse.
  auto held = BindAndListen(ctx, "127.0.0.1:0");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  const std::string addr = "127.0.0.1:" + std::to_string(held->local_endpoint().port());
  auto again = BindAndListen(ctx, addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("listen tcp " + addr + ": bind: address already in use", again.error().text());
  // Fails while the text is split, before a socket exists, hence the "address" wording without a
  // bind step.
  auto bad = BindAndListen(ctx, "127.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ("listen tcp: address 127.0.0.1: missing port in address", bad.error().text());
}

TEST(ListenTest, NamesEndpoints) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // The IPv4 and IPv4-mapped rows go through the hand-written formatter, the other two through
  // Asio's. Brackets appear wherever the text has a colon, so the mapped address gets them too.
  const struct {
    const char* ip;
    const char* text;
    const char* described;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080"},
      {"::1", "::1", "[::1]:8080"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:8080"},
      {"fe80::1", "fe80::1", "[fe80::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const Endpoint e = ToEndpoint(tcp::endpoint(make_address(c.ip), 8080));
    EXPECT_EQ(c.text, e.ip);
    EXPECT_EQ(8080, e.port);
    EXPECT_EQ(c.described, Describe(e));
  }
  EXPECT_EQ("address already in use", LowerFirst("Address already in use"));
}

// A blocking client socket connected to 127.0.0.1:`port`, or -1. Closed with the object.
struct Client {
  // The kernel completes the handshake from the listen queue, so this returns before anything
  // calls accept.
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // The port the system chose at connect, in host order; the server must see the same one as its
  // peer's.
  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int fd = -1;
};

// An accepted socket is served as it comes: non-blocking (a read with nothing there must not
// hold up the io thread), closed on exec, without delay, and readable through the executor it
// was given. On a v4 listener and on the dual-stack one alike.
TEST(AcceptNowTest, SocketsComeReadyToServe) {
  namespace net = boost::asio;
  // The empty host in ":0" takes the dual-stack path where IPv6 is available, and the IPv4 client
  // then appears under a mapped address.
  for (const char* addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    net::io_context ctx;
    auto listener = BindAndListen(ctx, addr);
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    boost::system::error_code ec;
    // Without this the first AcceptNow, made with no client waiting, would block in accept4.
    listener->non_blocking(true, ec);
    ASSERT_FALSE(ec) << ec.message();

    net::ip::tcp::endpoint peer;
    auto none = AcceptNow(*listener, ctx.get_executor(), peer);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(net::error::would_block, none.error()) << none.error().message();

    Client client(listener->local_endpoint().port());
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    auto accepted = AcceptNow(*listener, ctx.get_executor(), peer);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    ConnSocket& s = *accepted;
    EXPECT_EQ(client.localPort(), peer.port());
    EXPECT_TRUE(peer.address().is_loopback() ||
                (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()))
        << peer.address().to_string();

    const int fd = s.native_handle();
    EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
    EXPECT_EQ(1, nodelay);
    // Asio must know the mode too, or its reads would wait for bytes instead of returning.
    ASSERT_TRUE(s.non_blocking());
    char buf[8];
    EXPECT_EQ(0u, s.read_some(net::buffer(buf), ec));
    EXPECT_EQ(net::error::would_block, ec) << ec.message();

    ASSERT_EQ(2, ::write(client.fd, "hi", 2));
    std::size_t got = 0;
    // `ec` still holds would_block from the read above, so the check below fails if this handler
    // never runs.
    s.async_read_some(net::buffer(buf), [&](const boost::system::error_code& e, std::size_t n) {
      ec = e;
      got = n;
    });
    // Returns once the read completes and no work is left; five seconds is only the upper bound.
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ("hi", std::string(buf, got));
  }
}

}  // namespace
}  // namespace tarvex::platform::http::detail
