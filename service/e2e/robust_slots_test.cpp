// Connection slots under an open-files limit the test sets for the server (1,024, of which the
// server serves 896 connections at once): callers that the server refuses, that keep their
// connections open without asking anything, or that stall in the middle of a request, do not
// lock out a caller that comes later, and a server at the limit with nobody waiting sleeps.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/robust_process.h"

namespace tarvex::e2e {
namespace {

constexpr rlim_t kServerOpenFiles = 1024;
constexpr int kBeyondTheLimit = 1100;  // more connections than the server serves at once
constexpr int kIdleClients = 2000;
// The test's own sockets, and then some.
constexpr rlim_t kTestOpenFiles = 2 * kIdleClients + 512;

const std::string kListing = Request("GET", kRatesPath, false);

// Starts the binary on a free loopback port under an open-files limit of `openFiles`.
bool Start(std::unique_ptr<Child>& child, uint16_t& port, rlim_t openFiles) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = ServerPort();
    child = std::make_unique<Child>(ChildOptions{.args = {"-listen", LoopbackAddress(port)},
                                                 .openFiles = openFiles,
                                                 .stalledStderrBytes = {}});
    if (child->WaitReady(port)) return true;
  }
  return false;
}

// A create whose body is still to come: the connection has a request in progress.
struct CreateInProgress {
  explicit CreateInProgress(uint16_t port, int n) : client(port) {
    const std::string body = RateJSON("DE", "Busy " + std::to_string(n), 19723, std::nullopt);
    rest = body.substr(body.size() / 2);
    started = client.Send(
        "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
  }
  // Sends the rest and reads the answer's status; 0 when none came.
  int Finish() {
    if (!client.Send(rest)) return 0;
    auto r = client.Read(false, kAnswerWithin);
    return r ? r->status : 0;
  }
  Client client;
  std::string rest;
  bool started = false;
};

// The connection limit the server reports when it first reaches it; 0 when it does not.
int ReportedLimit(Child& c) {
  static const std::regex re(R"(http: (\d+) connections open, the limit)");
  std::smatch m;
  for (auto until = Clock::now() + kAnswerWithin; Clock::now() < until;) {
    c.ReadStderr(100ms);
    const std::string err = c.Stderr();
    if (std::regex_search(err, m, re)) return std::stoi(m[1]);
  }
  return 0;
}

// Whether the server has closed `c`'s connection (end of stream or reset), without waiting.
bool ClosedByServer(Client& c) { return !c.Silent(0ms) && c.WaitClosed(100ms); }

TEST(ConnectionSlotsTest, RefusedCallersAreClosedAndHoldNoSlot) {
  if (!RaiseOpenFiles(kTestOpenFiles))
    GTEST_SKIP() << "the hard limit on open files is below " << kTestOpenFiles;
  auto net = IsolatedNetwork::Make();
  if (!net && Is(net.error(), ErrNetworkNotPermitted))
    GTEST_SKIP() << net.error().text() << "; run as root to play a caller off loopback";
  ASSERT_TRUE(net.has_value()) << net.error().text();

  std::unique_ptr<Child> c;
  uint16_t port = 0;
  bool ready = false;
  (*net)->Run([&] {
    port = FreePort();
    c = std::make_unique<Child>(ChildOptions{.args = {"-listen", "0.0.0.0:" + std::to_string(port)},
                                             .openFiles = kServerOpenFiles,
                                             .stalledStderrBytes = {}});
    ready = c->WaitReady(port);
  });
  ASSERT_TRUE(ready) << c->Stdout() << c->Stderr();

  // Each refused caller asks to keep its connection and keeps its own end open: only the
  // server's close can free the slot.
  std::vector<std::unique_ptr<Client>> refused;
  int closed = 0;
  (*net)->Run([&] {
    for (int i = 0; i < kBeyondTheLimit; ++i) {
      auto cl = std::make_unique<Client>(port, kOffLoopbackAddress, kOffLoopbackAddress);
      if (!cl->connected() ||
          !cl->Send("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n\r\n"))
        break;
      const bool eof = cl->WaitClosed(5s);
      Response r = ParseReceived(cl->pending());
      if (!eof || r.status != 403 || r.Field("Connection") != std::optional<std::string>("close")) {
        ADD_FAILURE() << "refused caller " << i << (eof ? "" : " kept open") << ": " << r.raw;
        break;
      }
      ++closed;
      refused.push_back(std::move(cl));
    }
  });
  EXPECT_EQ(kBeyondTheLimit, closed);

  // A caller on loopback is served as ever.
  Response served;
  (*net)->Run([&] { served = Exchange(port, Get("/admin/per-diem-rates/")); });
  EXPECT_EQ(200, served.status) << served.raw;

  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
}

// As many clients as twice the server serves at once each ask once and keep their connections:
// each one beyond the limit is served by closing a connection, first the create stalled in the
// middle of its body (answered 408), then the one idle longest; a fresh client is served at
// once.
TEST(ConnectionSlotsTest, IdleConnectionsMakeRoomForNewClients) {
  if (!RaiseOpenFiles(kTestOpenFiles))
    GTEST_SKIP() << "the hard limit on open files is below " << kTestOpenFiles;
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port, kServerOpenFiles)) << (c ? c->Stderr() : "");

  CreateInProgress busy(port, 0);
  ASSERT_TRUE(busy.started);
  std::vector<std::unique_ptr<Client>> clients;
  int served = 0;
  for (int i = 0; i < kIdleClients; ++i) {
    auto cl = std::make_unique<Client>(port);
    auto r = cl->Do(kListing, 5000ms);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "client " << i << " not served: " << cl->failure();
      break;
    }
    ++served;
    clients.push_back(std::move(cl));
  }
  EXPECT_EQ(kIdleClients, served);

  // The stalled create went first, then the ones idle longest; the most recent ones are open.
  // While there is room no idle connection is closed, so exactly as many are open as the
  // table holds.
  const int limit = ReportedLimit(*c);
  ASSERT_GT(limit, 0) << c->Stderr();
  auto cut = busy.client.Read(false, kAnswerWithin);
  ASSERT_TRUE(cut) << "the stalled create was not closed to make room";
  EXPECT_EQ(408, cut->status);
  int open = 0;
  for (auto& cl : clients) open += !ClosedByServer(*cl);
  EXPECT_EQ(limit, open);
  EXPECT_TRUE(ClosedByServer(*clients.front()));
  EXPECT_FALSE(ClosedByServer(*clients.back()));

  const auto asked = Clock::now();
  Client fresh(port);
  auto r = fresh.Do(kListing, kAnswerWithin);
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << fresh.failure();
  EXPECT_EQ(200, r->status);
  std::printf("[ slots ] a fresh client with %d connections open (the limit): served in %.1f ms\n",
              limit, std::chrono::duration<double, std::milli>(answered - asked).count());

  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
}

// Every connection stalled in the middle of a request, and clients waiting in the listen queue:
// each waiting client is served by closing the connection stalled longest (answered 408) once
// it has waited a second; with nobody left waiting, the server sleeps, and the creates it took
// in meanwhile finish.
TEST(ConnectionSlotsTest, AtTheLimitStalledRequestsMakeRoomAndThenTheServerSleeps) {
  constexpr rlim_t kOpenFiles = 256;
  constexpr int kClients = 256;  // beyond the limit the server makes of it
  if (!RaiseOpenFiles(kClients + 512)) GTEST_SKIP() << "the hard limit on open files is too low";
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port, kOpenFiles)) << (c ? c->Stderr() : "");

  std::vector<std::unique_ptr<CreateInProgress>> busy;
  for (int i = 0; i < kClients; ++i) {
    busy.push_back(std::make_unique<CreateInProgress>(port, i));
    ASSERT_TRUE(busy.back()->started) << i;
  }
  const int limit = ReportedLimit(*c);
  ASSERT_GT(limit, 1) << c->Stderr();
  ASSERT_LT(limit, kClients) << c->Stderr();

  // Stalled ones make room for those that wait, one each, the longest stalled first by the
  // server's clock: the order in which the io threads came to wait for each body, not exactly
  // the order of connecting. Those the server took in later stalled for less time, so every
  // connection closed is one it had before it reached the limit.
  const int waiting = kClients - limit;
  std::vector<bool> closed(busy.size(), false);
  int answered = 0;
  for (auto until = Clock::now() + kAnswerWithin; answered < waiting && Clock::now() < until;) {
    std::vector<pollfd> fds;
    for (const auto& b : busy) fds.push_back({b->client.fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < busy.size(); ++i) {
      if (closed[i] || fds[i].revents == 0) continue;
      auto r = busy[i]->client.Read(false, kAnswerWithin);
      if (!r) continue;
      closed[i] = true;
      ++answered;
      EXPECT_EQ(408, r->status) << "stalled create " << i;
      EXPECT_LT(i, static_cast<std::size_t>(limit))
          << "a create taken in after the limit went first";
    }
  }
  ASSERT_EQ(waiting, answered) << "stalled creates closed to make room for the clients waiting";
  std::this_thread::sleep_for(300ms);  // the last accepted ones read their headers

  // Over two seconds at the limit with nobody waiting: what the process's threads do.
  const auto switchesBefore = c->ContextSwitches();
  const auto cpuBefore = c->CPUTime();
  const auto from = Clock::now();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const auto switches = c->ContextSwitches() - switchesBefore;
  const double cpu = (c->CPUTime() - cpuBefore).count();
  std::printf(
      "[ slots ] at the limit (%d), every connection stalled, none waiting: %.2f%% of a CPU, "
      "%llu context switches in %.2f s\n",
      limit, 100 * cpu / seconds, switches, seconds);
  // A thread polling every 10 ms alone would switch 200 times.
  EXPECT_LT(switches, 50u) << "the server's threads keep waking at the limit";

  // The creates still open finish: the first of them (one stalled before the limit when any
  // such is left, else one taken in after it) and the one taken in last.
  const auto kept = std::find(closed.begin(), closed.end(), false) - closed.begin();
  ASSERT_LT(kept, kClients - 1);
  EXPECT_EQ(201, busy[static_cast<std::size_t>(kept)]->Finish())
      << "a create in progress was cut off";
  EXPECT_EQ(201, busy.back()->Finish()) << busy.back()->client.failure();

  busy.clear();  // the clients leave; their connections end
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
