// Policy metrics: per scope kind and per setting, whether settings are configured and whether
// reads failed, as client metrics named <os>_syspolicy_...
//
// The client-metric registry is not part of this tree yet; metrics are made through a factory
// (SetMetricFactory) whose default keeps them in a process-wide table of atomic values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/syspolicy/setting/setting.h"

namespace util::syspolicy::internal::metrics {

enum class MetricType { Counter, Gauge };

// A counter or gauge.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Add(int64_t n) = 0;
  virtual void Set(int64_t n) = 0;
};

// Makes (and publishes) the client metric of a name and type.
using MetricFactory =
    std::function<std::shared_ptr<Metric>(const std::string& name, MetricType typ)>;
// Replaces the factory; set it before the first report. Returns the previous one.
MetricFactory SetMetricFactory(MetricFactory f);
// The value of a metric made by the default factory, if one exists (tests and debug pages).
std::optional<int64_t> Value(const std::string& name);

// A reading of the source of origin begins: its kind's "any" gauge becomes 0.
void Reset(const setting::Origin& origin);
// A setting was found configured with v (logged verbosely; secret values redacted).
void ReportConfigured(const setting::Origin& origin, const setting::Definition& d,
                      const setting::RawValue& v);
// A setting failed to read (logged).
void ReportError(const setting::Origin& origin, const setting::Definition& d,
                 const base::Error& err);
// A setting is not configured in the source.
void ReportNotConfigured(const setting::Origin& origin, const setting::Definition& d);

}  // namespace util::syspolicy::internal::metrics
