// A table imported into the in-memory store while other threads create rates and list the
// register: every listing sees the table wholly or not at all, the table's rates hold one
// block of consecutive ids whose records name their own ids (made again when a creation took
// the numbers first), and the ids stay gapless.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/memory.h"
#include "store/store_testing.h"

namespace tarvex::store {
namespace {

using samples::input;
using samples::when;

TEST(MemoryTablesConcurrency, ListingsSeeATableWhollyOrNotAtAllAndIdsStayGapless) {
  constexpr int kRows = 3000;
  auto mem = NewMemory();
  const platform::Context ctx;
  const platform::DateTime now = when("2025-11-02T09:00:00Z");
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(mem->CreateSync(ctx, input("DE", "T" + std::to_string(i), "2020-01-01"), "a", now));
  }
  TableImport t;
  for (int i = 0; i < kRows; ++i)
    t.Rows.push_back(input("DE", "T" + std::to_string(i), "2026-01-01"));
  t.SupersedeFrom = when("2026-01-01");

  std::atomic<bool> done = false;
  std::atomic<int> halfSeen = 0;
  std::vector<std::thread> others;
  for (int w = 0; w < 3; ++w) {
    others.emplace_back([&, w] {
      for (int i = 0; !done && i < 20000; ++i)
        (void)mem->CreateSync(
            ctx, input("AT", "W" + std::to_string(w) + "-" + std::to_string(i), "2026-01-01"), "c",
            now);
    });
  }
  others.emplace_back([&] {
    while (!done) {
      auto all = mem->ListSync(ctx, {.Country = "DE", .ActiveOnly = false});
      // Before the table: kRows open rates; after: kRows retired and kRows new ones.
      std::size_t open = 0;
      for (const RateRecord& r : *all) open += !r.HasValidTo();
      if (!((all->size() == kRows && open == kRows) || (all->size() == 2 * kRows && open == kRows)))
        ++halfSeen;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto out = mem->ImportTableSync(ctx, t, "b", now);
  done = true;
  for (auto& th : others) th.join();

  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->Refused.empty());
  EXPECT_EQ(0, halfSeen.load()) << "a listing saw part of the table";
  ASSERT_EQ(std::size_t{kRows}, out->Created.size());
  const std::string first = out->Created[0]->RateID;
  const int base = std::stoi(first.substr(4));
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "PDR-" + std::to_string(base + i);
    ASSERT_EQ(id, out->Created[i]->RateID);
    auto stored = mem->GetSync(ctx, id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->JSON().starts_with("{\"rate_id\":\"" + id + "\",\"country\":\"DE\""))
        << stored->JSON();
  }
  auto all = mem->ListSync(ctx, {});
  for (std::size_t n = 1; n <= all->size(); ++n)
    ASSERT_TRUE(mem->GetSync(ctx, "PDR-" + std::to_string(n)).has_value()) << "gap at " << n;
}

}  // namespace
}  // namespace tarvex::store
