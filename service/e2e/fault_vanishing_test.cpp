// Clients that vanish in the middle of a request header, of a body, or of a response, either
// closing their side or resetting the connection. The server lets each connection go (no
// socket left waiting for it to close), stores nothing from a request cut short, keeps
// serving others, and counts none of them as a request in progress when it shuts down.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

// Far below the 5 s shutdown grace: a shutdown that waited for a vanished client would take it.
constexpr auto kPromptExit = 3s;
constexpr int kStoredRates = 300;  // makes a listing large enough to fill the socket buffers

TEST(VanishingClientsTest, ServerLetsGoAndKeepsServing) {
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");

  {
    Client setup(port);
    for (int i = 0; i < kStoredRates; ++i) {
      auto r = setup.Do(Request("POST", kRatesPath, false, "application/json",
                                RateJSON("DE", "City " + std::to_string(i), 19723, std::nullopt)),
                        kAnswerWithin);
      ASSERT_TRUE(r && r->status == 201) << setup.failure();
    }
  }
  const std::string body = RateJSON("FR", "", 19723, std::nullopt);
  const std::string createHead =
      "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += Request("GET", kRatesPath, false);

  struct Case {
    const char* name;
    std::string sent;
    bool readSome;  // read part of the answer before vanishing
  };
  const std::vector<Case> cases = {
      {"mid-header", "GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-Cut: ab", false},
      {"mid-body", createHead + body.substr(0, body.size() / 2), false},
      {"mid-response", pipelined, true},
      {"before reading the response", pipelined, false},
  };
  for (const Case& c : cases) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reset ? ", reset" : ", closed"));
      auto conn = std::make_unique<Client>(port);
      ASSERT_TRUE(conn->Send(c.sent));
      if (c.readSome) {
        auto first = conn->Read(false, kAnswerWithin);  // the first of many large answers
        ASSERT_TRUE(first && first->status == 200) << conn->failure();
      }
      std::this_thread::sleep_for(20ms);  // let the server be in the middle of it
      if (reset) {
        conn->Reset();
      } else {
        conn->ShutdownSend();
        conn->Close();
      }
      // Others are served meanwhile, and nothing of the cut create is stored.
      auto rates = AllRates(port);
      ASSERT_TRUE(rates) << "the server no longer answers";
      EXPECT_EQ(static_cast<std::size_t>(kStoredRates), rates->size());
    }
  }

  // Every connection whose client closed has been closed by the server too.
  int waiting = 0;
  for (auto until = Clock::now() + kAnswerWithin; Clock::now() < until;) {
    if ((waiting = CloseWaitCount(port)) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(0, waiting) << "connections the server has not closed after its client did";

  const auto signalled = Clock::now();
  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
  EXPECT_LT(Clock::now() - signalled, kPromptExit) << "shutdown waited for a vanished client";
}

}  // namespace
}  // namespace tarvex::e2e
