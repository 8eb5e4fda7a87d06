// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc hook.
//
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block of instrumented code.
// libFuzzer has no use for that hook, but it does read 8-bit counter tables registered with
// __sanitizer_cov_8bit_counters_init after each input: so each call bumps the counter picked
// by a hash of the caller's address. Distinct blocks can share a counter; with 2^17 counters
// and a few tens of thousands of blocks, collisions are rare enough not to hide new paths.
//
// This file is built without coverage hooks and without sanitizers: an instrumented hook
// would call itself.
#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned kBits = 17;
constexpr std::size_t kCounters = std::size_t{1} << kBits;
alignas(64) uint8_t counters[kCounters];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

extern "C" __attribute__((no_instrument_function)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads neighbouring blocks over the whole table.
  uint8_t& c = counters[(pc * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - kBits)];
  c = static_cast<uint8_t>(c + 1);
}

namespace {

__attribute__((constructor)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace
