// The store contract's suite over the in-memory store.
#include <functional>
#include <memory>

#include "store/contract_testing.h"
#include "store/memory.h"
#include "testing/task_testing.h"

namespace tarvex::store::contract {
namespace {

// The in-memory store, its operations through `RateStore` as the endpoints call them.
struct MemoryBackend {
  void Open(std::function<DateTime()> clock) { mem = std::make_shared<Memory>(std::move(clock)); }
  void Close() { mem.reset(); }
  RateStore& Ops() { return *mem; }
  // Every operation finishes at once (RunNow aborts otherwise).
  template <class T>
  T Run(platform::Task<T> task) {
    return platform::RunNow(std::move(task));
  }

  std::shared_ptr<Memory> mem;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, RateStoreContract, ::testing::Types<MemoryBackend>);

}  // namespace
}  // namespace tarvex::store::contract
