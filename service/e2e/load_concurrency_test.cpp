// Many kept-alive clients at once against the running binary: creating on a few shared
// country/city keys, reading, listing and retiring for a fixed time. Afterwards the register
// must hold exactly what the answers said: every created rate under PDR-1..PDR-n, each with the
// last day its retirements gave it, and no two ranges of one key overlapping.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

// Starts the server and runs one thread per client against it until a shared deadline. Each client
// keeps a private list of the rates it created and changes an entry only after a checked answer,
// so the expected state needs no lock while requests run. On finishing, a client merges its list
// into the shared tally. Once all threads are joined, the test compares that tally with one full
// listing, then stops the server.
constexpr int kClients = 200;
constexpr auto kLoadDuration = 10s;
// Few keys, so that creations collide and the overlap test is exercised under contention.
constexpr int kKeys = 8;
// Ranges start within ten years from 2100-01-01 (day 47482), so none is retired by today.
constexpr int64_t kFirstDay = 47482;
constexpr int64_t kDaySpan = 3650;

// Gives "KA" for key 0 up to "KH" for key 7. No two keys share a country, so a listing filtered by
// country covers exactly one key.
std::string keyCountry(int k) { return std::string("K") + static_cast<char>('A' + k); }
// Even keys have no city and odd ones do, for example "City 3", so rates both with and without a
// city are exercised.
std::string keyCity(int k) { return k % 2 == 0 ? "" : "City " + std::to_string(k); }

// A rate a client created, as it expects the register to hold it.
struct Created {
  std::string id;
  int key = 0;
  int64_t from = 0;
  // Last day of the range, inclusive; nullopt while the rate is open-ended.
  std::optional<int64_t> to;
};

struct Tally {
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::vector<Created> created;       // guarded by mu
  // Atomic because clients count without taking `mu`.
  std::atomic<int64_t> requests{0}, conflicts{0}, retired{0}, listed{0}, read{0};

  void Fail(std::string what) {
    std::scoped_lock lock(mu);
    // Caps the report: the twentieth entry also brings the closing note, and at 21 entries neither
    // test matches again.
    if (failures.size() < 20) failures.push_back(std::move(what));
    if (failures.size() == 20) failures.push_back("(more failures not shown)");
  }
};

std::optional<boost::json::value> rateOf(const Response& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("rate")) return std::nullopt;
  return v.as_object().at("rate");
}

// Empty for an open-ended rate, which equals what `Text` returns when "valid_to" is missing or not
// a string.
std::string endText(const std::optional<int64_t>& to) {
  return to ? Day(*to).RFC3339() : std::string();
}

void runClient(uint16_t port, int index, Clock::time_point until, Tally& tally) {
  // A fixed seed per client, such as 23758 for index 3, repeats its sequence of draws from run to
  // run; how the clients interleave still varies.
  std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919 + 1);
  // Yields 0 to n - 1. `n` must be positive, hence the checks for an empty `mine` below.
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  std::vector<Created> mine;
  Client c(port);
  auto call = [&](const std::string& request, const char* what) -> std::optional<Response> {
    // Reconnects after an earlier failure closed the connection.
    if (!c.connected() && !c.Open(port)) {
      tally.Fail(std::string(what) + ": " + c.failure());
      return std::nullopt;
    }
    auto r = c.Do(request, kAnswerWithin);
    tally.requests++;
    if (!r) {
      tally.Fail(std::string(what) + ": " + c.failure());
      // Dropping the connection keeps a late answer from being taken for the answer to the next
      // request.
      c.Close();
    }
    return r;
  };

  while (Clock::now() < until) {
    // Out of ten draws, four create, two read, two retire, one lists and one asks for any id.
    // While `mine` is empty, the draws for reading and retiring fall through to listing.
    const int64_t op = pick(10);
    if (op < 4) {  // create
      Created want;
      want.key = static_cast<int>(pick(kKeys));
      want.from = kFirstDay + pick(kDaySpan);
      // One rate in twenty stays open-ended; the others end 0 to 59 days after their start, so a
      // range can be a single day.
      if (pick(20) != 0) want.to = want.from + pick(60);
      auto r = call(Request("POST", kRatesPath, false, "application/json",
                            RateJSON(keyCountry(want.key), keyCity(want.key), want.from, want.to)),
                    "create");
      if (!r) continue;
      // A refusal is an expected outcome here, since clients compete for the same days, and leaves
      // nothing to track.
      if (r->status == 409) {
        tally.conflicts++;
        continue;
      }
      auto rate = r->status == 201 ? rateOf(*r) : std::nullopt;
      if (!rate || Text(*rate, "country") != keyCountry(want.key) ||
          Text(*rate, "valid_from") != Day(want.from).RFC3339() ||
          Text(*rate, "valid_to") != endText(want.to)) {
        tally.Fail("create answered " + r->raw);
        continue;
      }
      want.id = Text(*rate, "rate_id");
      mine.push_back(want);
    } else if (op < 6 && !mine.empty()) {  // read one of ours back
      const Created& want = mine[static_cast<std::size_t>(pick(static_cast<int64_t>(mine.size())))];
      auto r = call(Request("GET", std::string(kRatesPath) + want.id, false), "get");
      if (!r) continue;
      auto rate = r->status == 200 ? rateOf(*r) : std::nullopt;
      if (!rate || Text(*rate, "rate_id") != want.id || Text(*rate, "valid_to") != endText(want.to))
        tally.Fail("get " + want.id + " answered " + r->raw);
      tally.read++;
    } else if (op < 8 && !mine.empty()) {  // retire one of ours, never beyond its current end
      // A reference, so that the new end set below is what later reads, retirements and the final
      // comparison expect.
      Created& want = mine[static_cast<std::size_t>(pick(static_cast<int64_t>(mine.size())))];
      const int64_t end = want.to.value_or(want.from + 365);
      // Both ends are possible: from 47500 to 47510, `pick(11)` adds 0 to 10. An open-ended rate
      // is treated as ending 365 days after its start.
      const int64_t day = want.from + pick(end - want.from + 1);
      auto r = call(Request("POST", std::string(kRatesPath) + want.id + "/retire", false,
                            "application/json", "{\"valid_to\":\"" + Day(day).DateOnly() + "\"}"),
                    "retire");
      if (!r) continue;
      auto rate = r->status == 200 ? rateOf(*r) : std::nullopt;
      if (!rate || Text(*rate, "valid_to") != Day(day).RFC3339()) {
        tally.Fail("retire " + want.id + " answered " + r->raw);
        continue;
      }
      want.to = day;
      tally.retired++;
    } else if (op < 9) {  // list one key's country
      const int k = static_cast<int>(pick(kKeys));
      auto r = call(Request("GET", std::string(kRatesPath) + "?country=" + keyCountry(k), false),
                    "list");
      if (!r) continue;
      auto rates = r->status == 200 ? ListedRates(r->body) : std::nullopt;
      if (!rates) {
        tally.Fail("list answered " + r->raw.substr(0, 500));
        continue;
      }
      // Only the country can be checked, as other clients create and retire rates meanwhile.
      for (const auto& rate : *rates)
        if (Text(rate, "country") != keyCountry(k))
          tally.Fail("list of " + keyCountry(k) + " holds " + Text(rate, "rate_id"));
      tally.listed++;
    } else {  // any id, known or not
      const std::string id = "PDR-" + std::to_string(1 + pick(5000));
      auto r = call(Request("GET", std::string(kRatesPath) + id, false), "get any");
      if (r && r->status != 200 && r->status != 404)
        tally.Fail("get " + id + " answered " + r->raw);
    }
  }
  // Taken once per client, after its last request, so merging never delays the load.
  std::scoped_lock lock(tally.mu);
  tally.created.insert(tally.created.end(), mine.begin(), mine.end());
}

TEST(LoadTest, KeptAliveClientsCreateReadListAndRetire) {
  // Must precede the start of the server, which inherits the limit and needs a descriptor for
  // every client too.
  ASSERT_TRUE(RaiseOpenFiles(kClients + 256));
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");

  Tally tally;
  const auto started = Clock::now();
  const auto until = started + kLoadDuration;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(runClient, port, i, until, std::ref(tally));
  // After the joins nothing else touches the tally, so it is read below without the lock.
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  for (const auto& f : tally.failures) ADD_FAILURE() << f;
  std::printf(
      "[ load ] %d clients, %.1f s: %lld requests (%.0f/s), %zu created, %lld refused as "
      "overlapping, %lld retired, %lld read, %lld listed\n",
      kClients, seconds, static_cast<long long>(tally.requests.load()),
      static_cast<double>(tally.requests.load()) / seconds, tally.created.size(),
      static_cast<long long>(tally.conflicts.load()), static_cast<long long>(tally.retired.load()),
      static_cast<long long>(tally.read.load()), static_cast<long long>(tally.listed.load()));
  EXPECT_GT(tally.created.size(), 0u);
  EXPECT_GT(tally.conflicts.load(), 0) << "the keys never collided: the overlap test was not run";

  auto stored = AllRates(port);
  ASSERT_TRUE(stored);
  // Ids: exactly PDR-1..PDR-n, n the number of creations answered 201.
  std::set<std::string> ids;
  for (const auto& rate : *stored) ids.insert(Text(rate, "rate_id"));
  EXPECT_EQ(stored->size(), ids.size()) << "an id is listed twice";
  std::set<std::string> expected;
  // Also shows that refused creations use up no number: with three created, a stored PDR-4 would
  // fail the comparison.
  for (std::size_t i = 1; i <= tally.created.size(); ++i)
    expected.insert("PDR-" + std::to_string(i));
  EXPECT_EQ(expected, ids);

  // Every 201's rate is there, with the last day its owner's retirements gave it.
  std::map<std::string, const boost::json::value*> byID;
  // The pointers refer into `stored`, which must stay unchanged while the map is in use.
  for (const auto& rate : *stored) byID[Text(rate, "rate_id")] = &rate;
  for (const Created& want : tally.created) {
    auto it = byID.find(want.id);
    if (it == byID.end()) {
      ADD_FAILURE() << want.id << " was created but is not stored";
      continue;
    }
    const boost::json::value& got = *it->second;
    EXPECT_EQ(keyCountry(want.key), Text(got, "country")) << want.id;
    EXPECT_EQ(keyCity(want.key), Text(got, "city")) << want.id;
    EXPECT_EQ(Day(want.from).RFC3339(), Text(got, "valid_from")) << want.id;
    EXPECT_EQ(endText(want.to), Text(got, "valid_to")) << want.id;
  }

  ExpectNoOverlapPerKey(*stored);

  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
