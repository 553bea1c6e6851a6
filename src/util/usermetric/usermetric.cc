/*
 * Builds the gauges and label maps and renders them as Prometheus text. The registry's map owns
 * each variable, while callers get a raw pointer to update it through. The two dropped-packet maps
 * appear in the output only once either accessor has been called.
 */
#include "util/usermetric/usermetric.h"

#include <utility>
#include <vector>

#include "lkweb/varz/varz.h"

namespace util::usermetric {

void Gauge::WritePrometheus(std::string& out, std::string_view name) const {
  metrics::AppendTypeLine(out, name, "gauge");
  if (!help_.empty()) metrics::AppendHelpLine(out, name, help_);
  out += name;
  out += ' ';
  metrics::AppendFloat(out, m_.Value());
  out += '\n';
}

// Registering a name again drops the registry's hold on the earlier gauge, so a pointer kept from
// the first call must not be used afterwards.
Gauge* Registry::NewGauge(std::string_view name, std::string help) {
  auto g = std::make_shared<Gauge>(std::move(help));
  Gauge* p = g.get();
  vars_.Set(name, std::move(g));
  return p;
}

void Registry::InitOnce() {
  // One flag covers both maps, so racing first calls to either accessor wait here and then read
  // pointers that are already set.
  std::call_once(initOnce_, [this] {
    droppedPacketsInbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "larkspired_inbound_dropped_packets_total", "counter",
        "Counts the number of dropped packets received by the node from other peers");
    droppedPacketsOutbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "larkspired_outbound_dropped_packets_total", "counter",
        "Counts the number of packets dropped while being sent to other peers");
  });
}

metrics::MultiLabelMap<DropLabels>* Registry::DroppedPacketsInbound() {
  InitOnce();
  return droppedPacketsInbound_;
}

metrics::MultiLabelMap<DropLabels>* Registry::DroppedPacketsOutbound() {
  InitOnce();
  return droppedPacketsOutbound_;
}

void Registry::AppendPrometheus(std::string& out) {
  // Hold every variable while writing, so that a replacement meanwhile frees none in use.
  std::vector<std::pair<std::string, std::shared_ptr<metrics::Var>>> snap;
  // Do passes a plain reference that owns nothing, so only names are gathered here and Get then
  // fetches an owner for each.
  vars_.Do([&](const std::string& k, metrics::Var&) { snap.emplace_back(k, nullptr); });
  for (auto& [k, v] : snap) v = vars_.Get(k);
  lkweb::varz::AppendVars(out, [&](const auto& f) {
    for (auto& [k, v] : snap) {
      // A name that yielded no variable is skipped.
      if (v) f(k, *v);
    }
  });
}

void Registry::Handler(base::http::ResponseWriter& w, base::http::Request&) {
  w.Header().Set("Content-Type", "text/plain;version=0.0.4;charset=utf-8");
  std::string out;
  AppendPrometheus(out);
  (void)w.WriteString(out);
}

std::string Registry::String() const {
  std::string out;
  vars_.Do([&](const std::string& k, metrics::Var& v) { out += k + ": " + v.String() + "\n"; });
  return out;
}

}  // namespace util::usermetric
