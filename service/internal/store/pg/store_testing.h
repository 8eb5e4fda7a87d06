// A PostgreSQL store on a fresh database of the shared test cluster, and the helpers its tests
// share: dates from text, proposed rates, and running a store's task to its end.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/context.h"
#include "platform/datetime.h"
#include "platform/pg/testing.h"
#include "store/pg/schema.h"
#include "store/pg/store.h"

namespace tarvex::store::pg {

// Matches a failed `std::expected` or an `Error` whose chain holds `target` (by identity).
MATCHER_P(IsErr, target, "fails with \"" + target.text() + "\"") {
  platform::Error err;
  if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, platform::Error>) {
    err = arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "succeeded";
      return false;
    }
    err = arg.error();
  }
  *result_listener << "error \"" << err.text() << "\"";
  return err && Is(err, target);
}

// A date-only text (00:00 UTC) or an RFC 3339 timestamp.
inline platform::DateTime when(std::string_view text) {
  auto t = text.find('T') == std::string_view::npos ? platform::ParseDateOnly(text)
                                                    : platform::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::DateTime());
}

// A proposed rate of `country` and `city` valid from `from` to `to` ("" for open-ended).
inline model::NewRateInput input(std::string country, std::optional<std::string> city,
                                 std::string_view from, std::string_view to = "") {
  model::NewRateInput in;
  in.Country = std::move(country);
  in.City = std::move(city);
  in.Currency = "EUR";
  in.FullDay = "28.00";
  in.PartialDayMin8h = "14.00";
  in.ArrivalDay = "14.00";
  in.DepartureDay = "14.00";
  in.ValidFrom = when(from);
  if (!to.empty()) in.ValidTo = when(to);
  in.SourceRegulation = "BRKG 6";
  return in;
}

inline model::NewRateInput de(std::string_view from, std::string_view to = "") {
  return input("DE", std::nullopt, from, to);
}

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
      EXPECT_FALSE(err) << err.text();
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
