// The "runtimemetrics" feature: while switched on by the node attribute "emit-runtime-metrics",
// copies the heap-object bytes and the total memory of the run time into two client gauges, at
// once and then every 15 seconds. The backend calls SetEnabled on each network map and with
// false at shutdown through feature::HookSetRuntimeMetricsEnabled, which the feature installs
// when it registers.
#pragma once

#include <functional>
#include <span>

#include "base/time.h"
#include "metrics/runtime.h"

namespace feature::runtimemetrics {

// Switches the poller on or off; off returns after the poller's task has ended. Repeated calls
// with the same value change nothing.
void SetEnabled(bool on);

// For tests: the statistics reader and the polling interval used by later pollers.
void SetReaderForTest(std::function<void(std::span<metrics::RuntimeSample>)> read,
                      base::Duration interval);

}  // namespace feature::runtimemetrics
