// A year's table at once on the PostgreSQL backend, without HTTP: a throwaway cluster, and per
// round a fresh database holding one open-ended 2025 rate for each of `rows` keys, into which
// the 2026 table of the same keys is imported with supersession in one transaction. Prints
// each round's time and the median.
//
//   tables_pg [--rows 10000] [--rounds 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/rate.h"
#include "platform/base/datetime.h"
#include "store/pg/store.h"
#include "testing/pg/cluster.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

model::NewRateInput rateOf(int key, int year) {
  model::NewRateInput in;
  in.Country = "DE";
  in.City = "City " + std::to_string(key);
  in.Currency = "EUR";
  in.FullDay = "29.00";
  in.PartialDayMin8h = in.ArrivalDay = in.DepartureDay = "15.00";
  in.ValidFrom = platform::DateTime::FromCivil(year, 1, 1);
  in.SourceRegulation = "ARVVwV " + std::to_string(year);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 10000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  auto& cluster = platform::pg::TestCluster::Shared();
  const platform::Context ctx;
  const platform::DateTime now = platform::DateTime::FromCivil(2025, 12, 1, 12);
  store::TableImport last, next;
  for (int i = 0; i < rows; ++i) {
    last.Rows.push_back(rateOf(i, 2025));
    next.Rows.push_back(rateOf(i, 2026));
  }
  next.SupersedeFrom = platform::DateTime::FromCivil(2026, 1, 1);
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    platform::pg::TaskRunner runner;
    store::pg::Options o;
    o.conninfo = cluster.Conninfo(cluster.NewDatabase());
    o.statementTimeout = std::chrono::seconds(60);
    store::pg::Store db(std::move(o));
    auto filled = runner.Run(db.ImportTable(ctx, last, "alice", now));
    if (!filled || !filled->Refused.empty()) {
      std::fprintf(stderr, "filling failed: %s\n",
                   filled ? "refused" : filled.error().text().c_str());
      return 1;
    }
    const auto start = Clock::now();
    auto out = runner.Run(db.ImportTable(ctx, next, "alice", now));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!out || out->Created.size() != static_cast<std::size_t>(rows) ||
        out->Retired.size() != static_cast<std::size_t>(rows)) {
      std::fprintf(stderr, "import failed: %s\n", out ? "refused" : out.error().text().c_str());
      return 1;
    }
    std::printf("round %d: %d rows, %d retired: %.1f ms\n", round + 1, rows, rows, took);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median: %.1f ms\n", ms[ms.size() / 2]);
  return 0;
}
