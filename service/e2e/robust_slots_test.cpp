// Connection slots under an open-files limit the test sets for the server (1,024, of which the
// server serves 896 connections at once): callers that the server refuses, or that keep their
// connections open without asking anything, do not lock out a caller that comes later.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/robust_process.h"

namespace tarvex::e2e {
namespace {

constexpr rlim_t kServerOpenFiles = 1024;
constexpr int kBeyondTheLimit = 1100;  // more connections than the server serves at once
// The test's own sockets, and then some.
constexpr rlim_t kTestOpenFiles = 2 * kBeyondTheLimit + 512;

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
      if (!cl->connected() || !cl->Send("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: e2e\r\n\r\n"))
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

}  // namespace
}  // namespace tarvex::e2e
