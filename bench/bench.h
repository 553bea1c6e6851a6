// A small harness for benchmarks that compare a candidate with a baseline in the same run and
// print the ratio against a target.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// An IPv4 socket address for ip ("a.b.c.d") and port.
inline sockaddr_in Sockaddr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// The CPUs this process may run on, in ascending order.
inline std::vector<int> UsableCPUs() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Prevents the compiler from discarding a computed value.
template <class T>
inline void DoNotOptimize(const T& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

// Runs op(iterations) repeatedly, growing the batch until one batch takes at least
// min_batch_ms, and returns the median nanoseconds per iteration over `rounds` batches.
inline double NsPerOp(const std::function<void(int64_t)>& op, int rounds = 7,
                      double min_batch_ms = 50) {
  using clock = std::chrono::steady_clock;
  int64_t n = 1;
  for (;;) {
    auto t0 = clock::now();
    op(n);
    double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    if (ms >= min_batch_ms || n > (int64_t(1) << 40)) break;
    n = ms < 1 ? n * 10 : int64_t(double(n) * min_batch_ms * 1.2 / ms) + 1;
  }
  std::vector<double> per;
  for (int r = 0; r < rounds; r++) {
    auto t0 = clock::now();
    op(n);
    per.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count() / double(n));
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

// Prints "name: candidate X, baseline Y, ratio R (target OP T): ok|MISSED".
// `lower_is_better` says whether the ratio should stay at or under the target.
inline bool Report(const std::string& name, const std::string& unit, double candidate,
                   double baseline, double ratio, bool at_most, double target) {
  bool ok = at_most ? ratio <= target : ratio >= target;
  std::printf("%s: candidate %.4g %s, baseline %.4g %s, ratio %.3f (target %s %.2f): %s\n",
              name.c_str(), candidate, unit.c_str(), baseline, unit.c_str(), ratio,
              at_most ? "<=" : ">=", target, ok ? "ok" : "MISSED");
  std::fflush(stdout);
  return ok;
}

// Prints "name: candidate X, baseline Y, ratio R (reported)": a line measured with no target.
inline void Reported(const std::string& name, const std::string& unit, double candidate,
                     double baseline, const char* fmt = "%.4g") {
  const std::string f = std::string("%s: candidate ") + fmt + " %s, baseline " + fmt +
                        " %s, ratio %.3f (reported)\n";
  std::printf(f.c_str(), name.c_str(), candidate, unit.c_str(), baseline, unit.c_str(),
              baseline > 0 ? candidate / baseline : 0.0);
  std::fflush(stdout);
}

// The wall-clock seconds one run of f takes.
inline double SecondsOf(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The medians of candidate and baseline measured back to back in each of `rounds` rounds
// (baseline first), so that load from elsewhere on the machine hits both alike, and the median
// of the per-round ratios candidate / baseline.
struct Alternated {
  double candidate, baseline, ratio;
};
inline Alternated AlternateRounds(int rounds, const std::function<double()>& candidate,
                                  const std::function<double()>& baseline) {
  std::vector<double> cs, bs, rs;
  for (int r = 0; r < rounds; r++) {
    double b = baseline();
    double c = candidate();
    cs.push_back(c);
    bs.push_back(b);
    rs.push_back(c / b);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(cs), median(bs), median(rs)};
}

// The least of candidate and of baseline over `rounds` rounds measured back to back, and their
// ratio: for work of a fixed amount whose time load from elsewhere can only lengthen (memory-bound
// or spread over worker threads), where a busy round's median would say more of the machine.
inline Alternated AlternateBest(int rounds, const std::function<double()>& candidate,
                                const std::function<double()>& baseline) {
  double c = 0, b = 0;
  for (int r = 0; r < rounds; r++) {
    const double br = baseline(), cr = candidate();
    if (r == 0 || br < b) b = br;
    if (r == 0 || cr < c) c = cr;
  }
  return {c, b, c / b};
}

}  // namespace bench
