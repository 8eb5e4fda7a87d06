// The process's own waits, bounded whatever its surroundings: a stack limit far below the
// default does not let the deepest body the readers accept crash the process, and a database
// whose table another session has locked does not hold up the exit past the shutdown's grace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/robust_process.h"

namespace tarvex::e2e {
namespace {

// The create body of depth `depth`: the record object and `depth - 1` arrays inside it.
std::string NestedBody(int depth) {
  return "{\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
         std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

std::unique_ptr<Child> StartChild(ChildOptions o, uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = ServerPort();
    ChildOptions with = o;
    with.args.insert(with.args.begin(), {"-listen", LoopbackAddress(port)});
    auto c = std::make_unique<Child>(with);
    if (c->WaitReady(port)) return c;
  }
  return nullptr;
}

// Under a stack limit of 512 KiB, which threads take as their stack unless given one: bodies
// as deep as the JSON reader accepts (10,000) and deeper are answered 400, and the process
// lives on.
TEST(SmallStackTest, TheDeepestBodiesAreAnsweredUnderAHalfMegabyteStackLimit) {
  uint16_t port = 0;
  auto c = StartChild(
      {.args = {}, .openFiles = {}, .stalledStderrBytes = {}, .stackBytes = 512 << 10}, port);
  ASSERT_TRUE(c) << "did not start";
  for (int depth : {10'000, 10'001, 100'000}) {
    SCOPED_TRACE(depth);
    Response r = Exchange(port, PostJSON(std::string(kRatesPath), NestedBody(depth)));
    EXPECT_EQ(400, r.status) << r.raw.substr(0, 200);
    ASSERT_TRUE(c->Running()) << "the process ended: status " << c->WaitStatus().value_or(-1);
  }
  Response after = Exchange(port, Get(kRatesPath));
  EXPECT_EQ(200, after.status);
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
}

// Requests wait for a table that another session holds locked; SIGTERM ends the process with
// status 0 within the five seconds' grace and a small margin, cutting them off.
TEST(PostgreSQLShutdownTest, ALockedTableHoldsUpNoExitBeyondTheGrace) {
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  ChildOptions o{.args = store, .openFiles = {}, .stalledStderrBytes = {}, .cpu = 0};
  uint16_t port = 0;
  auto c = StartChild(o, port);
  ASSERT_TRUE(c) << "did not start";
  Response made = Exchange(port, PostJSON(std::string(kRatesPath), RateJSON("DE", "", 19723, {})));
  ASSERT_EQ(201, made.status) << made.raw;

  platform::pg::TestSession locker(conninfo);
  ASSERT_EQ("", locker.Exec("BEGIN"));
  ASSERT_EQ("", locker.Exec("LOCK TABLE per_diem_rates IN ACCESS EXCLUSIVE MODE"));
  constexpr int kWaiting = 12;  // more than the io thread has connections to the database
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waiting.back()->Send(Request("GET", "/admin/per-diem-rates/PDR-1", false)));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(waiting.front()->Silent(0ms)) << "answered despite the lock";

  const auto signalled = Clock::now();
  c->Signal(SIGTERM);
  const std::optional<int> code = c->ExitCode(15s);
  const auto took = Clock::now() - signalled;
  std::printf("[ shutdown ] %d requests waiting on a locked table: exited %.2f s after SIGTERM\n",
              kWaiting, std::chrono::duration<double>(took).count());
  EXPECT_EQ(std::optional(0), code) << c->Stderr();
  EXPECT_LT(took, 6s);
  locker.Exec("ROLLBACK");
}

}  // namespace
}  // namespace tarvex::e2e
