// The listening socket and the limits around it. See listen.h.
#include "platform/http/listen.h"

#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/text.h"

namespace tarvex::platform::http::detail {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Executor = net::io_context::executor_type;
using boost::system::error_code;

// a.b.c.d, as the system's address formatting writes it.
void appendV4(std::string& out, const net::ip::address_v4::bytes_type& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back('.');
    AppendDecimal(out, b[i]);
  }
}

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "AcceptNow hands accepted sockets to Asio's epoll reactor only"
#endif

// A descriptor handed to Asio (`assign`) is one Asio did not open: it may be shared with
// another descriptor, so Asio takes it out of its poller before closing it, which costs a system
// call, and it sets the descriptor non-blocking again at the first use. A descriptor fresh from
// accept4 is the connection's alone (close-on-exec, never duplicated): closing it is enough to
// leave the poller, as for the sockets Asio opens itself, and it is non-blocking already. What
// Asio knows of a socket's modes it keeps in its socket state, which only a derived class
// reaches.
class AcceptedSocket : public ConnSocket {
 public:
  explicit AcceptedSocket(const Executor& executor) : ConnSocket(executor) {}

  void Adopt(const tcp& protocol, int fd, error_code& ec) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = net::detail::socket_ops;
    ops::state_type& state = impl_.get_implementation().state_;
    state |= ops::user_set_non_blocking | ops::internal_non_blocking;
    state &= static_cast<ops::state_type>(~ops::possible_dup);
  }
};

}  // namespace

std::expected<ConnSocket, error_code> AcceptNow(tcp::acceptor& listener, const Executor& executor,
                                                tcp::endpoint& peer) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd =
        ::accept4(listener.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Interrupted, or a client that gave up while it waited in the queue: the next one.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::unexpected(net::error::would_block);
      return std::unexpected(error_code(err, boost::system::system_category()));
    }
    error_code ec;
    peer.resize(len);
    AcceptedSocket socket(executor);
    socket.Adopt(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(ec);
    }
    return ConnSocket(std::move(socket));
  }
}

std::expected<HostPort, std::string> SplitHostPort(std::string_view addr) {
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

std::expected<std::uint16_t, std::string> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return std::unexpected("invalid port");
    return static_cast<std::uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  return std::unexpected("unknown port");
}

std::expected<tcp::acceptor, Error> BindAndListen(net::io_context& ctx, const std::string& addr) {
  auto fail = [&](std::string_view step, const error_code& ec) {
    return std::unexpected(Error::New("listen tcp " + addr + ": " + std::string(step) + ": " +
                                      LowerFirst(ec.message())));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(Error::New("listen tcp: address " + addr + ": " + hp.error()));
  auto port = ParsePort(hp->port);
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
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(hp->host, "", ec);
    if (ec || results.empty())
      return std::unexpected(Error::New("listen tcp: lookup " + hp->host + ": " +
                                        LowerFirst(ec ? ec.message() : "no such host")));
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
    tcp::acceptor acc(ctx);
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
    acc.set_option(tcp::no_delay(true), ec);
    if (ec) return fail("setsockopt", ec);
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return acc;
  }
  return std::unexpected(Error::New("listen tcp " + addr + ": no address to listen on"));
}

std::size_t RaiseOpenFilesLimit(int ioThreads) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t soft = rl.rlim_cur;
  if (soft == RLIM_INFINITY || soft > (rlim_t{1} << 22)) soft = rlim_t{1} << 22;
  // Each io thread holds a few descriptors of its own (its poller, its wake-up and timer
  // descriptors, its handle on the listener, its socket for naming peers): with few files
  // allowed and many threads, a fixed reserve would run out before the connection limit does.
  const rlim_t perThread = 5 * static_cast<rlim_t>(std::max(ioThreads, 1));
  const rlim_t reserve = std::max<rlim_t>(64 + perThread, soft / 8);
  return soft > 2 * reserve ? static_cast<std::size_t>(soft - reserve)
                            : static_cast<std::size_t>(std::max<rlim_t>(1, soft / 2));
}

int UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Both ends of every connection are named, so the common forms skip the system's formatter,
// which prints through the stdio machinery.
Endpoint ToEndpoint(const tcp::endpoint& e) {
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

std::string Describe(const Endpoint& e) {
  std::string s;
  if (e.ip.find(':') != std::string::npos) {
    s = "[" + e.ip + "]";
  } else {
    s = e.ip;
  }
  s.push_back(':');
  AppendDecimal(s, e.port);
  return s;
}

}  // namespace tarvex::platform::http::detail
