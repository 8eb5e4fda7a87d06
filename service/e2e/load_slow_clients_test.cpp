// Clients that stall in the middle of their request header hold a connection each until the
// header read timeout (5 s from acceptance) closes it, without an answer; meanwhile everyone
// else is served as usual. Takes the real timeout, so about six seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

constexpr int kSlowClients = 500;
constexpr auto kHeaderTimeout = 5s;
// A served request comes back within this even while the stalled clients are held; the
// service answers in milliseconds, so this only catches a server that makes others wait.
constexpr auto kPromptly = 1s;

TEST(SlowClientsTest, HalfHeadersAreClosedAfterTheTimeoutWhileOthersAreServed) {
  ASSERT_TRUE(RaiseOpenFiles(kSlowClients + 256));
  const uint16_t port = FreePort();
  Tarvex t({"-listen", LoopbackAddress(port)});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();

  std::vector<std::unique_ptr<Conn>> slow;
  std::vector<Clock::time_point> connected;
  for (int i = 0; i < kSlowClients; ++i) {
    auto c = std::make_unique<Conn>(port);
    ASSERT_TRUE(c->Connected()) << i << ": " << c->Error();
    connected.push_back(Clock::now());
    ASSERT_TRUE(c->Send("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: e2e\r\nX-Half: "));
    slow.push_back(std::move(c));
  }

  // A normal client, on one kept-alive connection and on new ones, until the slow ones are gone.
  int served = 0;
  Clock::duration slowest{};
  std::vector<Clock::time_point> closedAt(kSlowClients);
  int open = kSlowClients;
  Conn normal(port);
  const auto giveUp = Clock::now() + kHeaderTimeout + 10s;
  while (open > 0 && Clock::now() < giveUp) {
    const auto before = Clock::now();
    auto kept = normal.Do(Request("GET", kRatesPath, false));
    ASSERT_TRUE(kept) << normal.Error();
    EXPECT_EQ(200, kept->status);
    Response fresh = Exchange(port, Request("GET", kRatesPath, true));
    EXPECT_EQ(200, fresh.status) << fresh.raw;
    slowest = std::max(slowest, Clock::now() - before);
    served += 2;

    // Note which stalled connections the server has closed by now.
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < kSlowClients; ++i)
      if (closedAt[i] == Clock::time_point{}) {
        fds.push_back({slow[i]->fdNumber(), POLLIN, 0});
        which.push_back(i);
      }
    ASSERT_GE(::poll(fds.data(), fds.size(), 20), 0);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      EXPECT_TRUE(slow[i]->WaitClosed(1s)) << i;
      EXPECT_EQ("", slow[i]->Pending()) << i << ": a stalled header got an answer";
      closedAt[i] = Clock::now();
      --open;
    }
  }
  EXPECT_EQ(0, open) << "stalled connections still open after the timeout and 10 s";

  Clock::duration earliest = Clock::duration::max(), latest{};
  for (int i = 0; i < kSlowClients; ++i) {
    if (closedAt[i] == Clock::time_point{}) continue;
    earliest = std::min(earliest, closedAt[i] - connected[i]);
    latest = std::max(latest, closedAt[i] - connected[i]);
  }
  std::printf(
      "[ slow ] %d stalled clients closed after %.2f..%.2f s; %d requests served meanwhile, "
      "the slowest in %.1f ms\n",
      kSlowClients, std::chrono::duration<double>(earliest).count(),
      std::chrono::duration<double>(latest).count(), served,
      std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_GE(earliest, kHeaderTimeout - 500ms);
  EXPECT_LE(latest, kHeaderTimeout + 3s);
  EXPECT_LT(slowest, kPromptly);
  EXPECT_GT(served, 20);

  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode()) << t.Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
