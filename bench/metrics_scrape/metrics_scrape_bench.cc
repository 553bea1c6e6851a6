// A full /debug/metrics scrape (published variables, run-time statistics, client metrics) with
// 400 metrics, against a budget of 1 ms; allocations per scrape are counted through a malloc
// hook.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "lkweb/varz/varz.h"
#include "metrics/metrics.h"
#include "util/clientmetric/clientmetric.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

static std::atomic<uint64_t> g_allocs{0};

extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

struct PathLabel {
  std::string Path;
  LK_RECORD(PathLabel, LK_FIELD(Path));
};

int main() {
  // 400 metrics: 250 client metrics, 100 published integers and floats, a label map of 25
  // series and a labelled map of 25 entries.
  for (int i = 0; i < 250; i++) {
    auto* m = util::clientmetric::NewCounter("magicsock_bench_metric_" + std::to_string(i));
    m->Add(i * 1000);
  }
  for (int i = 0; i < 50; i++) {
    metrics::NewInt("counter_bench_int_" + std::to_string(i))->Add(i);
    metrics::NewFloat("gauge_bench_float_" + std::to_string(i))->Set(i * 0.25);
  }
  auto* by_path = new metrics::MultiLabelMap<PathLabel>("counter", "bytes by path");
  for (int i = 0; i < 25; i++) by_path->Add({"path_" + std::to_string(i)}, i);
  metrics::Publish("bench_bytes_total", by_path);
  metrics::LabelMap* lm = metrics::NewLabelMap("counter_bench_why", "why");
  for (int i = 0; i < 25; i++) lm->Add("reason_" + std::to_string(i), i);

  std::string out;
  size_t bytes = 0;
  auto scrape = [&] {
    out.clear();
    lkweb::varz::AppendDebugMetrics(out);
    util::clientmetric::WritePrometheusExpositionFormat(out);
    bytes = out.size();
  };
  scrape();  // fills the name caches and the run-time table
  double ns = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) scrape();
  });
  uint64_t before = g_allocs.load();
  constexpr int kScrapes = 100;
  for (int i = 0; i < kScrapes; i++) scrape();
  double allocs = double(g_allocs.load() - before) / kScrapes;
  std::printf("metrics scrape: %zu bytes, %.1f allocations per scrape\n", bytes, allocs);
  bool ok = bench::Report("full /debug/metrics scrape of 400 metrics vs 1 ms budget", "ms",
                          ns / 1e6, 1.0, ns / 1e6, true, 1.0);
  return ok ? 0 : 1;
}
