// User metrics: the few metrics meant for the device's owner (traffic by path, dropped packets,
// routes, home relay region, health messages, peer-relay counters), held in a registry that
// belongs to one daemon instance and served as Prometheus text by the LocalAPI "usermetrics".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "metrics/metrics.h"

namespace util::usermetric {

// Why a packet was dropped; the packet path chooses the values ("acl", "error", ...).
using DropReason = std::string;

struct DropLabels {
  DropReason Reason;
  LK_RECORD(DropLabels, LK_FIELD(Reason));
};

// A float gauge with help text. A null Gauge* is valid for Set (components built without a
// registry hold none).
class Gauge final : public metrics::Var, public metrics::PrometheusWriter {
 public:
  explicit Gauge(std::string help) : Var(metrics::VarKind::kOther), help_(std::move(help)) {}
  void Set(double v) { m_.Set(v); }
  double Value() const { return m_.Value(); }
  std::string String() const override { return m_.String(); }
  // Help line (when help is set), type line "gauge", value line.
  void WritePrometheus(std::string& out, std::string_view name) const override;

 private:
  metrics::Float m_;
  std::string help_;
};

// Sets g when it is not null.
inline void SetGauge(Gauge* g, double v) {
  if (g != nullptr) g->Set(v);
}

class Registry {
 public:
  // Makes a gauge at 0 under name, replacing any variable stored there.
  Gauge* NewGauge(std::string_view name, std::string help);
  // The dropped-packet counters, made on first use.
  metrics::MultiLabelMap<DropLabels>* DroppedPacketsInbound();
  metrics::MultiLabelMap<DropLabels>* DroppedPacketsOutbound();
  // Writes every metric as Prometheus text in name order; no permission check.
  void Handler(base::http::ResponseWriter& w, base::http::Request& r);
  // The text Handler sends, appended to out.
  void AppendPrometheus(std::string& out);
  // "name: text form" per line, in name order.
  std::string String() const;

  // Stores v under name (used by NewMultiLabelMapWithRegistry).
  void Store(std::string_view name, std::shared_ptr<metrics::Var> v) {
    vars_.Set(name, std::move(v));
  }

 private:
  void InitOnce();

  metrics::Map vars_;  // metric name to MultiLabelMap or Gauge
  std::once_flag initOnce_;
  metrics::MultiLabelMap<DropLabels>* droppedPacketsInbound_ = nullptr;
  metrics::MultiLabelMap<DropLabels>* droppedPacketsOutbound_ = nullptr;
};

// Makes a label map with the Prometheus type and help text and stores it in reg under name,
// replacing any variable stored there. The map lives as long as the registry.
template <class K>
metrics::MultiLabelMap<K>* NewMultiLabelMapWithRegistry(Registry& reg, std::string_view name,
                                                        std::string type, std::string help) {
  auto m = std::make_shared<metrics::MultiLabelMap<K>>(std::move(type), std::move(help));
  (void)metrics::LabelString(K{});  // an unusable label record does not compile
  metrics::MultiLabelMap<K>* p = m.get();
  reg.Store(name, std::move(m));
  return p;
}

}  // namespace util::usermetric
