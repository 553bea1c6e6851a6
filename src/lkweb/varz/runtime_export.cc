// The run-time statistics table and its export after the published variables.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "lkweb/varz/varz.h"
#include "metrics/vars.h"

namespace lkweb::varz {
namespace {

using metrics::RuntimeSample;
using metrics::RuntimeValue;

// Selects how NewRuntimeHistLayout turns the run time's bounds into lines: kTime thins them out,
// kExact keeps the inner ones as they are, kInteger lowers each by one, and kNone leaves only the
// +Inf line.
enum class HistBuckets : uint8_t { kNone = 0, kTime = 1, kExact = 2, kInteger = 3 };

// typ does more than fill the TYPE line: it decides whether Init expects a histogram or a number,
// and a counter gets the _total suffix. A hidden row is still read, but only to feed the memstats
// metrics.
struct RuntimeMetricSpec {
  const char* name;
  const char* typ;
  HistBuckets buckets;
  bool hidden;
};

// Rows are addressed by position in kMemRow, so inserting or moving one among the first ten means
// changing that array too. The exported statistics follow this order.
constexpr RuntimeMetricSpec kSpecs[] = {
    {"/memory/classes/heap/objects:bytes", "gauge", HistBuckets::kNone, true},
    {"/gc/heap/allocs:bytes", "counter", HistBuckets::kNone, true},
    {"/memory/classes/total:bytes", "gauge", HistBuckets::kNone, true},
    {"/gc/heap/allocs:objects", "counter", HistBuckets::kNone, true},
    {"/gc/heap/frees:objects", "counter", HistBuckets::kNone, true},
    {"/gc/heap/tiny/allocs:objects", "counter", HistBuckets::kNone, true},
    {"/gc/cycles/total:gc-cycles", "counter", HistBuckets::kNone, true},
    {"/cpu/classes/gc/mark/idle:cpu-seconds", "counter", HistBuckets::kNone, true},
    {"/cpu/classes/gc/total:cpu-seconds", "counter", HistBuckets::kNone, false},
    {"/cpu/classes/total:cpu-seconds", "counter", HistBuckets::kNone, false},
    {"/gc/heap/live:bytes", "gauge", HistBuckets::kNone, false},
    {"/sched/latencies:seconds", "histogram", HistBuckets::kTime, false},
    {"/sched/pauses/total/gc:seconds", "histogram", HistBuckets::kTime, false},
    {"/sched/threads/total:threads", "gauge", HistBuckets::kNone, false},
    {"/sync/mutex/wait/total:seconds", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/tasks-by-stack-size:bytes", "histogram", HistBuckets::kExact, false},
    {"/larkspire/sched/stacks/copied:bytes", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/stacks/growths:events", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/stacks/shrinks:events", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/tracked:timers", "gauge", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/zombies/queue:timers", "gauge", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/zombies/func:timers", "gauge", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/zombies/func/created:timers", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/zombies/func/removed:timers", "counter", HistBuckets::kNone, false},
    {"/larkspire/sched/timers/zombies/func/lifetime:gc-cycles", "histogram", HistBuckets::kInteger,
     false},
    {"/larkspire/sched/timers/zombies:timers", "gauge", HistBuckets::kNone, false},
};

// Positions in the sample list of the statistics behind the memory-statistics metrics.
enum MemIdx {
  kHeapAlloc,
  kTotalAlloc,
  kSys,
  kMallocs,
  kFrees,
  kTinyAllocs,
  kNumGC,
  kGCCPU,
  kGCIdleCPU,
  kTotalCPU,
  kMemIdxCount
};
// Gives the row in kSpecs for each MemIdx. The 8 before the 7 is intended: the table lists the
// idle GC time ahead of the GC total, while the enumeration has them the other way round.
constexpr int kMemRow[kMemIdxCount] = {0, 1, 2, 3, 4, 5, 6, 8, 7, 9};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing from is not replaced
  // again. from must not be empty, because it would match at every position and the loop would not
  // end.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// The Prometheus name of a run-time statistic: /sched/latencies:seconds gives
// rt_sched_latencies_seconds; a counter gets "_total".
std::string RuntimeMetricPromName(std::string_view name, std::string_view typ) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t colon = name.find(':');
  std::string path(name.substr(0, colon));
  std::string unit(colon == std::string_view::npos ? "" : name.substr(colon + 1));
  // Must run before the loop below, which would turn the slash of a unit into a bare underscore:
  // bytes/second becomes bytes_per_second.
  unit = ReplaceAll(ReplaceAll(unit, "/", "_per_"), "*", "_");
  for (std::string* s : {&path, &unit}) {
    for (char& c : *s) {
      if (c == '/' || c == '-') c = '_';
    }
  }
  // As a counter, /cpu/classes/gc/total:cpu-seconds gives
  // rt_cpu_classes_gc_total_cpu_seconds_total. The path's own total does not stand in for the
  // suffix.
  std::string out = "rt_" + path + "_" + unit;
  if (typ == "counter") out += "_total";
  return out;
}

// The two vectors run in parallel, and ends must not decrease, because AppendStat carries one
// running sum from line to line.
struct HistLayout {
  std::vector<std::string> lines;  // each up to and including the space before the count
  std::vector<size_t> ends;        // the number of leading counts each line sums
};

std::string BoundText(double b) {
  if (b > std::numeric_limits<double>::max()) return "+Inf";
  return metrics::FloatString(b);
}

// The bucket lines of a run-time histogram. Every line's bound is an upper bound of the counts
// it sums, so the exposition reads as a Prometheus histogram.
HistLayout NewRuntimeHistLayout(std::string_view prom, HistBuckets kind,
                                const std::vector<double>& b) {
  HistLayout l;
  // There is one count fewer than bounds. The empty case is handled apart because the unsigned
  // subtraction would wrap round.
  size_t n = b.empty() ? 0 : b.size() - 1;
  auto add = [&](double bound, size_t end) {
    if (std::isinf(bound) || std::isnan(bound)) return;  // only the final line is +Inf
    l.lines.push_back(std::string(prom) + "_bucket{le=\"" + BoundText(bound) + "\"} ");
    l.ends.push_back(end);
  };
  switch (kind) {
    case HistBuckets::kTime: {
      bool chosen = false;
      double last = 0;
      // Keeps the first finite bound from 2.56e-7 up, then only bounds at least four times the
      // last one kept, and stops after the first above 1. Bounds that double from 2.56e-7 leave
      // 2.56e-7, 1.024e-6, 4.096e-6 and so on up to about 1.07. Counts between kept bounds are not
      // lost, since the next line sums them.
      for (size_t i = 1; i < n; i++) {
        if (std::isinf(b[i]) || b[i] < 2.56e-7) continue;
        if (chosen && last > 1.0) break;
        if (!chosen || b[i] >= 4 * last) {
          chosen = true;
          last = b[i];
          add(b[i], i);
        }
      }
      break;
    }
    // The last count has no line of its own and shows up only in +Inf. Bounds 0, 10, 20, 30 give
    // lines for 10 and 20, summing one and two counts, and +Inf with all three.
    case HistBuckets::kExact:
      // Count i covers [b[i], b[i+1]); its line is labelled by the upper bound.
      for (size_t i = 0; i + 1 < n; i++) add(b[i + 1], i + 1);
      break;
    case HistBuckets::kInteger:
      // Count i-1 covers values from b[i-1] up to but excluding b[i], so for whole numbers the
      // largest is b[i] - 1. Bounds 1, 2, 5 and infinity give lines for 1 and 4, then +Inf.
      for (size_t i = 1; i < n; i++) add(b[i] - 1, i);
      break;
    case HistBuckets::kNone:
      break;
  }
  // Written for every kind and even without bounds. It sums all counts, so it equals the _count
  // line.
  l.lines.push_back(std::string(prom) + "_bucket{le=\"+Inf\"} ");
  l.ends.push_back(n);
  return l;
}

}  // namespace

struct RuntimeMetricsExporter::State {
  // The fixed text of a metric, built once in Init so that an export only adds numbers. All
  // strings stay empty for a hidden row; otherwise a number uses valuePrefix and a histogram uses
  // countPrefix and hist.
  struct MetricState {
    const RuntimeMetricSpec* spec;
    std::string typeLine;
    std::string valuePrefix;
    std::string countPrefix;
    HistLayout hist;
  };

  // Called with mu held, so it must not export through this same object.
  RuntimeReader read;
  std::mutex mu;  // guards all below
  bool inited = false;
  std::vector<RuntimeSample> samples;  // the kept statistics
  std::vector<MetricState> states;     // parallel to samples
  // Position in samples for each MemIdx, or -1 if that statistic was not kept.
  std::array<int, kMemIdxCount> memIdx;

  void Init() {
    std::vector<RuntimeSample> all;
    for (const auto& s : kSpecs) all.push_back(RuntimeSample{s.name, {}});
    // Asks for the whole table once to learn what the run time supplies. The values obtained also
    // serve the first export.
    read(all);
    for (size_t i = 0; i < all.size(); i++) {
      const RuntimeMetricSpec& spec = kSpecs[i];
      const RuntimeValue& v = all[i].Value;
      bool hist = std::string_view(spec.typ) == "histogram";
      bool scalar = std::holds_alternative<uint64_t>(v) || std::holds_alternative<double>(v);
      // A row whose value is missing or of the wrong kind is dropped for good, since Init runs
      // only once.
      bool keep = hist ? std::holds_alternative<metrics::Float64Histogram>(v) : scalar;
      if (!keep) continue;
      MetricState st{&spec, "", "", "", {}};
      if (!spec.hidden) {
        std::string prom = RuntimeMetricPromName(spec.name, spec.typ);
        st.typeLine = "# TYPE " + prom + " " + spec.typ + "\n";
        if (hist) {
          // The bounds of this first read are fixed into the lines. Later reads contribute only
          // counts, so the run time must keep the same bounds throughout.
          st.hist = NewRuntimeHistLayout(prom, spec.buckets,
                                         std::get<metrics::Float64Histogram>(v).Buckets);
          st.countPrefix = prom + "_count ";
        } else {
          st.valuePrefix = prom + " ";
        }
      }
      // Comes last because v refers into this element.
      samples.push_back(std::move(all[i]));
      states.push_back(std::move(st));
    }
    for (int m = 0; m < kMemIdxCount; m++) {
      memIdx[size_t(m)] = -1;
      for (size_t i = 0; i < states.size(); i++) {
        // Dropped rows shift the later ones, so a row is found by its address in kSpecs: without
        // row 0, row 1 sits at position 0 of samples.
        if (states[i].spec == &kSpecs[kMemRow[m]]) memIdx[size_t(m)] = int(i);
      }
    }
    inited = true;
  }

  // Null if the statistic was not kept or does not currently hold this type, and the callers then
  // leave out the metric. The pointer refers into samples, so it must not be kept across the next
  // read.
  const uint64_t* U(int m) const {
    int i = memIdx[size_t(m)];
    return i < 0 ? nullptr : std::get_if<uint64_t>(&samples[size_t(i)].Value);
  }
  const double* F(int m) const {
    int i = memIdx[size_t(m)];
    return i < 0 ? nullptr : std::get_if<double>(&samples[size_t(i)].Value);
  }

  void AppendMemstats(std::string& out) const {
    auto metric = [&](const char* name, const char* typ, const char* help,
                      const std::string& value) {
      out += "# HELP memstats_";
      out += name;
      out += ' ';
      out += help;
      out += "\n# TYPE memstats_";
      out += name;
      out += ' ';
      out += typ;
      out += "\nmemstats_";
      out += name;
      out += ' ';
      out += value;
      out += '\n';
    };
    if (auto* v = U(kHeapAlloc)) {
      metric("heap_alloc", "gauge", "current bytes of allocated heap objects (up/down smoothly)",
             std::to_string(*v));
    }
    if (auto* v = U(kTotalAlloc)) {
      metric("total_alloc", "counter", "cumulative bytes allocated for heap objects",
             std::to_string(*v));
    }
    if (auto* v = U(kSys)) {
      metric("sys", "gauge", "total bytes of memory obtained from the OS", std::to_string(*v));
    }
    // Tiny allocations are added to both mallocs and frees, so their difference stays the same:
    // 100 and 60 with 25 tiny ones give 125 and 85, still 40 apart. Without the tiny count neither
    // metric is written.
    const uint64_t* tiny = U(kTinyAllocs);
    if (auto* v = U(kMallocs); v && tiny) {
      metric("mallocs", "counter", "cumulative count of heap objects allocated",
             std::to_string(*v + *tiny));
    }
    if (auto* v = U(kFrees); v && tiny) {
      metric("frees", "counter", "cumulative count of heap objects freed",
             std::to_string(*v + *tiny));
    }
    if (auto* v = U(kNumGC)) {
      metric("num_gc", "counter", "number of completed GC cycles", std::to_string(*v));
    }
    const double *gc = F(kGCCPU), *idle = F(kGCIdleCPU), *total = F(kTotalCPU);
    if (gc && idle && total) {
      // Idle GC time is taken out first: 3 seconds of GC, 1 of them idle, out of 100 give 0.02. A
      // total of zero gives 0 instead of a division by zero.
      double frac = *total > 0 ? (*gc - *idle) / *total : 0;
      // Fixed notation of a very small double can take more than 300 characters, which this size
      // still holds.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, frac, std::chars_format::fixed);
      metric("gc_cpu_fraction", "gauge", "fraction of CPU time used by GC",
             std::string(buf, r.ptr));
    }
  }

  void AppendStat(std::string& out, const MetricState& st, const RuntimeValue& v) const {
    out += st.typeLine;
    if (auto* u = std::get_if<uint64_t>(&v)) {
      out += st.valuePrefix;
      out += std::to_string(*u);
      out += '\n';
    } else if (auto* f = std::get_if<double>(&v)) {
      out += st.valuePrefix;
      metrics::AppendFloat(out, *f);
      out += '\n';
    } else if (auto* h = std::get_if<metrics::Float64Histogram>(&v)) {
      uint64_t total = 0;
      size_t j = 0;
      for (size_t li = 0; li < st.hist.lines.size(); li++) {
        // j and total carry over, which makes the lines cumulative as Prometheus expects. Counts
        // 2, 0, 5 with ends 1 and 3 print 2 and 7. The size check guards against fewer counts than
        // the layout was built for.
        for (; j < st.hist.ends[li] && j < h->Counts.size(); j++) total += h->Counts[j];
        out += st.hist.lines[li];
        out += std::to_string(total);
        out += '\n';
      }
      out += st.countPrefix;
      out += std::to_string(total);
      out += '\n';
    }
  }
};

RuntimeMetricsExporter::RuntimeMetricsExporter(RuntimeReader read) : s_(new State) {
  s_->read = std::move(read);
}
// Defined here because destroying the state needs the complete State type.
RuntimeMetricsExporter::~RuntimeMetricsExporter() = default;

void RuntimeMetricsExporter::AppendTo(std::string& out) {
  // Held until the text is written, since the next read overwrites the samples in place.
  std::lock_guard lk(s_->mu);
  // The first call exports what Init has just read; later calls refresh the kept samples, and with
  // none kept there is nothing to read.
  if (!s_->inited) {
    s_->Init();
  } else if (!s_->samples.empty()) {
    s_->read(s_->samples);
  }
  s_->AppendMemstats(out);
  for (size_t i = 0; i < s_->samples.size(); i++) {
    if (!s_->states[i].spec->hidden) s_->AppendStat(out, s_->states[i], s_->samples[i].Value);
  }
}

}  // namespace lkweb::varz
