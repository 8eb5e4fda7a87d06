// SIGTERM while many kept-alive clients are busy: every request the server has begun is
// answered in full (with "Connection: close"), no response is cut off or framed wrongly, idle
// connections are closed, new ones refused, and the process exits 0 well within the grace.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

constexpr int kClients = 50;
constexpr auto kLoadBeforeSignal = 1s;
// Requests here take milliseconds: a shutdown that used its 5 s grace was held up.
constexpr auto kPromptExit = 4s;

struct Outcome {
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::atomic<int> beforeSignal{0}, closing{0}, idleClosed{0}, refused{0};

  void Fail(std::string what) {
    std::scoped_lock lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
};

// A whole response is well-formed: its body is complete JSON, or the router's plain text.
bool wellFormed(const Response& r) {
  if (r.body.empty() || r.body.back() != '\n') return false;
  if (r.Field("Content-Type") != std::optional<std::string>("application/json")) return true;
  boost::system::error_code ec;
  boost::json::parse(r.body, ec);
  return !ec;
}

void runClient(uint16_t port, int index, const std::atomic<bool>& signalled, Outcome& out) {
  const std::string country = std::string("S") + static_cast<char>('A' + index % 26);
  const std::string city = "C" + std::to_string(index);
  int64_t day = 19723 + 1000 * index;  // each client's creations follow each other: no overlap
  Client c(port);
  for (int n = 0;; ++n) {
    if (!c.connected()) {
      if (c.Open(port)) continue;
      if (signalled) {
        out.refused++;  // the listener is gone
        return;
      }
      out.Fail("connect: " + c.failure());
      return;
    }
    std::string request;
    switch (n % 3) {
      case 0:
        request = Request("POST", kRatesPath, false, "application/json",
                          RateJSON(country, city, day, day));
        ++day;
        break;
      case 1:
        request = Request("GET", std::string(kRatesPath) + "?country=" + country, false);
        break;
      default:
        request = Request("GET", std::string(kRatesPath) + "PDR-1", false);
    }
    const bool wasSignalled = signalled;
    auto r = c.Do(request, kAnswerWithin);
    if (!r) {
      if (!signalled) {
        out.Fail("before the signal: " + c.failure());
        return;
      }
      if (!c.pending().empty()) {
        out.Fail("response cut off: " + c.pending().substr(0, 300));
      } else if (c.peerClosed()) {
        out.idleClosed++;  // closed while idle, before this request was read
      } else {
        out.Fail("no answer after the signal: " + c.failure());
      }
      return;
    }
    if (r->status != 200 && r->status != 201 && r->status != 404) {
      out.Fail("answered " + r->raw.substr(0, 300));
      return;
    }
    if (!wellFormed(*r)) {
      out.Fail("malformed body: " + r->raw.substr(0, 300));
      return;
    }
    if (r->Field("Connection") == std::optional<std::string>("close")) {
      if (!signalled) out.Fail("closed before the signal: " + r->raw.substr(0, 300));
      if (!c.WaitClosed(kAnswerWithin)) out.Fail("kept open after Connection: close");
      if (!c.pending().empty()) out.Fail("bytes after a closing response: " + c.pending());
      out.closing++;
      return;
    }
    if (!wasSignalled) out.beforeSignal++;
  }
}

TEST(ShutdownUnderLoadTest, RequestsInFlightCompleteAndTheProcessExitsZero) {
  ASSERT_TRUE(RaiseOpenFiles(kClients + 256));
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");

  Outcome out;
  std::atomic<bool> signalled{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(runClient, port, i, std::cref(signalled), std::ref(out));
  std::this_thread::sleep_for(kLoadBeforeSignal);

  signalled = true;
  const auto at = Clock::now();
  t->Signal(SIGTERM);
  const auto code = t->ExitCode();
  const auto exited = Clock::now() - at;
  for (auto& c : clients) c.join();

  for (const auto& f : out.failures) ADD_FAILURE() << f;
  EXPECT_EQ(std::optional(0), code) << t->Stderr();
  EXPECT_LT(exited, kPromptExit);
  EXPECT_GT(out.beforeSignal.load(), 0);
  std::printf(
      "[ shutdown ] %d clients: %d answers before SIGTERM; after it %d answered with "
      "Connection: close, %d closed while idle, %d refused; exit after %.0f ms\n",
      kClients, out.beforeSignal.load(), out.closing.load(), out.idleClosed.load(),
      out.refused.load(), std::chrono::duration<double, std::milli>(exited).count());
}

}  // namespace
}  // namespace tarvex::e2e
