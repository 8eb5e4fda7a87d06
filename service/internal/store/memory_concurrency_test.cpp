#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/rate_testing.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/memory.h"
#include "testing/task_testing.h"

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
        created[t].push_back(racing->Rate().RateID);
      } else if (!Is(racing.error(), ErrOverlap)) {
        note("racing create: " + racing.error().text());
      }

      auto own =
          mem->CreateSync(ctx,
                          input("FR", "City " + std::to_string(t), DateTime::FromCivil(year, 1, 1),
                                DateTime::FromCivil(year, 6, 30)),
                          "alice", now);
      if (own) {
        created[t].push_back(own->Rate().RateID);
        std::scoped_lock lock(publishedMu);
        published.push_back({own->Rate().RateID, t, year});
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
        const Rate got = retired->Rate();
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
  for (const RateRecord& r : *list) stored.insert(r.Rate().RateID);
  EXPECT_EQ(stored, want);
  EXPECT_EQ(list->size(), n);
  EXPECT_GT(n, static_cast<std::size_t>(years));  // the own keys did get rates

  // No two rates of one key meet.
  std::map<std::pair<std::string, std::string>, std::vector<Rate>> byKey;
  for (const RateRecord& r : *list) {
    Rate rate = r.Rate();
    byKey[{rate.Country, rate.City.value_or("")}].push_back(std::move(rate));
  }
  for (auto& [key, rates] : byKey) {
    SCOPED_TRACE(key.first + "/" + key.second);
    std::sort(rates.begin(), rates.end(),
              [](const Rate& a, const Rate& b) { return a.ValidFrom.Before(b.ValidFrom); });
    for (std::size_t i = 1; i < rates.size(); ++i) {
      ASSERT_TRUE(rates[i - 1].ValidTo.has_value());
      EXPECT_TRUE(rates[i].ValidFrom.After(*rates[i - 1].ValidTo))
          << rates[i - 1].RateID << " meets " << rates[i].RateID;
    }
  }
}

// Listings and lookups race with creations, retires and attestations. A retirer moves the last
// day of two rates forward day by day, always the first one before the second, and attests the
// second in between; creators add rates of their own keys. Listings read the records without
// the lock; some run through, others (on threads with an io context) yield after every few
// rates. Every listing must be a snapshot of one moment: the ids PDR-1 to PDR-k without a gap,
// in byte order, the second rate's last day never after the first one's, and neither day nor k
// ever going back from one listing to the next.
TEST(MemoryConcurrencyTest, ListingsAreSnapshotsWhileTheStoreChanges) {
  constexpr int creators = 4;
  constexpr int perCreator = 3000;
  constexpr int listers = 3;
  constexpr int retires = 400;

  auto mem = NewMemory();
  const platform::Context ctx;
  const DateTime now = DateTime::FromCivil(1990, 1, 1);
  const DateTime from = DateTime::FromCivil(2000, 1, 1);
  for (const char* city : {"first", "second"}) {
    ASSERT_TRUE(
        mem->CreateSync(ctx, input("AT", city, from, DateTime::FromCivil(2000, 1, 2)), "a", now));
  }

  std::atomic<bool> done = false;
  std::vector<std::vector<std::string>> problems(creators + listers + 1);
  std::latch start(creators + listers + 1);
  std::vector<std::thread> pool;

  for (int t = 0; t < creators; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < perCreator; ++i) {
        auto r = mem->CreateSync(
            ctx, input("DE", std::to_string(t) + "/" + std::to_string(i), from, from), "alice",
            now);
        if (!r) problems[t].push_back("create: " + r.error().text());
      }
    });
  }
  pool.emplace_back([&] {
    start.arrive_and_wait();
    for (int d = 1; d <= retires; ++d) {
      const DateTime to = DateTime::FromCivil(2000 + d, 1, 2);
      for (const char* id : {"PDR-1", "PDR-2"}) {
        auto r = mem->RetireSync(ctx, id, to, "bob", now);
        if (!r) problems[creators].push_back(std::string("retire ") + id + ": " + r.error().text());
      }
      const std::string ref = "sha256:" + std::string(64, "0123456789abcdef"[d % 16]);
      if (platform::Error err = mem->AttachAttestationSync(ctx, "PDR-2", ref); !err.ok())
        problems[creators].push_back("attest: " + err.text());
    }
  });
  for (int l = 0; l < listers; ++l) {
    pool.emplace_back([&, l] {
      auto& mine = problems[creators + 1 + l];
      auto note = [&](std::string what) {
        if (mine.size() < 10) mine.push_back(std::move(what));
      };
      start.arrive_and_wait();
      std::size_t lastCount = 0;
      DateTime lastFirst, lastSecond;
      for (int round = 0; round < 200 && !done.load(); ++round) {
        std::vector<RateRecord> list;
        if (l % 2 == 1) {
          // A listing read a rate at a time, while the store changes between the pieces; the
          // copies of its records outlive it.
          RateListing listing = mem->ListingSync({});
          while (listing.Next(1)) std::this_thread::yield();
          list = listing.Records();
        } else {
          auto all = mem->ListSync(ctx, {});
          if (!all) return note("list failed");
          list = std::move(*all);
        }
        std::vector<std::string> ids;
        for (const RateRecord& r : list) ids.push_back(r.Rate().RateID);
        std::vector<std::string> want;
        for (std::size_t n = 1; n <= ids.size(); ++n) want.push_back("PDR-" + std::to_string(n));
        std::sort(want.begin(), want.end());
        if (ids != want)
          note("listing of " + std::to_string(ids.size()) + " is not PDR-1..n in order");
        if (ids.size() < lastCount) note("a listing lost rates");
        lastCount = ids.size();

        DateTime first, second;
        for (const RateRecord& r : list) {
          const Rate rate = r.Rate();
          if (rate.RateID == "PDR-1") first = *rate.ValidTo;
          if (rate.RateID == "PDR-2") second = *rate.ValidTo;
        }
        if (second.After(first)) note("the second rate was retired before the first");
        if (first.Before(lastFirst) || second.Before(lastSecond)) note("a retire went back");
        lastFirst = first;
        lastSecond = second;

        auto got = mem->GetSync(ctx, "PDR-" + std::to_string(lastCount));
        if (!got || got->Rate().RateID != "PDR-" + std::to_string(lastCount))
          note("get of a listed id");
      }
    });
  }
  for (int t = 0; t < creators + 1; ++t) pool[t].join();
  done = true;
  for (int l = 0; l < listers; ++l) pool[creators + 1 + l].join();

  for (const auto& p : problems) EXPECT_EQ(p, std::vector<std::string>{});
  auto list = mem->ListSync(ctx, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), static_cast<std::size_t>(2 + creators * perCreator));
  const DateTime last = DateTime::FromCivil(2000 + retires, 1, 2);
  for (const char* id : {"PDR-1", "PDR-2"}) EXPECT_EQ(mem->GetSync(ctx, id)->Rate().ValidTo, last);
}

// Counts taken while rates are retired and created: each count is of the store between two
// changes, so neither the rates counted nor the retired ones ever go down from one count to
// the next, and the last count is what the changes left.
TEST(MemoryConcurrencyTest, CensusCountsOneViewWhileRatesAreRetired) {
  const DateTime today = DateTime::FromCivil(2024, 5, 15);
  auto mem = std::make_shared<Memory>([today] { return today; });
  const platform::Context ctx;
  constexpr int kRates = 2000, kRetirers = 3, kCreated = 500;
  for (int i = 0; i < kRates; ++i) {
    ASSERT_TRUE(
        mem->CreateSync(ctx,
                        model::samples::ProposedRate("DE", "City " + std::to_string(i),
                                                     DateTime::FromCivil(2020, 1, 1), std::nullopt),
                        "alice", today));
  }
  std::atomic<int> writersLeft{kRetirers + 1};
  std::vector<std::thread> writers;
  for (int t = 0; t < kRetirers; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < kRates; i += kRetirers)
        (void)mem->RetireSync(ctx, "PDR-" + std::to_string(i + 1), DateTime::FromCivil(2024, 1, 31),
                              "bob", today);
      writersLeft.fetch_sub(1);
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kCreated; ++i)
      (void)mem->CreateSync(
          ctx,
          model::samples::ProposedRate("FR", "City " + std::to_string(i),
                                       DateTime::FromCivil(2020, 1, 1), std::nullopt),
          "alice", today);
    writersLeft.fetch_sub(1);
  });
  RateCensus last;
  int counts = 0, wentDown = 0;
  while (writersLeft.load() > 0 || counts == 0) {
    const RateCensus c = mem->CountSync();
    if (c.Retired < last.Retired || c.Active + c.Retired < last.Active + last.Retired) ++wentDown;
    last = c;
    ++counts;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(0, wentDown) << "of " << counts << " counts";
  const RateCensus c = mem->CountSync();
  EXPECT_EQ(kRates, c.Retired);
  EXPECT_EQ(kCreated, c.Active);
}

}  // namespace
}  // namespace tarvex::store
