// Prometheus text (exposition format 0.0.4) of published variables and of the run time's own
// statistics: how a variable's key becomes a metric name, type and label, how each kind of
// variable is written, and the handler of the debug metrics page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"
#include "metrics/runtime.h"
#include "metrics/vars.h"

namespace lkweb::varz {

// Calls its argument once for each (key, variable) of a variable set. The keys and variables
// must stay valid until the writer that called it returns.
using VisitFunc =
    std::function<void(const std::function<void(const std::string&, metrics::Var&)>&)>;

// A handler writing the Prometheus text of the variables visit reports, ordered by key with
// the type prefix removed.
base::http::Handler VarsDoHandler(VisitFunc visit);
// The text VarsDoHandler sends, appended to out.
void AppendVars(std::string& out, const VisitFunc& visit);

// Appends one variable under a name prefix (empty at the top level).
void WritePromVar(std::string& out, std::string_view prefix, std::string_view key, metrics::Var& v);

// The metric name, type ("gauge", "counter", "histogram" or "") and label name derived from
// prefix + key; cached per process.
struct MetricDetails {
  std::string Name;
  std::string Type;
  std::string Label;
};
MetricDetails PrometheusMetric(std::string_view prefix, std::string_view key);

// key without its first "gauge_", "counter_", "labelmap_" or "histogram_" prefix.
std::string_view RemoveTypePrefixes(std::string_view key);

// A function variable that always returns s.
metrics::Func* StaticStringVar(std::string s);
// The time since the process started, rounded to the nearest second.
base::Duration Uptime();

// Publishes the process variables (start time, version, run-time version, uptime, tasks, boot
// time) once; the handlers call it.
void PublishProcessVars();

// Reads the named run-time statistics in one call.
using RuntimeReader = std::function<void(std::span<metrics::RuntimeSample>)>;

// Writes the memory-statistics metrics and the run-time statistics table. The set of kept
// statistics, type lines and histogram layouts are fixed at the first write.
class RuntimeMetricsExporter {
 public:
  explicit RuntimeMetricsExporter(RuntimeReader read = metrics::ReadRuntimeStats);
  ~RuntimeMetricsExporter();
  // Appends the text of one scrape.
  void AppendTo(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The debug metrics page: the process's published variables, then the run-time statistics.
void Handler(base::http::ResponseWriter& w, base::http::Request& r);
// The text Handler sends, appended to out.
void AppendDebugMetrics(std::string& out);

}  // namespace lkweb::varz
