/*
 * Lists the files mapped into a process and copies bytes out of its memory, both through procfs.
 * Taking a snapshot reads the maps text once and folds its lines into one entry per path. The
 * First and Next calls then walk that stored list with a cursor and do not look at the process
 * again. Memory reads stand apart: they take a pid and an address and need no snapshot.
 */
#include "winapi/toolhelp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "winapi/errors.h"

namespace winapi {
namespace {

std::string ProcPath(pid_t pid, std::string_view leaf) {
  if (pid == 0) return base::Sprintf("/proc/self/%s", leaf);
  return base::Sprintf("/proc/%d/%s", pid, leaf);
}

}  // namespace

// Lines with the same path merge into one extent, gaps included: 1000-2000 and 5000-6000 (hex)
// give base 0x1000 and size 0x5000.
std::vector<ModuleEntry32> ParseModuleMaps(std::string_view maps) {
  struct Extent {
    uint64_t lo = UINT64_MAX, hi = 0;
    size_t order = 0;
  };
  std::map<std::string, Extent> images;
  size_t order = 0;
  while (!maps.empty()) {
    size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps = nl == std::string_view::npos ? std::string_view() : maps.substr(nl + 1);
    // "lo-hi perms offset dev inode   path"
    uint64_t lo = 0, hi = 0;
    auto r = std::from_chars(line.data(), line.data() + line.size(), lo, 16);
    // The end test comes before *r.ptr, so a line that stops after its first number is skipped
    // without reading past it.
    if (r.ec != std::errc() || r.ptr == line.data() + line.size() || *r.ptr != '-') continue;
    auto r2 = std::from_chars(r.ptr + 1, line.data() + line.size(), hi, 16);
    if (r2.ec != std::errc() || hi < lo) continue;
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;  // anonymous, [heap], [stack], [vdso], ...
    std::string path(line.substr(slash));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix once a mapped file is unlinked; cutting it leaves the path the
    // file was mapped from.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    Extent& e = images[path];
    if (e.lo == UINT64_MAX) e.order = order++;
    e.lo = std::min(e.lo, lo);
    e.hi = std::max(e.hi, hi);
  }
  // The pointers refer to keys of images, which must stay unchanged until the paths are copied
  // below.
  std::vector<std::pair<const std::string*, Extent>> list;
  for (auto& [path, e] : images) list.emplace_back(&path, e);
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.second.lo < b.second.lo; });
  std::vector<ModuleEntry32> out;
  for (auto& [path, e] : list) {
    ModuleEntry32 m;
    m.exe_path = *path;
    m.module = path->substr(path->rfind('/') + 1);
    m.base_addr = uintptr_t(e.lo);
    m.base_size = uint32_t(std::min<uint64_t>(e.hi - e.lo, UINT32_MAX));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<ToolhelpSnapshot> CreateToolhelp32Snapshot(uint32_t flags, pid_t pid) {
  if (flags != TH32CS_SNAPMODULE) return base::Unexpected(MakeErrno(ERROR_NOT_SUPPORTED));
  std::ifstream in(ProcPath(pid, "maps"));
  if (!in) return base::Unexpected(MakeLinuxErrno(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  ToolhelpSnapshot snap;
  // The temporary string lives until the call returns, and the entries hold their own copies of
  // the paths.
  snap.modules_ = ParseModuleMaps(ss.str());
  return snap;
}

base::Result<ModuleEntry32> ToolhelpSnapshot::Module32First() {
  next_ = 0;
  return Module32Next();
}

base::Result<ModuleEntry32> ToolhelpSnapshot::Module32Next() {
  if (next_ >= modules_.size()) return base::Unexpected(MakeErrno(ERROR_NO_MORE_FILES));
  return modules_[next_++];
}

base::Error Toolhelp32ReadProcessMemory(pid_t pid, uintptr_t addr, std::span<uint8_t> buf) {
  int fd = open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeLinuxErrno(errno);
  size_t done = 0;
  base::Error err;
  while (done < buf.size()) {
    ssize_t n = pread(fd, buf.data() + done, buf.size() - done, off_t(addr + done));
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes fails too, or the loop would never advance. Bytes copied before the
    // failure stay in buf.
    if (n <= 0) {
      err = MakeErrno(ERROR_PARTIAL_COPY);
      break;
    }
    done += size_t(n);
  }
  close(fd);
  return err;
}

}  // namespace winapi
