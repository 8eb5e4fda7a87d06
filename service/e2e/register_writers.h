// Writers that create rates on tarvex processes over one PostgreSQL register, and what the
// register holds afterwards: the fixture of the tests that judge every answer against the
// database (writers on several processes, an outage, a failover). Each request's regulation
// text is its own marker, so a stored rate names the request that made it.
//
//   WriterTally tally;
//   WriteRates(port, 0, goOn, tally, [&](const WriterAnswer* last) { return WriterProposal{…}; });
//   const auto stored = StoredIDsByMarker(conninfo);  // marker -> "PDR-n"
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "testing/pg/cluster.h"

namespace tarvex::e2e {

// One answer to a create, with the marker its body carried.
struct WriterAnswer {
  std::string marker;
  int process = 0;
  int status = 0;
  bool repeat = false;  // the request repeated a range already answered 201
  std::string body;
  Clock::time_point at;
};

// The proposed rate of one request: its body and whether it repeats an acknowledged range.
struct WriterProposal {
  std::string body;
  std::string marker;
  bool repeat = false;
};

// What all writers were answered, and what went wrong on the way (the first 20).
struct WriterTally {
  std::mutex mu;
  std::vector<WriterAnswer> answers;  // guarded by mu
  std::vector<std::string> failures;  // guarded by mu

  void Fail(std::string what) {
    std::scoped_lock lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
  void Add(std::vector<WriterAnswer> mine) {
    std::scoped_lock lock(mu);
    answers.insert(answers.end(), mine.begin(), mine.end());
  }
};

// WriteRates()
// Creates on a kept-alive connection to `port` while `goOn()`, each body from `next`, which
// sees the writer's previous answer (nullptr at first); the answers go to `tally` at the end.
template <class GoOn, class Next>
void WriteRates(uint16_t port, int process, GoOn goOn, WriterTally& tally, Next next) {
  std::vector<WriterAnswer> mine;
  Client c(port);
  while (goOn()) {
    if (!c.connected() && !c.Open(port)) {
      tally.Fail("connect: " + c.failure());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    WriterProposal p = next(mine.empty() ? nullptr : &mine.back());
    auto r = c.Do(Request("POST", kRatesPath, false, "application/json", p.body), kAnswerWithin);
    if (!r) {
      tally.Fail("create " + p.marker + ": " + c.failure());
      c.Close();
      continue;
    }
    mine.push_back({p.marker, process, r->status, p.repeat, r->body, Clock::now()});
    // A database that is away is answered at once (500, or 503 while unavailable): no need
    // to spin.
    if (r->status == 500 || r->status == 503)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tally.Add(std::move(mine));
}

// CreatedRate()
// The "rate" of a 201's body, or nullopt when the body holds none.
inline std::optional<boost::json::value> CreatedRate(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("rate")) return std::nullopt;
  return v.as_object().at("rate");
}

// StoredIDsByMarker()
// The rates stored in the database of `conninfo`, by their regulation text: their ids.
inline std::map<std::string, std::string> StoredIDsByMarker(const std::string& conninfo) {
  const std::string all = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT string_agg(convert_from(source_regulation, 'UTF8') || '=PDR-' || seq, ',') "
      "FROM per_diem_rates");
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  while (from < all.size()) {
    std::size_t comma = all.find(',', from);
    if (comma == std::string::npos) comma = all.size();
    const std::string pair = all.substr(from, comma - from);
    const std::size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    from = comma + 1;
  }
  return out;
}

}  // namespace tarvex::e2e
