// The run time's own statistics, read by name in one call, and the descriptions of the ones this
// process offers. A C++ process has no collector and no task scheduler of its own, so it offers
// what the operating system and the allocator report: heap bytes in use (mallinfo2), resident
// memory, process CPU time and the thread count. Every other name reads as unsupported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace metrics {

// The value kinds of a statistic.
enum class RuntimeKind : uint8_t { kBad = 0, kUint64 = 1, kFloat64 = 2, kFloat64Histogram = 3 };

// A histogram: Counts[j] covers the values from Buckets[j] up to Buckets[j + 1].
struct Float64Histogram {
  std::vector<uint64_t> Counts;
  std::vector<double> Buckets;  // Counts.size() + 1 ascending boundaries
};

// The run time has no statistic of the asked name.
struct RuntimeUnsupported {};

using RuntimeValue = std::variant<RuntimeUnsupported, uint64_t, double, Float64Histogram>;

// One statistic to read: its name (/path:unit) and, after a read, its value.
struct RuntimeSample {
  std::string Name;
  RuntimeValue Value;
};

// One statistic the run time offers.
struct RuntimeDescription {
  std::string Name;
  std::string Description;
  RuntimeKind Kind = RuntimeKind::kBad;
  bool Cumulative = false;
};

// Fills the value of each sample by its name; unknown names read as RuntimeUnsupported.
void ReadRuntimeStats(std::span<RuntimeSample> samples);
// The statistics offered, sorted by name.
const std::vector<RuntimeDescription>& RuntimeDescriptions();
// The run time's version text (compiler and C library).
const std::string& RuntimeVersion();
// The number of live threads of the process, at least 1.
int64_t RuntimeThreads();

}  // namespace metrics
