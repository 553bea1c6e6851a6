/*
 * Turns the outcome of policy reads into metrics per scope kind and per setting, and logs
 * configured values and errors. Metrics are created on first use and then cached, so a factory
 * installed later does not affect those already made. Creating a setting's metrics holds
 * settingsMu while NewMetric takes tableMu, so code holding tableMu must not take settingsMu. The
 * factory also runs under settingsMu and must not report on a setting itself.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "envknob/envknob.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace util::syspolicy::internal::metrics {
namespace {

using setting::Scope;

class TableMetric final : public Metric {
 public:
  void Add(int64_t n) override { v_.fetch_add(n); }
  void Set(int64_t n) override { v_.store(n); }
  int64_t Get() const { return v_.load(); }

 private:
  std::atomic<int64_t> v_{0};
};

// A metric that does nothing: on systems without client metrics for policy.
class FuncMetric final : public Metric {
 public:
  void Add(int64_t) override {}
  void Set(int64_t) override {}
};

std::mutex tableMu;  // guards table and factory
std::map<std::string, std::shared_ptr<TableMetric>>& Table() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static auto* t = new std::map<std::string, std::shared_ptr<TableMetric>>();
  return *t;
}
MetricFactory& Factory() {
  static auto* f = new MetricFactory();
  return *f;
}

bool MetricsEnabled() {
  // Decided at the first call and fixed for the rest of the process.
  static const bool on = [] {
    std::string os = envknob::GOOS();
    return os == "windows" || os == "android";
  }();
  return on;
}

std::shared_ptr<Metric> NewMetric(const std::string& name, MetricType typ) {
  if (!MetricsEnabled()) return std::make_shared<FuncMetric>();
  MetricFactory f;
  {
    std::lock_guard lk(tableMu);
    f = Factory();
    if (!f) {
      // Asking for the same name again returns the same metric, with its value kept.
      auto& slot = Table()[name];
      if (!slot) slot = std::make_shared<TableMetric>();
      return slot;
    }
  }
  // Called on a copy after tableMu is released, so a factory may call Value or SetMetricFactory
  // without deadlocking.
  return f(name, typ);
}

std::string ScopePart(Scope s) {
  switch (s) {
    case Scope::Device:
      // MetricName drops empty parts, so device metrics carry no scope in their name.
      return "";
    case Scope::Profile:
      return "profile";
    case Scope::User:
      return "user";
  }
  return "";
}

// On windows, {"user", "any"} gives "windows_syspolicy_user_any" and {"", "any"} gives
// "windows_syspolicy_any".
std::string MetricName(std::initializer_list<std::string> parts) {
  std::string name = envknob::GOOS() + "_syspolicy";
  for (const auto& p : parts) {
    if (!p.empty()) name += "_" + p;
  }
  return name;
}

struct ScopeMetrics {
  std::shared_ptr<Metric> hasAny, numErrored;
};

ScopeMetrics& ForScope(Scope s) {
  static std::array<std::once_flag, 3> once;
  static std::array<ScopeMetrics, 3> m;
  int i = int(s);
  // Concurrent first callers for a scope wait here until both of its metrics exist.
  std::call_once(once[i], [&] {
    m[i].hasAny = NewMetric(MetricName({ScopePart(s), "any"}), MetricType::Gauge);
    m[i].numErrored = NewMetric(MetricName({ScopePart(s), "errors"}), MetricType::Counter);
  });
  return m[i];
}

struct SettingMetrics {
  std::vector<std::shared_ptr<Metric>> isSet, hasErrors;  // indexed by scope kind
};

std::shared_mutex settingsMu;  // guards Settings()
std::map<std::string, std::shared_ptr<SettingMetrics>>& Settings() {
  static auto* m = new std::map<std::string, std::shared_ptr<SettingMetrics>>();
  return *m;
}

std::shared_ptr<SettingMetrics> ForSetting(const setting::Definition& d) {
  {
    std::shared_lock lk(settingsMu);
    if (auto it = Settings().find(d.GetKey()); it != Settings().end()) return it->second;
  }
  std::unique_lock lk(settingsMu);
  auto& slot = Settings()[d.GetKey()];
  // Another thread may have filled the entry between the release of the shared lock and the taking
  // of the exclusive one.
  if (!slot) {
    auto m = std::make_shared<SettingMetrics>();
    std::string keyPart = d.GetKey();
    // "AlwaysOn.Enabled" becomes "AlwaysOn_Enabled" in the metric name.
    for (char& c : keyPart) {
      if (c == '/' || c == '.') c = '_';
    }
    // Covers each scope kind up to and including the setting's own: a device setting gets one pair
    // of gauges, a user setting three.
    for (int s = 0; s <= int(d.GetScope()); s++) {
      std::string sp = ScopePart(Scope(s));
      m->isSet.push_back(NewMetric(MetricName({keyPart, sp}), MetricType::Gauge));
      m->hasErrors.push_back(NewMetric(MetricName({keyPart, sp, "error"}), MetricType::Gauge));
    }
    slot = m;
  }
  return slot;
}

void SetSetting(const setting::Origin& o, const setting::Definition& d, int64_t set, int64_t err) {
  auto m = ForSetting(d);
  size_t k = size_t(o.Scope().Kind());
  // A source whose scope kind lies beyond the setting's own has no gauges, so its report changes
  // none. For a device setting the size is 1, and a user source is skipped.
  if (k < m->isSet.size()) {
    m->isSet[k]->Set(set);
    m->hasErrors[k]->Set(err);
  }
}

}  // namespace

MetricFactory SetMetricFactory(MetricFactory f) {
  std::lock_guard lk(tableMu);
  MetricFactory old = Factory();
  Factory() = std::move(f);
  return old;
}

// Also gives no value for metrics made by an installed factory or on systems where metrics are
// disabled, since neither enters the table.
std::optional<int64_t> Value(const std::string& name) {
  std::lock_guard lk(tableMu);
  auto it = Table().find(name);
  if (it == Table().end()) return std::nullopt;
  return it->second->Get();
}

// Must precede the reports of a reading, or it would erase the 1 that ReportConfigured stores. The
// per-setting gauges and the error counter keep their values.
void Reset(const setting::Origin& origin) { ForScope(origin.Scope().Kind()).hasAny->Set(0); }

void ReportConfigured(const setting::Origin& origin, const setting::Definition& d,
                      const setting::RawValue& v) {
  SetSetting(origin, d, 1, 0);
  ForScope(origin.Scope().Kind()).hasAny->Set(1);
  // Secrets are replaced before the text reaches the logger, so the debug switch cannot reveal
  // them.
  std::string text = d.IsSecret() ? std::string(setting::kRedacted) : v.String();
  loggerx::Verbosef("%v(%q) = %v", origin.String(), d.GetKey(), text);
}

void ReportError(const setting::Origin& origin, const setting::Definition& d,
                 const base::Error& err) {
  SetSetting(origin, d, 0, 1);
  // Accumulates over readings, while the setting's own error gauge returns to 0 at its next report
  // without an error.
  ForScope(origin.Scope().Kind()).numErrored->Add(1);
  loggerx::Printf("%v(%q): %v", origin.String(), d.GetKey(), err);
}

void ReportNotConfigured(const setting::Origin& origin, const setting::Definition& d) {
  SetSetting(origin, d, 0, 0);
}

}  // namespace util::syspolicy::internal::metrics
