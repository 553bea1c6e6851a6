// GlobalMemoryStatusEx from /proc/meminfo. The page file of Windows is the commit charge: its
// total is the commit limit (CommitLimit) and what is available is the commit limit less the
// committed bytes (Committed_AS), never below 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace winapi {

// MEMORYSTATUSEX.
struct MemoryStatusEx {
  uint32_t dwMemoryLoad = 0;  // percent of physical memory in use
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;  // the user address space
  uint64_t ullAvailVirtual = 0;
};

base::Result<MemoryStatusEx> GlobalMemoryStatusEx();

// The status from a meminfo text, with the process's virtual size vm_size. Exposed for tests.
base::Result<MemoryStatusEx> MemoryStatusFromMeminfo(std::string_view meminfo, uint64_t vm_size);

}  // namespace winapi
