/*
 * Turns published variables into Prometheus text. AppendVars collects the variables a visitor
 * reports, sorts them and hands each to WritePromVar, which takes the name, type and label for the
 * key from a process-wide cache and picks the output form by the variable's kind. A variable that
 * can't be written as a sample leaves a "# skipping" comment or nothing. Handler publishes the
 * process variables on first use, writes the registry through AppendVars and appends the run-time
 * statistics. The cache and the pool of sort lists are shared by concurrent requests, each behind
 * its own mutex.
 */
#include "lkweb/varz/varz.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "metrics/metrics.h"
#include "version/version.h"

namespace lkweb::varz {
namespace {

using metrics::AppendTypeLine;
using metrics::Var;
using metrics::VarKind;

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// prefix + key to its details; only grows, so the pointers it hands out stay valid.
struct DetailsCache {
  std::shared_mutex mu;  // guards m
  std::unordered_map<std::string, MetricDetails, SvHash, std::equal_to<>> m;
};
// Allocated once and never deleted, so references into the cache stay usable even while static
// objects are destroyed at exit.
DetailsCache& Cache() {
  static DetailsCache* c = new DetailsCache;
  return *c;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Maps text to metric-name characters: letters, digits, '_' and ':' stay; other printable ASCII
// becomes '_'; control characters, non-ASCII and invalid bytes are dropped.
void AppendMapped(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == ':') {
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += '_';
    }
  }
}

// The mapped text, with '_' in front when empty or starting with a digit. A label name has no
// ':'; a metric name may.
std::string MappedName(std::string_view s, bool label) {
  std::string out;
  AppendMapped(out, s);
  if (label) std::replace(out.begin(), out.end(), ':', '_');
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// The type prefix comes off first and "labelmap_" only after it, so "counter_labelmap_dir_bytes"
// gives type "counter", label "dir" and name "bytes". The outer prefix is put in front of what is
// left, which keeps a set member's type prefix out of the middle of its name.
MetricDetails Derive(std::string_view prefix, std::string_view key) {
  MetricDetails d;
  if (StartsWith(key, "gauge_")) {
    d.Type = "gauge";
    key.remove_prefix(6);
  } else if (StartsWith(key, "counter_")) {
    d.Type = "counter";
    key.remove_prefix(8);
  } else if (StartsWith(key, "histogram_")) {
    d.Type = "histogram";
    key.remove_prefix(10);
  }
  if (StartsWith(key, "labelmap_")) {
    key.remove_prefix(9);
    // Without a second '_', as in "labelmap_errs", Label stays empty and the whole rest, "errs",
    // is the name.
    if (size_t us = key.find('_'); us != std::string_view::npos) {
      d.Label = MappedName(key.substr(0, us), true);
      key.remove_prefix(us + 1);
    }
  }
  std::string full(prefix);
  full += key;
  d.Name = MappedName(full, false);
  return d;
}

// Looks under the shared lock first, so scrapes of known keys don't block each other. A miss
// derives the details with no lock held; when two threads miss the same key together, try_emplace
// keeps the first entry and both return it. The reference outlives the lock because entries are
// neither erased nor changed.
const MetricDetails& DetailsFor(std::string_view prefix, std::string_view key) {
  thread_local std::string scratch;
  scratch.assign(prefix);
  scratch += key;
  DetailsCache& c = Cache();
  {
    std::shared_lock lk(c.mu);
    auto it = c.m.find(std::string_view(scratch));
    if (it != c.m.end()) return it->second;
  }
  MetricDetails d = Derive(prefix, key);
  std::unique_lock lk(c.mu);
  return c.m.try_emplace(scratch, std::move(d)).first->second;
}

std::string_view KindName(const Var& v) {
  switch (v.Kind()) {
    case VarKind::kInt:
      return "metrics.Int";
    case VarKind::kFloat:
      return "metrics.Float";
    case VarKind::kFunc:
      return "metrics.Func";
    case VarKind::kMap:
      return "metrics.Map";
    case VarKind::kLabelMap:
      return "metrics.LabelMap";
    case VarKind::kSet:
      return "metrics.Set";
    case VarKind::kShardedInt:
      return "metrics.ShardedIntVar";
    case VarKind::kHistogram:
      return "metrics.Histogram";
    case VarKind::kOther:
      break;
  }
  return "metrics.Var";
}

void AppendSkip(std::string& out, std::string_view what) {
  out += "# skipping ";
  out += what;
  out += '\n';
}

// "# skipping "name" of type T [returning R ]with undeclared Prometheus type"
void SkipUndeclared(std::string& out, const std::string& name, const Var& v,
                    const metrics::FuncValue* result) {
  std::string s = base::Quote(name) + " of type " + std::string(KindName(v));
  if (result != nullptr) s += " returning " + metrics::FuncValueTypeName(*result);
  s += " with undeclared Prometheus type";
  AppendSkip(out, s);
}

// Appends a numeric variable's value; false for other kinds.
bool AppendNumber(std::string& out, const Var& v) {
  // WritePromVar ignores the result for these same three kinds, so a kind dropped here must leave
  // its scalar case too, or a sample without a value is written.
  switch (v.Kind()) {
    case VarKind::kInt:
    case VarKind::kFloat:
    case VarKind::kShardedInt:
      metrics::AppendVarValue(out, v);
      return true;
    default:
      return false;
  }
}

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T>;

// Appends an untyped function result as a number; false when it is not one.
bool AppendFuncNumber(std::string& out, const metrics::FuncValue& r, bool typed) {
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (kIsNumber<T>) {
          // A declared type takes int, int64 and float64 only.
          if (typed && !(std::is_same_v<T, int> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, double>)) {
            return false;
          }
          if constexpr (std::is_floating_point_v<T>) {
            metrics::AppendFloat(out, double(x));
          } else {
            out += std::to_string(x);
          }
          return true;
        } else {
          return false;
        }
      },
      r);
}

const std::string& ExeBaseName() {
  static const std::string* name = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return new std::string(ec ? std::string() : p.filename().string());
  }();
  return *name;
}

void WriteMapEntries(std::string& out, const std::string& name, const MetricDetails& d,
                     metrics::Map& m, std::string_view label) {
  m.Do([&](const std::string& k, Var& e) {
    // The name and label are written before the entry is known to be a number; a refused entry is
    // cut back to this mark, so no half line precedes the skip comment.
    size_t mark = out.size();
    if (!label.empty()) {
      out += name;
      out += '{';
      out += label;
      out += '=';
      metrics::AppendLabelValue(out, k);
      out += "} ";
    } else {
      // Entry keys are mapped like any name, so that the sample name stays valid.
      out += name;
      out += '_';
      AppendMapped(out, k);
      out += ' ';
    }
    if (!AppendNumber(out, e)) {
      out.resize(mark);
      AppendSkip(out, base::Quote(d.Name) + " map key " + base::Quote(k) + " of type " +
                          std::string(KindName(e)) + " with unknown value type");
      return;
    }
    out += '\n';
  });
}

}  // namespace

std::string_view RemoveTypePrefixes(std::string_view key) {
  for (std::string_view p : {"gauge_", "counter_", "labelmap_", "histogram_"}) {
    if (StartsWith(key, p)) return key.substr(p.size());
  }
  return key;
}

MetricDetails PrometheusMetric(std::string_view prefix, std::string_view key) {
  return DetailsFor(prefix, key);
}

// The order of the steps matters: sets and plain numbers are settled first, then variables that
// write their own text, then untyped functions and other untyped kinds. What reaches the last
// switch has a declared type or is a map.
void WritePromVar(std::string& out, std::string_view prefix, std::string_view key, Var& v) {
  const MetricDetails& d = DetailsFor(prefix, key);
  const std::string& name = d.Name;
  switch (v.Kind()) {
    case VarKind::kSet: {
      // Members are written as variables of their own with the set's name as prefix:
      // "counter_dropped_packets" in the set "netstack" becomes the counter
      // netstack_dropped_packets.
      std::string sub = name + "_";
      static_cast<metrics::Set&>(v).Do(
          [&](const std::string& k, Var& member) { WritePromVar(out, sub, k, member); });
      return;
    }
    case VarKind::kInt:
    case VarKind::kFloat:
    case VarKind::kShardedInt: {
      std::string_view type = d.Type;
      if (type.empty()) type = v.Kind() == VarKind::kFloat ? "gauge" : "counter";
      AppendTypeLine(out, name, type);
      out += name;
      out += ' ';
      AppendNumber(out, v);
      out += '\n';
      return;
    }
    default:
      break;
  }
  // A variable that writes itself gets only the mapped name; a type or label taken from its key
  // isn't passed on.
  if (auto* pw = dynamic_cast<metrics::PrometheusWriter*>(&v)) {
    pw->WritePrometheus(out, name);
    return;
  }
  if (d.Type.empty()) {
    if (v.Kind() == VarKind::kFunc) {
      // Compared with the raw key and before Value() is called: this function leaves no trace, not
      // even a skip comment.
      if (key == "memstats") return;
      metrics::FuncValue r = static_cast<metrics::Func&>(v).Value();
      // Sample values are numbers, so a version string goes into a label and the value is a
      // constant 1. The exact name "version" also gets the binary label; "rt_version" doesn't.
      if (const std::string* s = std::get_if<std::string>(&r);
          s != nullptr && name.ends_with("version")) {
        out += name;
        out += "{version=";
        metrics::AppendLabelValue(out, *s);
        if (name == "version") {
          out += ",binary=";
          metrics::AppendLabelValue(out, ExeBaseName());
        }
        out += "} 1\n";
        return;
      }
      size_t mark = out.size();
      out += name;
      out += ' ';
      if (AppendFuncNumber(out, r, false)) {
        out += '\n';
        return;
      }
      out.resize(mark);
      SkipUndeclared(out, name, v, &r);
      return;
    }
    if (v.Kind() != VarKind::kMap && v.Kind() != VarKind::kLabelMap) {
      SkipUndeclared(out, name, v, nullptr);
      return;
    }
  }
  switch (v.Kind()) {
    case VarKind::kHistogram:
      static_cast<metrics::Histogram&>(v).PromExport(out, name);
      return;
    case VarKind::kMap:
      // Without a label each entry has its own metric name, so a type line for the bare name would
      // describe none of them. A label is used only with a declared type: entry "in" of
      // "labelmap_dir_bytes" is written as bytes_in.
      if (!d.Label.empty() && !d.Type.empty()) {
        AppendTypeLine(out, name, d.Type);
        WriteMapEntries(out, name, d, static_cast<metrics::Map&>(v), d.Label);
      } else {
        WriteMapEntries(out, name, d, static_cast<metrics::Map&>(v), "");
      }
      return;
    case VarKind::kFunc: {
      metrics::FuncValue r = static_cast<metrics::Func&>(v).Value();
      // The value is formatted into its own string before the type line, so a refused result
      // leaves the skip comment and no type line.
      std::string value;
      if (!AppendFuncNumber(value, r, true)) {
        AppendSkip(out,
                   base::Quote(name) + " returning unknown type " + metrics::FuncValueTypeName(r));
        return;
      }
      AppendTypeLine(out, name, d.Type);
      out += name;
      out += ' ';
      out += value;
      out += '\n';
      return;
    }
    case VarKind::kLabelMap: {
      auto& lm = static_cast<metrics::LabelMap&>(v);
      if (!d.Type.empty()) AppendTypeLine(out, name, d.Type);
      // The label name comes from the map itself, not from the key; MappedName makes it valid, and
      // an empty one becomes "label".
      std::string label = lm.Label.empty() ? "label" : MappedName(lm.Label, true);
      WriteMapEntries(out, name, d, lm, label);
      return;
    }
    default:
      return;
  }
}

namespace {

struct KV {
  std::string_view key;
  Var* v;
  std::string_view sort;
};

// Sort lists served again to later requests.
struct KVPool {
  std::mutex mu;
  std::vector<std::vector<KV>> free;
  std::vector<KV> Get() {
    std::lock_guard lk(mu);
    if (free.empty()) return {};
    std::vector<KV> v = std::move(free.back());
    free.pop_back();
    // A pooled list still holds the entries of an earlier request; clearing drops those stale
    // pointers but keeps the capacity.
    v.clear();
    return v;
  }
  void Put(std::vector<KV> v) {
    std::lock_guard lk(mu);
    if (free.size() < 16) free.push_back(std::move(v));
  }
};
KVPool& Pool() {
  static KVPool* p = new KVPool;
  return *p;
}

}  // namespace

void AppendVars(std::string& out, const VisitFunc& visit) {
  std::vector<KV> list = Pool().Get();
  visit([&](const std::string& k, Var& v) { list.push_back(KV{k, &v, RemoveTypePrefixes(k)}); });
  std::sort(list.begin(), list.end(), [](const KV& a, const KV& b) { return a.sort < b.sort; });
  for (const KV& kv : list) WritePromVar(out, "", kv.key, *kv.v);
  Pool().Put(std::move(list));
}

base::http::Handler VarsDoHandler(VisitFunc visit) {
  return [visit = std::move(visit)](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "text/plain;version=0.0.4;charset=utf-8");
    std::string out;
    AppendVars(out, visit);
    (void)w.WriteString(out);
  };
}

metrics::Func* StaticStringVar(std::string s) {
  return new metrics::Func([s = std::move(s)] { return metrics::FuncValue(s); });
}

namespace {
// Set during static initialisation, like kStartUnix, so uptime counts from about the start of the
// process. The steady clock keeps it right when the wall clock is changed.
const auto kStartSteady = std::chrono::steady_clock::now();
const int64_t kStartUnix = base::Now().Unix();

// Returns the boot time in Unix seconds from the "btime" line of /proc/stat, or 0 when the file,
// the line or a complete number is missing. PublishProcessVars takes 0 as unknown and leaves the
// variable out.
int64_t BootTime() {
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    if (!StartsWith(line, "btime ")) continue;
    std::string_view rest = line;
    rest.remove_prefix(6);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
      rest.remove_prefix(1);
    }
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) {
      rest.remove_suffix(1);
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return ec == std::errc() && p == rest.data() + rest.size() ? v : 0;
  }
  return 0;
}
}  // namespace

base::Duration Uptime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 kStartSteady)
                .count();
  // Half a second added before the integer division rounds to nearest: 1.4 s becomes 1.9 and gives
  // 1, 1.5 s gives 2.
  int64_t sec = (ns + 500'000'000) / 1'000'000'000;
  return base::Duration(sec * 1'000'000'000);
}

void PublishProcessVars() {
  static std::once_flag once;
  // Every scrape may come through here: parallel first callers wait until the one run has
  // finished, so none lists a half-published set.
  std::call_once(once, [] {
    metrics::Publish("process_start_unix_time",
                     new metrics::Func([] { return metrics::FuncValue(kStartUnix); }));
    metrics::Publish("version", StaticStringVar(version::Long()));
    metrics::Publish("rt_version", StaticStringVar(metrics::RuntimeVersion()));
    metrics::Publish("counter_uptime_sec", new metrics::Func([] {
                       return metrics::FuncValue(int64_t(Uptime() / base::Second));
                     }));
    metrics::Publish(
        "gauge_tasks", new metrics::Func([] {
          return metrics::FuncValue(int(std::max<int64_t>(1, metrics::RuntimeThreads())));
        }));
    if (int64_t bt = BootTime(); bt != 0) {
      metrics::Publish("node_boot_time_seconds",
                       new metrics::Func([bt] { return metrics::FuncValue(bt); }));
    }
  });
}

void AppendDebugMetrics(std::string& out) {
  PublishProcessVars();
  AppendVars(out, [](const auto& f) { metrics::Do(f); });
  // Static because the exporter's set of statistics and type lines is fixed at its first write and
  // has to carry over between scrapes.
  static RuntimeMetricsExporter* exporter = new RuntimeMetricsExporter;
  exporter->AppendTo(out);
}

void Handler(base::http::ResponseWriter& w, base::http::Request&) {
  w.Header().Set("Content-Type", "text/plain;version=0.0.4;charset=utf-8");
  std::string out;
  AppendDebugMetrics(out);
  (void)w.WriteString(out);
}

}  // namespace lkweb::varz
