#pragma once
// Process memory counters of Psapi for the current process, read from
// /proc/self/status: VmRSS is the working set, VmHWM its peak and the peak
// page-file usage, RssAnon the private (page-file) usage. The module name
// of another process comes from the simulated processes of the window world
// (platform/win32/window_sim.h). Any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/window_world.h"

namespace torvex::platform::psapi {

/// PROCESS_MEMORY_COUNTERS_EX, in bytes.
struct ProcessMemoryCountersEx {
  std::uint32_t cb = 80;
  std::uint32_t page_fault_count = 0;
  std::size_t peak_working_set_size = 0;
  std::size_t working_set_size = 0;
  std::size_t quota_peak_paged_pool_usage = 0;
  std::size_t quota_paged_pool_usage = 0;
  std::size_t quota_peak_non_paged_pool_usage = 0;
  std::size_t quota_non_paged_pool_usage = 0;
  std::size_t pagefile_usage = 0;
  std::size_t peak_pagefile_usage = 0;
  std::size_t private_usage = 0;
};

/// GetProcessMemoryInfo(GetCurrentProcess()) with the extended counters.
std::expected<ProcessMemoryCountersEx, win32::Error> get_process_memory_info();

/// GetModuleBaseNameW for the main module into `capacity` units (at most
/// capacity - 1 kept); the handle needs PROCESS_QUERY_INFORMATION and
/// PROCESS_VM_READ.
std::expected<std::u16string, win32::Error> get_module_base_name(
    const win32::ProcessHandle& process, std::size_t capacity);

}  // namespace torvex::platform::psapi
