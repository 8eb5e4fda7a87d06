// What the robustness tests need beyond the harness: the binary started with standard output
// and standard error that misbehave as an operator's setup can (a pipe whose reader has gone, a
// pipe nobody reads), under an open-files limit of the test's choosing, and the figures of the
// running process (CPU time, context switches).
//
//   Child c({.args = {"-listen", LoopbackAddress(port)}, .openFiles = 1024});
//   ASSERT_TRUE(c.WaitReady(port));
//   c.CloseStdout();                       // the reader of standard output goes away
//
// Every wait is bounded; the only process ever signalled is the one a `Child` started.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"

extern char** environ;

namespace tarvex::e2e {

struct ChildOptions {
  std::vector<std::string> args;  // after the program's name
  // The open-files limit of the child, soft and hard alike, so it cannot raise it.
  std::optional<rlim_t> openFiles;
  // Standard error goes into a pipe of this many bytes that is full from the start, which the
  // test leaves unread until `ReadStderr`: a reader that has stalled.
  std::optional<int> stalledStderrBytes;
  // The stack limit of the child (RLIMIT_STACK, soft and hard), which threads made without a
  // stack size of their own take as theirs.
  std::optional<rlim_t> stackBytes = {};
  // Runs the child on this one CPU, so that it starts one io thread.
  std::optional<int> cpu = {};
};

// The tarvex binary, running, with its output in pipes that the test reads or lets go.
class Child {
 public:
  explicit Child(const ChildOptions& o) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return;
    }
    if (o.stalledStderrBytes) {
      stderrStalled = true;
      ::fcntl(errPipe[1], F_SETPIPE_SZ, *o.stalledStderrBytes);
      ::fcntl(errPipe[1], F_SETFL, O_NONBLOCK);
      const std::string filler(static_cast<std::size_t>(*o.stalledStderrBytes), '#');
      std::size_t put = 0;
      while (put < filler.size()) {
        const ssize_t n = ::write(errPipe[1], filler.data() + put, filler.size() - put);
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
      }
      ::fcntl(errPipe[1], F_SETFL, 0);  // the child writes as onto any blocking pipe
      filled = put;
    }

    // Everything the child needs is made before the fork: after it, only calls that are safe
    // between fork and exec in a process with threads.
    std::vector<std::string> argv{TARVEX_BINARY};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    rlimit limit{};
    if (o.openFiles) limit = {*o.openFiles, *o.openFiles};
    const bool setLimit = o.openFiles.has_value();
    rlimit stack{};
    if (o.stackBytes) stack = {*o.stackBytes, *o.stackBytes};
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (o.cpu) CPU_SET(*o.cpu, &cpus);

    const pid_t child = ::fork();
    if (child == 0) {
      if (::dup2(outPipe[1], STDOUT_FILENO) < 0 || ::dup2(errPipe[1], STDERR_FILENO) < 0)
        ::_exit(127);
      if (setLimit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      if (o.stackBytes && ::setrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(126);
      if (o.cpu && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
      // Descriptors the test holds (thousands of client sockets) are not inherited: O_CLOEXEC.
      ::execve(TARVEX_BINARY, cargv.data(), environ);
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
    if (child > 0) pid = child;
  }

  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int s = 0;
      ::waitpid(pid, &s, 0);
    }
    CloseStdout();
    CloseStderr();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  const std::string& Stdout() const { return out; }
  // What standard error held beyond the bytes that filled a stalled pipe at the start.
  std::string Stderr() const { return err.substr(std::min(err.size(), filled)); }

  // Waits until the server says it listens and takes connections on `port`.
  bool WaitReady(uint16_t port) {
    const auto until = Clock::now() + kStartWithin;
    while (out.find("\"msg\":\"tarvex listening\"") == std::string::npos) {
      if (!Running() || Clock::now() >= until) return false;
      pump(std::min(until, Clock::now() + 50ms));
    }
    while (Clock::now() < until) {
      if (!Running()) return false;
      Client c(port);
      if (c.connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The reader of standard output, or of standard error, goes away: the child's next write
  // there finds a pipe without a reader.
  void CloseStdout() {
    if (outFd >= 0) ::close(outFd);
    outFd = -1;
  }
  void CloseStderr() {
    if (errFd >= 0) ::close(errFd);
    errFd = -1;
  }

  // Reads what the pipes hold for up to `limit`; a stalled standard error is read from now on.
  void ReadStderr(Clock::duration limit) {
    stderrStalled = false;
    const auto until = Clock::now() + limit;
    while (pump(until)) {
    }
  }

  void Signal(int sig) {
    if (pid > 0 && !status) ::kill(pid, sig);
  }

  bool Running() {
    reap(WNOHANG);
    return pid > 0 && !status;
  }

  // Waits for the process to end, reading its output meanwhile. The exit code, or nullopt when
  // a signal ended it or it did not end within `limit` (then it is killed).
  std::optional<int> ExitCode(Clock::duration limit = kExitWithin) {
    stderrStalled = false;
    const auto until = Clock::now() + limit;
    while (!status && Clock::now() < until) {
      reap(WNOHANG);
      if (!status && !pump(std::min(until, Clock::now() + 20ms))) std::this_thread::sleep_for(20ms);
    }
    if (!status) {
      ::kill(pid, SIGKILL);
      reap(0);
      return std::nullopt;
    }
    const auto drainUntil = Clock::now() + 2s;
    while (pump(drainUntil)) {
    }
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return std::nullopt;
  }

  // The raw wait status, once ended.
  std::optional<int> WaitStatus() const { return status; }

  // CPU time the process has used so far, user and system, from /proc/PID/stat.
  std::chrono::duration<double> CPUTime() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return std::chrono::duration<double>(static_cast<double>(utime + stime) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

  // Context switches of all the process's threads so far: each time a thread went to sleep or
  // was put off the CPU. A thread that wakes on a timer adds to it with every wake.
  unsigned long long ContextSwitches() const {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    unsigned long long total = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
            std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1)
          total += n;
      }
    }
    ::closedir(d);
    return total;
  }

 private:
  void reap(int flags) {
    if (pid <= 0 || status) return;
    int s = 0;
    if (::waitpid(pid, &s, flags) == pid) status = s;
  }

  // Reads what the pipes hold, waiting at most until `until`; false once nothing is left to
  // read or the time is up.
  bool pump(Clock::time_point until) {
    const int readErr = stderrStalled ? -1 : errFd;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {readErr, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || (outFd < 0 && readErr < 0)) return false;
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return false;
    readSome(outFd, out);
    if (!stderrStalled) readSome(errFd, err);
    return outFd >= 0 || (!stderrStalled && errFd >= 0);
  }

  static void readSome(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ::close(fd);
      fd = -1;
      return;
    }
  }

  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  bool stderrStalled = false;
  std::size_t filled = 0;
  std::optional<int> status;
  std::string out, err;
};

// Connects to 127.0.0.1:`port`, sends `request` and closes at once with a reset: a client that
// is gone before the server can ask who it was. False when the connection could not be made
// within `limit` (a server that accepts nothing leaves it waiting in a full listen queue).
inline bool ConnectAndReset(uint16_t port, std::string_view request = {},
                            std::chrono::milliseconds limit = 1000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  // A short request fits the empty send buffer whole.
  if (ok && !request.empty())
    ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return ok;
}

// The lines of `text` that start with `prefix`.
inline std::vector<std::string> LinesStartingWith(std::string_view text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    if (line.starts_with(prefix)) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace tarvex::e2e
