/*
 * Parses the kernel's "Name: number" text into a map of byte counts and computes the Windows
 * memory figures from it. MemoryStatusFromMeminfo does the arithmetic from its arguments alone,
 * and GlobalMemoryStatusEx feeds it from /proc. The differences are bounded so that no unsigned
 * value wraps.
 */
#include "winapi/memstatus.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/format.h"
#include "winapi/errors.h"

namespace winapi {
namespace {

// The user address space of x86-64 with 4-level page tables, less the guard page.
constexpr uint64_t kUserAddressSpace = (uint64_t(1) << 47) - 4096;

// "Name:   123 kB" lines, in bytes.
std::map<std::string, uint64_t, std::less<>> ParseKB(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    size_t d = rest.find_first_not_of(' ');
    if (d == std::string_view::npos) continue;
    rest = rest.substr(d);
    uint64_t v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (r.ec != std::errc()) continue;
    // A number without the unit stays as it is: "MemTotal: 16 kB" gives 16384, "HugePages_Total:
    // 2" gives 2.
    if (std::string_view(r.ptr, rest.data() + rest.size()).starts_with(" kB")) v *= 1024;
    // When a name occurs twice, emplace keeps the first value.
    out.emplace(std::string(line.substr(0, colon)), v);
  }
  return out;
}

}  // namespace

base::Result<MemoryStatusEx> MemoryStatusFromMeminfo(std::string_view meminfo, uint64_t vm_size) {
  auto m = ParseKB(meminfo);
  // This check must precede the m[...] lookups, which would insert a missing name as 0.
  for (const char* need : {"MemTotal", "MemAvailable", "CommitLimit", "Committed_AS"}) {
    if (m.find(need) == m.end()) {
      return base::Unexpected(base::Errorf("GlobalMemoryStatusEx: no %s in meminfo: %w", need,
                                           MakeErrno(ERROR_INVALID_DATA)));
    }
  }
  MemoryStatusEx s;
  s.ullTotalPhys = m["MemTotal"];
  // Bounded by the total so that the subtraction below cannot wrap. With 1000 in total and 250
  // available, the load is 750 * 100 / 1000 = 75, rounded down.
  s.ullAvailPhys = std::min(m["MemAvailable"], s.ullTotalPhys);
  if (s.ullTotalPhys > 0) {
    s.dwMemoryLoad = uint32_t((s.ullTotalPhys - s.ullAvailPhys) * 100 / s.ullTotalPhys);
  }
  s.ullTotalPageFile = m["CommitLimit"];
  const uint64_t committed = m["Committed_AS"];
  s.ullAvailPageFile = committed < s.ullTotalPageFile ? s.ullTotalPageFile - committed : 0;
  s.ullTotalVirtual = kUserAddressSpace;
  s.ullAvailVirtual = vm_size < kUserAddressSpace ? kUserAddressSpace - vm_size : 0;
  return s;
}

base::Result<MemoryStatusEx> GlobalMemoryStatusEx() {
  std::ifstream in("/proc/meminfo");
  if (!in) return base::Unexpected(MakeLinuxErrno(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::ifstream st("/proc/self/status");
  std::stringstream sst;
  sst << st.rdbuf();
  auto status = ParseKB(sst.str());
  auto vm = status.find("VmSize");
  return MemoryStatusFromMeminfo(ss.str(), vm == status.end() ? 0 : vm->second);
}

}  // namespace winapi
