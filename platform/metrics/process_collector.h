// Collectors for the metrics that describe the process itself, read from
// /proc/self and the allocator at every gather.
#pragma once

#include <memory>

#include "platform/metrics/collector.h"

namespace platform::metrics {

// The standard process metrics, all without labels:
//   process_cpu_seconds_total      counter  user and system CPU time
//   process_open_fds               gauge    open file descriptors
//   process_max_fds                gauge    the soft limit on open descriptors
//   process_virtual_memory_bytes   gauge    virtual memory size
//   process_resident_memory_bytes  gauge    resident set size
//   process_start_time_seconds     gauge    start time, seconds since the epoch
// A figure that cannot be read is left out of the gather. Both collectors keep
// no state between gathers, so concurrent gathers are safe.
std::shared_ptr<Collector> NewProcessCollector();

// Run-time metrics of this process, all gauges without labels:
//   process_threads                   OS threads of the process
//   runtime_malloc_arena_bytes        heap obtained from the system with brk/sbrk
//   runtime_malloc_mmap_bytes         memory the allocator holds in separate maps
//   runtime_malloc_in_use_bytes       bytes allocated and not yet freed
//   runtime_malloc_free_bytes         bytes held by the allocator but free
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace platform::metrics
