#pragma once
// Shared by the benchmarks: the process's peak memory, printed as one line that bench scripts
// read ("peak_working_set=N peak_pagefile=N"; Wine reports a constant page-file peak, so the
// scripts use the working set).
#include <windows.h>
#include <psapi.h>

#include <cstdio>

namespace qora::bench {

// Prints the line and returns 0, or returns 1 when the system does not tell.
inline int print_peak_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 1;
  std::printf("peak_working_set=%llu peak_pagefile=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage));
  return 0;
}

}  // namespace qora::bench
