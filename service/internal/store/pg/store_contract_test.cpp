// The store contract's suite over the PostgreSQL store, each test on a fresh database of the
// shared test cluster.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/log.h"
#include "store/contract_testing.h"
#include "store/pg/store.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::contract {
namespace {

struct PostgreSQLBackend {
  PostgreSQLBackend() = default;
  ~PostgreSQLBackend() { store.reset(); }

  void Open(std::function<DateTime()> clock) {
    using namespace std::chrono_literals;
    pg::Options o;
    o.conninfo = pg::FreshDatabase();
    o.log = &log;
    o.clock = std::move(clock);
    o.connectTimeout = 2s;
    o.statementTimeout = 5s;
    store = std::make_unique<pg::Store>(std::move(o));
  }
  void Close() { store.reset(); }
  pg::Store& Ops() { return *store; }
  template <class T>
  T Run(platform::Task<T> task) {
    return runner.Run(std::move(task));
  }

  platform::pg::TaskRunner runner;
  platform::Logger log{[](std::string_view) {}};
  std::unique_ptr<pg::Store> store;
};

INSTANTIATE_TYPED_TEST_SUITE_P(PostgreSQL, RateStoreContract, ::testing::Types<PostgreSQLBackend>);

}  // namespace
}  // namespace tarvex::store::contract
