// The standard process metrics, read from the kernel at each scrape: CPU time, memory, open
// files and their limit, threads, start time.
//
//   AddProcessMetrics(registry);  // process_cpu_seconds_total, process_resident_memory_bytes, ...
#pragma once

#include "platform/metrics/registry.h"

namespace tarvex::platform::metrics {

// AddProcessMetrics()
// Adds process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_threads and process_start_time_seconds, each read
// for the calling process when scraped. A value that cannot be read is exposed as NaN.
void AddProcessMetrics(Registry& registry);

}  // namespace tarvex::platform::metrics
