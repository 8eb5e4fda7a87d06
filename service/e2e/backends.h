// The two working backends, for process-level tests that run one table of cases on each: the
// in-memory one, and PostgreSQL on a throwaway cluster of this test binary (started on first
// use, stopped when the binary exits).
//
//   INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, kBackends, BackendName);
//   Tarvex t({"-listen", address, ...FreshRegister(GetParam())});
//
// Tests that need the cluster carry "PostgreSQL" in their full name, so that the build runs
// them in one process, with one cluster, apart from the others.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/pg/cluster.h"

namespace tarvex::e2e {

enum class Backend { Memory, PostgreSQL };

inline const auto kBackends = ::testing::Values(Backend::Memory, Backend::PostgreSQL);

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "PostgreSQL";
}
inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::Memory ? "memory" : "PostgreSQL");
}

// The test cluster. Call it first on the test's main thread: the cluster's server ends with
// the thread that started it.
inline platform::pg::TestCluster& Cluster() { return platform::pg::TestCluster::Shared(); }

// The store options of an empty register: none for the in-memory backend (the default); for
// PostgreSQL a new database of the test cluster, whose connection string is in `conninfo` when
// given.
inline std::vector<std::string> FreshRegister(Backend b, std::string* conninfo = nullptr) {
  if (b == Backend::Memory) return {};
  std::string c = Cluster().NewDatabase();
  if (conninfo != nullptr) *conninfo = c;
  return {"-store", "postgres", "-postgres", c};
}

}  // namespace tarvex::e2e
