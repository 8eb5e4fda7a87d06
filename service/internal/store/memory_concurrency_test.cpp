#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/rate_testing.h"
#include "platform/context.h"
#include "platform/datetime.h"
#include "store/memory.h"

namespace tarvex::store {
namespace {

using model::NewRateInput;
using model::Rate;
using platform::DateTime;

NewRateInput input(std::string country, std::optional<std::string> city, DateTime from,
                   DateTime to) {
  return model::samples::ProposedRate(std::move(country), std::move(city), from, to);
}

// Many threads at once, each year by year:
// - all propose a rate of one shared key ("DE", no city) inside that year, every proposal
//   overlapping every other, so exactly one may win per year;
// - each creates a rate of its own key, first half of the year, which only a retire by another
//   thread can block (by lengthening the previous year's rate into this one);
// - each retires a rate of another thread's key to a shorter, a longer or an overlapping day.
TEST(MemoryConcurrencyTest, CreatesAndRetiresKeepTheRegisterSound) {
  constexpr int threads = 8;
  constexpr int years = 150;
  constexpr int firstYear = 2000;

  auto mem = NewMemory();
  const platform::Context ctx;
  // Before every range, so no rate counts as retired and retiring fails only by overlap.
  const DateTime now = DateTime::FromCivil(1990, 1, 1);

  struct Owned {
    std::string id;
    int owner;
    int year;
  };
  std::mutex publishedMu;
  std::vector<Owned> published;  // guarded by publishedMu

  std::vector<std::atomic<int>> racingWins(years);
  std::vector<std::vector<std::string>> created(threads);
  std::vector<std::vector<std::string>> unexpected(threads);
  std::latch start(threads);

  auto worker = [&](int t) {
    std::minstd_rand rng(static_cast<unsigned>(t) + 1);
    auto note = [&](std::string what) { unexpected[t].push_back(std::move(what)); };
    start.arrive_and_wait();
    for (int y = 0; y < years; ++y) {
      const int year = firstYear + y;

      auto racing = mem->CreateSync(ctx,
                                    input("DE", std::nullopt, DateTime::FromCivil(year, 1, 1 + t),
                                          DateTime::FromCivil(year, 12, 20 + t)),
                                    "alice", now);
      if (racing) {
        racingWins[y].fetch_add(1);
        created[t].push_back((*racing)->RateID);
      } else if (!Is(racing.error(), ErrOverlap)) {
        note("racing create: " + racing.error().text());
      }

      auto own =
          mem->CreateSync(ctx,
                          input("FR", "City " + std::to_string(t), DateTime::FromCivil(year, 1, 1),
                                DateTime::FromCivil(year, 6, 30)),
                          "alice", now);
      if (own) {
        created[t].push_back((*own)->RateID);
        std::scoped_lock lock(publishedMu);
        published.push_back({(*own)->RateID, t, year});
      } else if (!Is(own.error(), ErrOverlap)) {
        note("own create: " + own.error().text());
      }

      Owned target{};
      {
        std::scoped_lock lock(publishedMu);
        if (published.empty()) continue;
        std::size_t i = rng() % published.size();
        for (std::size_t n = 0; n < published.size() && published[i].owner == t; ++n) {
          i = (i + 1) % published.size();
        }
        target = published[i];
      }
      const DateTime days[] = {DateTime::FromCivil(target.year, 3, 31),
                               DateTime::FromCivil(target.year, 12, 31),
                               DateTime::FromCivil(target.year + 1, 1, 15)};
      const DateTime to = days[rng() % 3];
      auto retired = mem->RetireSync(ctx, target.id, to, "bob", now);
      if (retired) {
        const Rate& got = **retired;
        if (got.RateID != target.id || !got.ValidTo || !(*got.ValidTo == to)) {
          note("retire of " + target.id + " returned another record");
        }
      } else if (!Is(retired.error(), ErrOverlap)) {
        note("retire of " + target.id + ": " + retired.error().text());
      }
    }
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  for (auto& th : pool) th.join();

  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(unexpected[t], std::vector<std::string>{});
  }
  for (int y = 0; y < years; ++y) {
    SCOPED_TRACE("year " + std::to_string(firstYear + y));
    EXPECT_EQ(racingWins[y].load(), 1);
  }

  auto list = mem->ListSync(ctx, {});
  ASSERT_TRUE(list.has_value());

  // The ids handed out are exactly PDR-1 to PDR-n, each once, and they are what is stored.
  std::set<std::string> handedOut;
  std::size_t n = 0;
  for (const auto& ids : created) {
    n += ids.size();
    handedOut.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(handedOut.size(), n);
  std::set<std::string> want;
  for (std::size_t i = 1; i <= n; ++i) want.insert("PDR-" + std::to_string(i));
  EXPECT_EQ(handedOut, want);
  std::set<std::string> stored;
  for (const RateRecord& r : *list) stored.insert(r->RateID);
  EXPECT_EQ(stored, want);
  EXPECT_EQ(list->size(), n);
  EXPECT_GT(n, static_cast<std::size_t>(years));  // the own keys did get rates

  // No two rates of one key meet.
  std::map<std::pair<std::string, std::string>, std::vector<const Rate*>> byKey;
  for (const RateRecord& r : *list) byKey[{r->Country, r->City.value_or("")}].push_back(r.get());
  for (auto& [key, rates] : byKey) {
    SCOPED_TRACE(key.first + "/" + key.second);
    std::sort(rates.begin(), rates.end(),
              [](const Rate* a, const Rate* b) { return a->ValidFrom.Before(b->ValidFrom); });
    for (std::size_t i = 1; i < rates.size(); ++i) {
      ASSERT_TRUE(rates[i - 1]->ValidTo.has_value());
      EXPECT_TRUE(rates[i]->ValidFrom.After(*rates[i - 1]->ValidTo))
          << rates[i - 1]->RateID << " meets " << rates[i]->RateID;
    }
  }
}

}  // namespace
}  // namespace tarvex::store
