// The process-level test harness: runs the built tarvex binary with its output captured, plays
// callers off loopback in networks of a test's own, and speaks HTTP to the binary with the
// raw client of platform/http/wire_client.h.
//
//   Tarvex t({"-listen", "127.0.0.1:" + std::to_string(port)});
//   ASSERT_TRUE(t.WaitReady(port));
//   Response r = Exchange(port, Get("/admin/per-diem-rates/"));
//   t.Signal(SIGTERM);
//   EXPECT_EQ(std::optional(0), t.ExitCode(kExitWithin));
//
// A caller that is not on loopback is played inside an `IsolatedNetwork` of the test's own.
//
// Every wait is bounded; the only process ever signalled is the one a `Tarvex` started.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "testing/wire_client.h"

#ifndef TARVEX_BINARY
#error "TARVEX_BINARY must name the tarvex executable"
#endif

extern char** environ;

namespace tarvex::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::http::wiretest::Client;
using platform::http::wiretest::ParseReceived;
using platform::http::wiretest::Response;

// Upper bounds that a working binary meets by far, also under the sanitizers.
inline constexpr auto kStartWithin = 15s;
inline constexpr auto kExitWithin = 10s;
inline constexpr auto kAnswerWithin = 10s;

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

inline std::string LoopbackAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The address that a test's own network gives its loopback interface besides 127.0.0.1: one of
// the ranges kept for documentation (not 192.0.2.0/24, which a host's real network may use), so
// a caller there is on no network but the test's own, yet is not a loopback caller.
inline constexpr const char* kOffLoopbackAddress = "198.51.100.1";

// Making a network needs CAP_SYS_ADMIN.
inline const platform::Error ErrNetworkNotPermitted =
    platform::Error::New("making a network namespace is not permitted (needs CAP_SYS_ADMIN)");

// A network of a test's own: a fresh network namespace whose only interface is its loopback
// one, up, holding 127.0.0.1 and `kOffLoopbackAddress`. Namespaces belong to threads, so one
// thread moves into it and runs there what `Run` hands it; the sockets and processes made there
// stay in it wherever they are used from later. Nothing sent in it can reach another network.
//
//   auto net = IsolatedNetwork::Make();
//   if (!net && Is(net.error(), ErrNetworkNotPermitted)) GTEST_SKIP() << net.error().text();
//   (*net)->Run([&] { tarvex.emplace(...); ready = tarvex->WaitReady(port); });
class IsolatedNetwork {
 public:
  static std::expected<std::unique_ptr<IsolatedNetwork>, platform::Error> Make() {
    std::unique_ptr<IsolatedNetwork> net(new IsolatedNetwork);
    std::unique_lock lock(net->mu);
    net->changed.wait(lock, [&] { return net->setUp; });
    if (platform::Error err = net->setUpError; !err.ok()) {
      lock.unlock();
      return std::unexpected(err);  // the thread has ended; the destructor joins it
    }
    return net;
  }

  ~IsolatedNetwork() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }
  IsolatedNetwork(const IsolatedNetwork&) = delete;
  IsolatedNetwork& operator=(const IsolatedNetwork&) = delete;

  // Runs `task` inside the network and returns when it has (not to be called from a task).
  void Run(const std::function<void()>& task) {
    std::unique_lock lock(mu);
    pending = &task;
    changed.notify_all();
    changed.wait(lock, [&] { return pending == nullptr; });
  }

 private:
  IsolatedNetwork() : thread([this] { serve(); }) {}

  void serve() {
    platform::Error err = enter();
    {
      std::lock_guard lock(mu);
      setUp = true;
      setUpError = err;
    }
    changed.notify_all();
    if (!err.ok()) return;
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || pending != nullptr; });
      if (pending == nullptr) return;
      lock.unlock();
      (*pending)();
      lock.lock();
      pending = nullptr;
      changed.notify_all();
    }
  }

  static platform::Error systemError(std::string_view what, int errnum) {
    return platform::Error::New(std::string(what) + ": " + std::strerror(errnum));
  }

  // Moves this thread into a new network namespace and sets up its loopback interface.
  static platform::Error enter() {
    if (::unshare(CLONE_NEWNET) != 0) {
      int e = errno;
      if (e == EPERM) return ErrNetworkNotPermitted;
      return systemError("unshare(CLONE_NEWNET)", e);
    }
    unsigned index = ::if_nametoindex("lo");
    if (index == 0) return systemError("no loopback interface", errno);
    if (platform::Error err = bringUp("lo"); !err.ok()) return err;
    if (platform::Error err = addAddress(index, kOffLoopbackAddress); !err.ok()) return err;
    return onlyLoopback();
  }

  static platform::Error bringUp(const char* name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket", errno);
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    int e = 0;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      e = errno;
    } else {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) e = errno;
    }
    ::close(fd);
    return e != 0 ? systemError("bringing lo up", e) : platform::Error();
  }

  // Adds `address`/32 to interface `index` over rtnetlink and waits for the kernel's answer.
  static platform::Error addAddress(unsigned index, const char* address) {
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1) return platform::Error::New("bad address");
    struct {
      nlmsghdr head;
      ifaddrmsg msg;
      char attrs[2 * RTA_SPACE(sizeof(in_addr))];
    } req{};
    req.head.nlmsg_len = NLMSG_LENGTH(sizeof req.msg);
    req.head.nlmsg_type = RTM_NEWADDR;
    req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    req.head.nlmsg_seq = 1;
    req.msg.ifa_family = AF_INET;
    req.msg.ifa_prefixlen = 32;
    req.msg.ifa_scope = RT_SCOPE_UNIVERSE;
    req.msg.ifa_index = index;
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
      auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) +
                                             NLMSG_ALIGN(req.head.nlmsg_len));
      attr->rta_type = type;
      attr->rta_len = RTA_LENGTH(sizeof a);
      std::memcpy(RTA_DATA(attr), &a, sizeof a);
      req.head.nlmsg_len = NLMSG_ALIGN(req.head.nlmsg_len) + RTA_SPACE(sizeof a);
    }

    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return systemError("netlink socket", errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    platform::Error err;
    if (::sendto(fd, &req, req.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      err = systemError("RTM_NEWADDR", errno);
    } else {
      alignas(nlmsghdr) char answer[4096];
      pollfd p{fd, POLLIN, 0};
      ssize_t got = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, answer, sizeof answer, 0) : -1;
      const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
      const auto* ack = reinterpret_cast<const nlmsgerr*>(answer + NLMSG_HDRLEN);
      if (got < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof *ack) || h->nlmsg_type != NLMSG_ERROR)
        err = platform::Error::New("RTM_NEWADDR: no answer from the kernel");
      else if (ack->error != 0)
        err = systemError("RTM_NEWADDR", -ack->error);
    }
    ::close(fd);
    return err;
  }

  // Holds the namespace to what it is meant to be: no interface up but the loopback one (the
  // kernel may add tunnel devices of its own to a new namespace, down and without addresses).
  static platform::Error onlyLoopback() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return systemError("getifaddrs", errno);
    std::string others;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
      if ((i->ifa_flags & IFF_UP) && std::string_view(i->ifa_name) != "lo")
        others += std::string(" ") + i->ifa_name;
    ::freeifaddrs(list);
    if (!others.empty())
      return platform::Error::New("the new network has other interfaces up:" + others);
    return {};
  }

  std::mutex mu;
  std::condition_variable changed;
  bool setUp = false;
  platform::Error setUpError;
  bool stopping = false;
  const std::function<void()>* pending = nullptr;
  std::thread thread;  // last: it starts at once and uses the members above
};

// The tarvex binary, running, with standard output and standard error captured.
class Tarvex {
 public:
  // Starts TARVEX_BINARY with `args` after the program's name `argv0`.
  explicit Tarvex(const std::vector<std::string>& args, std::string argv0 = TARVEX_BINARY) {
    std::vector<std::string> all;
    all.push_back(std::move(argv0));
    all.insert(all.end(), args.begin(), args.end());
    start(all);
  }

  // Starts TARVEX_BINARY with exactly `argv`, the program's name included (or not).
  static Tarvex WithArgv(const std::vector<std::string>& argv) { return Tarvex(argv, Raw{}); }

  Tarvex(Tarvex&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        outFd(std::exchange(o.outFd, -1)),
        errFd(std::exchange(o.errFd, -1)),
        status(o.status),
        out(std::move(o.out)),
        err(std::move(o.err)) {}
  Tarvex& operator=(Tarvex&&) = delete;

  ~Tarvex() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int s = 0;
      ::waitpid(pid, &s, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }

  bool Started() const { return pid > 0; }

  // What the process has written so far (call a waiting method first to collect it).
  const std::string& Stdout() const { return out; }
  const std::string& Stderr() const { return err; }

  void Signal(int sig) {
    if (pid > 0 && !status) ::kill(pid, sig);
  }

  // Waits until standard output holds `needle`; false when the process ends first or the time
  // runs out.
  bool WaitStdout(std::string_view needle, Clock::duration limit = kStartWithin) {
    auto until = Clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      if (Clock::now() >= until || !pump(until)) return out.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits until the server answers connections on `port`.
  bool WaitReady(uint16_t port) {
    auto until = Clock::now() + kStartWithin;
    if (!WaitStdout("\"msg\":\"tarvex listening\"")) return false;
    while (Clock::now() < until) {
      if (Running() && Client(port).connected()) return true;
      if (!Running()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // True while the process has not ended.
  bool Running() {
    if (status) return false;
    reap(WNOHANG);
    return !status;
  }

  // Waits for the process to end and reads the rest of its output. The exit code, or nullopt
  // when it was killed by a signal or did not end within `limit` (then it is killed).
  std::optional<int> ExitCode(Clock::duration limit = kExitWithin) {
    auto until = Clock::now() + limit;
    while (!status && Clock::now() < until) {
      reap(WNOHANG);
      if (!status) pump(std::min(until, Clock::now() + 20ms));
    }
    if (!status) {
      ::kill(pid, SIGKILL);
      reap(0);
      return std::nullopt;
    }
    // The pipes close when the process has gone; read what is left.
    auto drainUntil = Clock::now() + 2s;
    while ((outFd >= 0 || errFd >= 0) && pump(drainUntil)) {
    }
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return std::nullopt;
  }

  // The raw wait status, once ended.
  std::optional<int> WaitStatus() const { return status; }

  // The lines of standard output, without their line feeds.
  std::vector<std::string> StdoutLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(out.substr(start, nl - start));
    if (start < out.size()) lines.push_back(out.substr(start) + "<no line feed>");
    return lines;
  }

 private:
  struct Raw {};
  Tarvex(const std::vector<std::string>& argv, Raw) { start(argv); }

  void start(const std::vector<std::string>& argv) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return;
    if (::pipe2(e, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, TARVEX_BINARY, &actions, nullptr, cargv.data(), environ) == 0)
      pid = child;
    posix_spawn_file_actions_destroy(&actions);
    ::close(o[1]);
    ::close(e[1]);
    outFd = o[0];
    errFd = e[0];
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
  }

  void reap(int flags) {
    if (pid <= 0 || status) return;
    int s = 0;
    pid_t r = ::waitpid(pid, &s, flags);
    if (r == pid) status = s;
  }

  // Reads what the pipes hold, waiting at most until `until`; false once both are closed or
  // the time is up.
  bool pump(Clock::time_point until) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || (outFd < 0 && errFd < 0)) return false;
    int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return false;
    readSome(outFd, out);
    readSome(errFd, err);
    return outFd >= 0 || errFd >= 0;
  }

  static void readSome(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ::close(fd);  // end of file, or the pipe is broken
      fd = -1;
      return;
    }
  }

  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::optional<int> status;
  std::string out, err;
};

// Sends `request` on a new connection to `destination`:`port` (from `source` when given) and
// reads until the server closes it, at most `kAnswerWithin`: the response is the first of what
// came. The request should ask for "Connection: close", so that the end of the answer is the
// end of the connection.
inline Response Exchange(uint16_t port, std::string_view request,
                         std::optional<std::string> source = std::nullopt,
                         std::string_view destination = "127.0.0.1") {
  Client c(port, destination, source.value_or(""));
  if (!c.connected() || !c.Send(request)) return {};
  c.WaitClosed(kAnswerWithin);
  return ParseReceived(c.pending());
}

inline std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

inline std::string Post(std::string_view target, std::string_view contentType,
                        std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         "Content-Type: " + std::string(contentType) + "\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string PostJSON(std::string_view target, std::string_view body) {
  return Post(target, "application/json", body);
}

inline std::string PostForm(std::string_view target, std::string_view body) {
  return Post(target, "application/x-www-form-urlencoded", body);
}

}  // namespace tarvex::e2e
