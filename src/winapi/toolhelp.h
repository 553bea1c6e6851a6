// Toolhelp module snapshots and memory reads: the images mapped into a process, from
// /proc/<pid>/maps (one module per mapped file image: the lowest mapping address is the base,
// the extent of its mappings the size), and reads of a process's memory through
// /proc/<pid>/mem, which fail instead of faulting on unmapped addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"

namespace winapi {

enum : uint32_t { TH32CS_SNAPMODULE = 0x00000008 };

// MODULEENTRY32W.
struct ModuleEntry32 {
  std::string module;    // szModule: the file name
  std::string exe_path;  // szExePath: the full path
  uintptr_t base_addr = 0;
  uint32_t base_size = 0;
};

// A snapshot taken by CreateToolhelp32Snapshot.
class ToolhelpSnapshot {
 public:
  // Module32FirstW: the first module; ERROR_NO_MORE_FILES when there is none.
  base::Result<ModuleEntry32> Module32First();
  // Module32NextW: the next module; ERROR_NO_MORE_FILES after the last.
  base::Result<ModuleEntry32> Module32Next();

 private:
  friend base::Result<ToolhelpSnapshot> CreateToolhelp32Snapshot(uint32_t, pid_t);
  std::vector<ModuleEntry32> modules_;
  size_t next_ = 0;
};

// CreateToolhelp32Snapshot with TH32CS_SNAPMODULE (other flags: ERROR_NOT_SUPPORTED); pid 0 is
// the calling process. Modules are listed in address order.
base::Result<ToolhelpSnapshot> CreateToolhelp32Snapshot(uint32_t flags, pid_t pid);

// Toolhelp32ReadProcessMemory: fills buf from address addr of process pid (0: the caller).
// An unreadable range fails with ERROR_PARTIAL_COPY.
base::Error Toolhelp32ReadProcessMemory(pid_t pid, uintptr_t addr, std::span<uint8_t> buf);

// The modules of a maps text (the /proc/<pid>/maps format). Exposed for tests.
std::vector<ModuleEntry32> ParseModuleMaps(std::string_view maps);

}  // namespace winapi
