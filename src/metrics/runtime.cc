/*
 * Answers reads of process statistics by name, taking the numbers from /proc, getrusage and the
 * allocator at the moment of the call. ReadRuntimeStats compares each sample's name with the four
 * constants and calls the matching reader. RuntimeDescriptions lists the same names, so a
 * statistic added to one must be added to the other.
 */
#include "metrics/runtime.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace metrics {
namespace {

constexpr std::string_view kHeapObjects = "/memory/classes/heap/objects:bytes";
constexpr std::string_view kTotal = "/memory/classes/total:bytes";
constexpr std::string_view kCPUTotal = "/cpu/classes/total:cpu-seconds";
constexpr std::string_view kThreads = "/sched/threads/total:threads";

// Reads a small /proc file into buf; returns the bytes read (0 on failure).
size_t ReadProc(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  // One read may return less than asked, so the loop goes on until end of file, an error or a full
  // buffer. Longer content is cut at cap, and buf gets no terminating NUL.
  while (n < cap) {
    ssize_t r = ::read(fd, buf + n, cap - n);
    if (r <= 0) break;
    n += size_t(r);
  }
  ::close(fd);
  return n;
}

// Takes the second field of statm, the resident pages, and scales it to bytes: "5000 1200 300"
// with 4096-byte pages gives 1200 * 4096 = 4915200. A failed read leaves no space to find and
// gives 0.
uint64_t ResidentBytes() {
  char buf[256];
  size_t n = ReadProc("/proc/self/statm", buf, sizeof buf);
  std::string_view s(buf, n);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return 0;
  s.remove_prefix(sp + 1);
  uint64_t pages = 0;
  std::from_chars(s.data(), s.data() + s.size(), pages);
  return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

uint64_t ThreadCount() {
  // The 20th field of /proc/self/stat; the command name (field 2) may hold spaces, so count
  // from the last ')'.
  char buf[1024];
  size_t n = ReadProc("/proc/self/stat", buf, sizeof buf);
  std::string_view s(buf, n);
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return 1;
  s.remove_prefix(close + 1);
  for (int field = 3; field < 20; field++) {  // skip fields 3 (state) to 19
    size_t p = s.find_first_not_of(' ');
    if (p == std::string_view::npos) return 1;
    s.remove_prefix(p);
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return 1;
    s.remove_prefix(sp);
  }
  // On an empty rest find_first_not_of returns npos, which remove_prefix must not get; min turns
  // it into the size, v stays 0 and the result is 1.
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return std::max<uint64_t>(v, 1);
}

double CPUSeconds() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

uint64_t HeapObjectBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc served through mmap are counted in hblkhd and not in uordblks, so both are
  // needed.
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

// The type stored must agree with the kind in RuntimeDescriptions: double for CPU time, uint64_t
// for the others.
void ReadRuntimeStats(std::span<RuntimeSample> samples) {
  for (RuntimeSample& s : samples) {
    if (s.Name == kHeapObjects) {
      s.Value = HeapObjectBytes();
    } else if (s.Name == kTotal) {
      s.Value = ResidentBytes();
    } else if (s.Name == kCPUTotal) {
      s.Value = CPUSeconds();
    } else if (s.Name == kThreads) {
      s.Value = ThreadCount();
    } else {
      s.Value = RuntimeUnsupported{};
    }
  }
}

const std::vector<RuntimeDescription>& RuntimeDescriptions() {
  // Built once on first use and never freed, so the returned reference stays valid until the
  // process ends.
  static const auto* d = [] {
    auto* v = new std::vector<RuntimeDescription>{
        {std::string(kCPUTotal), "Processor time used by the process, user and system.",
         RuntimeKind::kFloat64, true},
        {std::string(kHeapObjects),
         "Bytes of heap memory handed out by the allocator and not yet freed.",
         RuntimeKind::kUint64, false},
        {std::string(kTotal), "Bytes of memory resident for the process.", RuntimeKind::kUint64,
         false},
        {std::string(kThreads), "Live threads of the process.", RuntimeKind::kUint64, false},
    };
    std::sort(v->begin(), v->end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    return v;
  }();
  return *d;
}

const std::string& RuntimeVersion() {
  // The compiler text is fixed at build time; the glibc version is asked of the library in use at
  // run time.
  static const std::string* v =
      new std::string(std::string("g++ ") + __VERSION__ + " glibc " + ::gnu_get_libc_version());
  return *v;
}

int64_t RuntimeThreads() { return int64_t(ThreadCount()); }

}  // namespace metrics
