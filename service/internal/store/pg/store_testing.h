// A PostgreSQL store on a fresh database of the shared test cluster, and the helpers its tests
// share: dates from text, proposed rates, and running a store's task to its end.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/pg/schema.h"
#include "store/pg/store.h"
#include "store/store_testing.h"
#include "testing/pg/cluster.h"

namespace tarvex::store::pg {

using samples::de;
using samples::input;
using samples::IsErr;
using samples::when;

// A database with the newest schema, made once per test binary; fresh databases copy it.
inline const std::string& MigratedTemplate() {
  static const std::string name = [] {
    auto& cluster = platform::pg::TestCluster::Shared();
    std::string db = cluster.NewDatabaseNamed();
    platform::pg::TaskRunner runner;
    auto conn = runner.Run(platform::pg::Connection::Connect(runner.Io(), cluster.Conninfo(db),
                                                             std::chrono::seconds(5)));
    EXPECT_TRUE(conn.has_value());
    if (conn) {
      platform::Error err = runner.Run(Migrate(**conn));
      EXPECT_TRUE(err.ok()) << err.text();
    }
    return db;
  }();
  return name;
}

// A fresh, migrated database; its connection string.
inline std::string FreshDatabase() {
  auto& cluster = platform::pg::TestCluster::Shared();
  return cluster.Conninfo(cluster.NewDatabaseNamed(MigratedTemplate()));
}

// Writes `n` open-ended rates PDR-1 .. PDR-n of n countries by SQL, far faster than creating
// them one by one, and sets the id counter after them; what the server said on failure, else
// empty.
inline std::string InsertOpenRates(const std::string& conninfo, int n) {
  return platform::pg::TestCluster::Exec(
      conninfo,
      "INSERT INTO per_diem_rates (seq, country, currency, full_day, partial_day_min8h,"
      " arrival_day, departure_day, valid_from_s, valid_from_ns, valid_from_off,"
      " source_regulation, created_by, created_at_s, created_at_ns, created_at_off)"
      " SELECT i, convert_to('C' || i, 'UTF8'), 'EUR', '28.00', '14.00', '14.00',"
      " '14.00', 63871286400, 0, 0, 'BRKG', 'sql', 63871286400, 0, 0"
      " FROM generate_series(1, " +
          std::to_string(n) + ") i; UPDATE per_diem_rate_seq SET last = " + std::to_string(n));
}

}  // namespace tarvex::store::pg
