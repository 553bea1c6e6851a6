// Cost of one suppressed line in the daemon's rate-limited logger (5 s, burst 5, 100 formats),
// against its budget of 200 ns; formatting the line, which every logged line pays, is shown for
// context.
#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "types/logger/logger.h"

int main() {
  using types::logger::Logf;
  int64_t sink_calls = 0;
  Logf sink([&](std::string_view, std::span<const types::logger::Arg>) { sink_calls++; });
  Logf logf = types::logger::RateLimitedFn(sink, 5 * base::Second, 5, 100);
  // Fill the cache with other formats, as a busy daemon would, then block the measured one.
  for (int i = 0; i < 99; i++) logf(base::Sprintf("other format %d: %%v", i), i);
  const base::Error err = base::NewError("connection refused");
  for (int i = 0; i < 10; i++) logf("magicsock: varu %d: dial failed: %v", i, err);

  double suppressed = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) logf("magicsock: varu %d: dial failed: %v", int(i), err);
  });
  double formatted = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      std::string s = base::Sprintf("magicsock: varu %d: dial failed: %v", int(i), err);
      bench::DoNotOptimize(s);
    }
  });
  std::printf("context: formatting the same line with base::Sprintf takes %.1f ns\n", formatted);
  // The named baseline is the budget of one suppressed line.
  bool ok = bench::Report("logger/suppressed-line vs 200ns budget", "ns", suppressed, 200,
                          suppressed / 200, true, 1.0);
  if (sink_calls > 99 + 6 + 100)
    std::printf("unexpected: %lld lines passed\n", (long long)sink_calls);
  return ok ? 0 : 1;
}
