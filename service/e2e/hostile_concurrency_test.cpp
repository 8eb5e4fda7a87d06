// A hostile local user against a victim: while the user runs an attack, a victim reads one
// rate over and over on a kept-alive connection and measures each answer; its 99th percentile
// stays under 50 ms. Each attack is a row of `kAttacks`; an attack that must take the server
// to its connection limit shows, besides, that a fresh client at the limit is served.
//
// The attacks run in this process, as the same user as the server: what any local user can do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/robust_process.h"

namespace tarvex::e2e {
namespace {

// The server's open-files limit: some 128 connections at once.
constexpr rlim_t kHostileOpenFiles = 256;
constexpr auto kAttackFor = 3s;
constexpr double kVictimP99Ms = 50;

// What an attack does until `stop`, against the server on `port` whose connection limit is
// `limit`.
using Attack = std::function<void(uint16_t port, int limit, const std::atomic<bool>& stop)>;

// Keeps `count` connections in the middle of a create whose body never comes: each sends its
// header and five bytes of the hundred it announces. A connection the server closes is opened
// again at once, so that when `count` is beyond the limit, clients always wait to be accepted.
void StallBodies(uint16_t port, int count, const std::atomic<bool>& stop) {
  const std::string stalled =
      "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"co";
  std::vector<std::unique_ptr<Client>> held;
  while (!stop.load()) {
    std::erase_if(held, [](const std::unique_ptr<Client>& c) { return !c->Silent(0ms); });
    while (static_cast<int>(held.size()) < count && !stop.load()) {
      auto c = std::make_unique<Client>(port);
      if (!c->connected() || !c->Send(stalled)) break;
      held.push_back(std::move(c));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Retires one rate of its own over and over, its last day moving between two days so that
// each one is answered 200 and replaces the rate's record, on `kRetirers` kept-alive
// connections at once.
void RetireOverAndOver(uint16_t port, const std::atomic<bool>& stop) {
  constexpr int kRetirers = 4;
  Response made =
      Exchange(port, PostJSON(std::string(kRatesPath), RateJSON("AT", "Retired", 19723, {})));
  if (made.status != 201) {
    ADD_FAILURE() << "the attacker's rate: " << made.raw;
    return;
  }
  const std::string path = "/admin/per-diem-rates/PDR-2/retire";
  std::vector<std::thread> retirers;
  std::atomic<long> retired = 0;
  for (int t = 0; t < kRetirers; ++t)
    retirers.emplace_back([&, t] {
      Client c(port);
      for (long i = t; !stop.load(); ++i) {
        const std::string day = i % 2 == 0 ? "2030-06-30" : "2030-07-01";
        auto r =
            c.Do(Request("POST", path, false, "application/json", "{\"valid_to\":\"" + day + "\"}"),
                 kAnswerWithin);
        if (!r || r->status != 200) break;
        ++retired;
      }
    });
  for (auto& r : retirers) r.join();
  std::printf("[ hostile ] %ld retires of one rate\n", retired.load());
}

// Makes the caller lookup ambiguous over and over: each round binds a client socket and a
// listener to one port (SO_REUSEPORT, as any user may for its own sockets), sends a create and
// resets, so that the kernel's socket table names the listener, not the client, when the
// server asks who sent the create. Listeners are kept for a while, so lookups find them.
void SquatLookups(uint16_t port, const std::atomic<bool>& stop) {
  const std::string create = Request("POST", std::string(kRatesPath), false, "application/json",
                                     RateJSON("AT", "Squat", 19723, {}));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> squatters;
  long rounds = 0;
  const int on = 1;
  while (!stop.load()) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof own;
    const bool ready =
        client >= 0 && squatter >= 0 &&
        ::setsockopt(client, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        ::setsockopt(squatter, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        ::bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
        ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
        ::bind(squatter, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
        ::listen(squatter, 1) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        ::send(client, create.data(), create.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(create.size());
    if (client >= 0) {
      linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
    }
    if (squatter >= 0) squatters.push_back(squatter);
    if (squatters.size() > 64) {
      ::close(squatters.front());
      squatters.erase(squatters.begin());
    }
    if (!ready) break;
    ++rounds;
    std::this_thread::sleep_for(2ms);
  }
  for (int fd : squatters) ::close(fd);
  std::printf("[ hostile ] %ld ambiguous lookups\n", rounds);
}

struct Row {
  const char* name;
  Attack attack;
  bool toTheLimit;  // the attack fills every connection slot; a fresh client must get in
};

const Row kAttacks[] = {
    {"caller lookups made ambiguous over and over",
     [](uint16_t port, int, const std::atomic<bool>& stop) { SquatLookups(port, stop); }, false},
    {"retires of one rate over and over",
     [](uint16_t port, int, const std::atomic<bool>& stop) { RetireOverAndOver(port, stop); },
     false},
    {"stalled bodies below the limit",
     [](uint16_t port, int limit, const std::atomic<bool>& stop) {
       StallBodies(port, limit - 8, stop);
     },
     false},
    {"stalled bodies beyond the limit",
     [](uint16_t port, int limit, const std::atomic<bool>& stop) {
       StallBodies(port, limit + 32, stop);
     },
     true},
};

struct Latencies {
  std::vector<double> ms;  // one per answer, reconnecting included
  int failed = 0;

  double Quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
};

// The victim: reads PDR-1 on a kept-alive connection until `stop`, opening a new one when the
// server has closed it, and times each answer from the request to the whole response.
Latencies Victim(uint16_t port, const std::atomic<bool>& stop) {
  const std::string get = Request("GET", "/admin/per-diem-rates/PDR-1", false);
  Latencies l;
  std::unique_ptr<Client> c;
  while (!stop.load()) {
    const auto from = Clock::now();
    if (!c) c = std::make_unique<Client>(port);
    auto r = c->Do(get, kAnswerWithin);
    if (!r || r->status != 200) {
      c.reset();  // closed to make room, most likely: try again on a new connection
      if (++l.failed > 1000) break;
      continue;
    }
    l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
    std::this_thread::sleep_for(2ms);
  }
  return l;
}

int ReportedLimit(Child& c) {
  for (auto until = Clock::now() + kAnswerWithin; Clock::now() < until;) {
    c.ReadStderr(100ms);
    const std::string& err = c.Stderr();
    const std::size_t at = err.find(" connections open, the limit");
    if (at == std::string::npos) continue;
    std::size_t from = err.rfind("http: ", at);
    if (from != std::string::npos) return std::stoi(err.substr(from + 6, at - from - 6));
  }
  return 0;
}

TEST(HostileUserTest, AVictimsReadsStayFastAndAFreshClientGetsIn) {
  if (!RaiseOpenFiles(1024)) GTEST_SKIP() << "the hard limit on open files is too low";
  uint16_t port = 0;
  std::unique_ptr<Child> c;
  for (int attempt = 0; attempt < 5 && !(c && c->Running()); ++attempt) {
    port = ServerPort();
    c = std::make_unique<Child>(ChildOptions{.args = {"-listen", LoopbackAddress(port)},
                                             .openFiles = kHostileOpenFiles,
                                             .stalledStderrBytes = {}});
    if (!c->WaitReady(port)) c.reset();
  }
  ASSERT_TRUE(c) << "did not start";
  Response made = Exchange(port, PostJSON(std::string(kRatesPath), RateJSON("DE", "", 19723, {})));
  ASSERT_EQ(201, made.status) << made.raw;
  // The limit the server takes from its open-files limit, as it reports it when reached.
  int limit = 0;
  {
    std::vector<std::unique_ptr<Client>> probe;
    for (int i = 0; i < static_cast<int>(kHostileOpenFiles); ++i)
      probe.push_back(std::make_unique<Client>(port));
    limit = ReportedLimit(*c);
  }
  ASSERT_GT(limit, 16) << c->Stderr();

  for (const Row& row : kAttacks) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> stop = false;
    std::thread attacker([&] { row.attack(port, limit, stop); });
    std::this_thread::sleep_for(1500ms);  // the attack in full swing; held ones a second old
    std::optional<double> freshMs;
    if (row.toTheLimit) {
      const auto from = Clock::now();
      Client fresh(port);
      auto r = fresh.Do(Request("GET", kRatesPath, false), kAnswerWithin);
      EXPECT_TRUE(r && r->status == 200) << "a fresh client at the limit: " << fresh.failure();
      freshMs = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    }
    std::atomic<bool> victimStop = false;
    auto victim = std::async(std::launch::async, [&] { return Victim(port, victimStop); });
    std::this_thread::sleep_for(kAttackFor);
    victimStop = true;
    Latencies l = victim.get();
    stop = true;
    attacker.join();
    const double p99 = l.Quantile(0.99);
    std::printf(
        "[ hostile ] %s: victim %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d "
        "reconnects%s\n",
        row.name, l.ms.size(), l.Quantile(0.5), p99, l.Quantile(1.0), l.failed,
        freshMs ? (", fresh client at the limit served in " +
                   std::to_string(static_cast<int>(*freshMs)) + " ms")
                      .c_str()
                : "");
    EXPECT_GT(l.ms.size(), 100u);
    EXPECT_LT(p99, kVictimP99Ms);
    ASSERT_TRUE(c->Running());
  }
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
