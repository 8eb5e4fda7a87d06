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

}  // namespace tarvex::store::pg
