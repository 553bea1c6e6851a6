#include "feature/runtimemetrics/runtimemetrics.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "feature/feature.h"
#include "feature/hooks.h"
#include "util/clientmetric/clientmetric.h"

namespace feature::runtimemetrics {
namespace {

struct Row {
  const char* stat;
  const char* gauge;
  util::clientmetric::Metric* m = nullptr;  // made at the first export
};
Row rows[] = {
    {"/memory/classes/heap/objects:bytes", "runtimemetrics_memory_heap_objects_bytes"},
    {"/memory/classes/total:bytes", "runtimemetrics_memory_total_bytes"},
};

std::function<void(std::span<metrics::RuntimeSample>)> g_read = metrics::ReadRuntimeStats;
base::Duration g_interval = 15 * base::Second;

void ExportSamples(std::span<const metrics::RuntimeSample> samples) {
  static std::once_flag made;
  std::call_once(made, [] {
    for (Row& r : rows) r.m = util::clientmetric::NewGauge(r.gauge);
  });
  for (size_t i = 0; i < samples.size(); i++) {
    // Only unsigned integers are copied; other kinds leave the gauge as it is.
    if (auto* u = std::get_if<uint64_t>(&samples[i].Value)) rows[i].m->Set(int64_t(*u));
  }
}

class Poller {
 public:
  Poller(std::function<void(std::span<metrics::RuntimeSample>)> read, base::Duration every)
      : read_(std::move(read)), every_(every), t_([this] { Run(); }) {}
  ~Poller() { Close(); }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }

 private:
  void PollAndEmit() {
    metrics::RuntimeSample s[std::size(rows)];
    for (size_t i = 0; i < std::size(rows); i++) s[i].Name = rows[i].stat;
    read_(s);
    ExportSamples(s);
  }
  void Run() {
    PollAndEmit();
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::nanoseconds(every_ / base::Duration(1)),
                         [this] { return closed_; })) {
      lk.unlock();
      PollAndEmit();
      lk.lock();
    }
  }

  std::function<void(std::span<metrics::RuntimeSample>)> read_;
  base::Duration every_;
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
  std::thread t_;  // declared last: starts after the fields it reads
};

std::mutex g_mu;                   // guards g_poller, g_read, g_interval
std::unique_ptr<Poller> g_poller;  // the running poller, or null when off

// At program start: unless LK_DISABLE_FEATURE vetoes the feature, the backend's switch reaches it.
[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("runtimemetrics")) return false;
  feature::HookSetRuntimeMetricsEnabled.Set(SetEnabled);
  return true;
}();

}  // namespace

void SetEnabled(bool on) {
  std::lock_guard lk(g_mu);
  if (on && !g_poller) {
    g_poller = std::make_unique<Poller>(g_read, g_interval);
  } else if (!on && g_poller) {
    g_poller.reset();  // waits for the task to end
  }
}

void SetReaderForTest(std::function<void(std::span<metrics::RuntimeSample>)> read,
                      base::Duration interval) {
  std::lock_guard lk(g_mu);
  g_read = std::move(read);
  g_interval = interval;
}

}  // namespace feature::runtimemetrics
