// Clients that stall in the middle of their request header hold a connection each until the
// header read timeout (5 s from acceptance) closes it, without an answer; meanwhile everyone
// else is served as usual. Takes the real timeout, so about six seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// Served requests come back promptly while the stalled clients are held: half of them within
// this, and every one before the stalled headers time out. The service answers in
// milliseconds; a server that made others wait for the stalled headers would take seconds.
// Generous, as other tests may load the machine meanwhile.
constexpr auto kPromptly = 250ms;

TEST(SlowClientsTest, HalfHeadersAreClosedAfterTheTimeoutWhileOthersAreServed) {
  ASSERT_TRUE(RaiseOpenFiles(kSlowClients + 256));
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");

  std::vector<std::unique_ptr<Client>> slow;
  std::vector<Clock::time_point> connected;
  for (int i = 0; i < kSlowClients; ++i) {
    auto c = std::make_unique<Client>(port);
    ASSERT_TRUE(c->connected()) << i << ": " << c->failure();
    connected.push_back(Clock::now());
    ASSERT_TRUE(c->Send("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-Half: "));
    slow.push_back(std::move(c));
  }

  // A watcher notes when the server closes each stalled connection, and what it received.
  std::vector<Clock::time_point> closedAt(kSlowClients);
  std::vector<std::string> answered(kSlowClients);
  std::atomic<int> open{kSlowClients};
  const auto giveUp = Clock::now() + kHeaderTimeout + 10s;
  std::thread watcher([&] {
    char buf[4096];
    while (open > 0 && Clock::now() < giveUp) {
      std::vector<pollfd> fds;
      std::vector<int> which;
      for (int i = 0; i < kSlowClients; ++i)
        if (closedAt[i] == Clock::time_point{}) {
          fds.push_back({slow[i]->fd(), POLLIN, 0});
          which.push_back(i);
        }
      if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
      const auto now = Clock::now();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const int i = which[k];
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          answered[i].append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        closedAt[i] = now;
        --open;
      }
    }
  });

  // A normal client, on one kept-alive connection and on new ones, until the slow ones are gone.
  int served = 0;
  int servedWhileAllHeld = 0;  // answered before the server had closed any stalled connection
  std::vector<Clock::duration> took;
  Client normal(port);
  while (open > 0 && Clock::now() < giveUp) {
    const bool allHeld = open == kSlowClients;
    const auto before = Clock::now();
    auto kept = normal.Do(Request("GET", kRatesPath, false), kAnswerWithin);
    EXPECT_TRUE(kept && kept->status == 200) << normal.failure();
    if (!kept) break;
    Response fresh = Exchange(port, Request("GET", kRatesPath, true));
    EXPECT_EQ(200, fresh.status) << fresh.raw;
    took.push_back(Clock::now() - before);
    served += 2;
    if (allHeld && open == kSlowClients) servedWhileAllHeld += 2;
  }
  watcher.join();
  for (int i = 0; i < kSlowClients; ++i)
    EXPECT_EQ("", answered[i]) << i << ": a stalled header got an answer";
  EXPECT_EQ(0, open) << "stalled connections still open after the timeout and 10 s";

  std::sort(took.begin(), took.end());
  const Clock::duration median = took.empty() ? Clock::duration::max() : took[took.size() / 2];
  const Clock::duration slowest = took.empty() ? Clock::duration::max() : took.back();
  Clock::duration earliest = Clock::duration::max(), latest{};
  for (int i = 0; i < kSlowClients; ++i) {
    if (closedAt[i] == Clock::time_point{}) continue;
    earliest = std::min(earliest, closedAt[i] - connected[i]);
    latest = std::max(latest, closedAt[i] - connected[i]);
  }
  std::printf(
      "[ slow ] %d stalled clients closed after %.2f..%.2f s; %d requests served meanwhile, "
      "%d while all were held; two of them took %.1f ms at the median, %.1f ms at most\n",
      kSlowClients, std::chrono::duration<double>(earliest).count(),
      std::chrono::duration<double>(latest).count(), served, servedWhileAllHeld,
      std::chrono::duration<double, std::milli>(median).count(),
      std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_GE(earliest, kHeaderTimeout - 500ms);
  EXPECT_LE(latest, kHeaderTimeout + 5s);
  EXPECT_LT(median, kPromptly);
  EXPECT_LT(slowest, kHeaderTimeout);
  EXPECT_GE(servedWhileAllHeld, 10);

  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
