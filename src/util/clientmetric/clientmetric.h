// Client metrics: the process's named counters and gauges (snake_case names beginning with the
// owning component's name), created at program start and kept for the life of the process.
//
//   static clientmetric::Metric* sent = clientmetric::NewCounter("magicsock_send_udp");
//   sent->Add(1);
//
// A stored metric is one relaxed atomic add on a slot that never moves. Slots are carved from
// blocks of 256, and each block is repeated once per shard: a thread adds to its own shard, so
// threads counting the same or neighbouring metrics never share a cache line. A value is the
// sum of its shards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "metrics/vars.h"

namespace util::clientmetric {

enum class Type : uint8_t { Gauge = 0, Counter = 1 };

class Metric {
 public:
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& Name() const { return name_; }
  clientmetric::Type Type() const { return typ_; }
  // The callback's result, or the sum of the stored shards.
  int64_t Value() const;
  // Adds delta atomically. Fatal on a metric with a value callback.
  void Add(int64_t delta);
  // Stores v. Fatal on a metric with a value callback.
  void Set(int64_t v);
  // Registers the metric; Fatal for an empty or duplicate name.
  void Publish();

 private:
  friend Metric* NewUnpublished(std::string_view, clientmetric::Type);
  friend Metric* NewCounterFunc(std::string_view, std::function<int64_t()>);
  friend struct RegistryAccess;
  Metric(std::string name, clientmetric::Type typ) : name_(std::move(name)), typ_(typ) {}

  std::atomic<int64_t>* v_ = nullptr;  // shard 0's slot; set at Publish for stored metrics
  std::function<int64_t()> f_;         // the value callback, or empty
  std::string name_;
  clientmetric::Type typ_;
};

// Makes an unpublished metric. Fatal unless name is non-empty and only [A-Za-z0-9_]:
// "illegal metric name %q (index %v)" with the first illegal byte's index, -1 when empty.
Metric* NewUnpublished(std::string_view name, clientmetric::Type typ);
// A published stored counter / gauge.
Metric* NewCounter(std::string_view name);
Metric* NewGauge(std::string_view name);
// A published counter whose value is f's result.
Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f);

// The same name check as NewUnpublished, as an error, for names from outside input.
base::Error ValidateName(std::string_view name);
// The metric published under name, or, when there is none, a new published stored metric of
// type typ. Fails (never stops the process) on an illegal name.
base::Result<Metric*> GetOrNew(std::string_view name, clientmetric::Type typ);

// All published metrics sorted by name. The list is shared and never changes; a later
// publication makes a new one.
std::shared_ptr<const std::vector<Metric*>> Metrics();
// Whether a metric of that name is published.
bool HasPublished(std::string_view name);

// Appends every metric as Prometheus text: "# TYPE name counter|gauge" and "name value".
void WritePrometheusExpositionFormat(std::string& out);
// The same, written to w; write errors are ignored.
void WritePrometheusExpositionFormat(base::io::Writer& w);

// A counter whose value is the sum of a changing set of integer variables.
class AggregateCounter {
 public:
  // Zeroes v and adds it as a member; a member registered again is not counted twice.
  void Register(metrics::Int* v);
  // Adds a plain atomic counter as a member (not zeroed).
  void Register(const std::atomic<int64_t>* v);
  // Removes v from the members (its value stays); a non-member is ignored.
  void Unregister(metrics::Int* v);
  void Unregister(const std::atomic<int64_t>* v);
  // Removes every member (their values stay).
  void UnregisterAll();
  // The sum of the members.
  int64_t Value() const;

 private:
  mutable base::RWMutex mu_;                                 // guards counters_
  std::unordered_set<metrics::Int*> counters_;               // members, each counted once
  std::unordered_set<const std::atomic<int64_t>*> atomics_;  // plain members
};

// An empty aggregate, with a counter published under name whose value is its Value.
AggregateCounter* NewAggregateCounter(std::string_view name);

// One change asked for by a local client.
struct MetricUpdate {
  std::string Name;
  std::string Type;  // "counter" or "gauge" when the metric has to be created
  int64_t Value = 0;
  std::string Op;  // "add" or "set"; empty means add
  LK_RECORD(MetricUpdate, LK_FIELD(Name, "name"), LK_FIELD(Type, "type"), LK_FIELD(Value, "value"),
            LK_FIELD(Op, "op"));
};

}  // namespace util::clientmetric
