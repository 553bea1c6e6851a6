/*
 * Publishes the relay's numbers per server and per process. Forwarded counts are added once, to a
 * server's own Ints, which the constructor hands to both the user registry and the client
 * aggregates. Endpoint gauges have no such link, so updateEndpoint moves the server's gauge and
 * the client's separately. deregisterMetrics undoes the process-wide part when the server closes.
 */
#include "net/udprelay/metrics.h"

#include "metrics/metrics.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"

namespace net::udprelay {
namespace {

// The position is the family index used throughout: 0 must stay udp4, because the accessors map a
// true in4 or out4 to 0.
constexpr const char* kFamily[2] = {"udp4", "udp6"};

// The process-wide client metrics, published at program start.
struct clientMetrics {
  clientMetrics() {
    for (int in = 0; in < 2; in++) {
      for (int out = 0; out < 2; out++) {
        // The incoming family comes first: packets[0][1] is udprelay_forwarded_packets_udp4_udp6.
        std::string pair = std::string(kFamily[in]) + "_" + kFamily[out];
        packets[in][out] =
            util::clientmetric::NewAggregateCounter("udprelay_forwarded_packets_" + pair);
        bytes[in][out] =
            util::clientmetric::NewAggregateCounter("udprelay_forwarded_bytes_" + pair);
      }
    }
    connecting = util::clientmetric::NewGauge("udprelay_endpoints_connecting");
    open = util::clientmetric::NewGauge("udprelay_endpoints_open");
  }
  util::clientmetric::AggregateCounter* packets[2][2];
  util::clientmetric::AggregateCounter* bytes[2][2];
  util::clientmetric::Metric* connecting;
  util::clientmetric::Metric* open;
};

// Built on first use, so static initialisers elsewhere may call it in any order. It is never
// deleted, which keeps the metric pointers usable during program exit.
clientMetrics& cm() {
  static clientMetrics* m = new clientMetrics();
  return *m;
}

// Nothing reads this value; its initialiser runs cm() so that the metrics exist before the first
// server does.
[[maybe_unused]] const bool kPublished = (cm(), true);

// Returns null for closed, so callers must check the result.
util::clientmetric::Metric* clientGauge(endpointState s) {
  switch (s) {
    case endpointState::connecting:
      return cm().connecting;
    case endpointState::open:
      return cm().open;
    case endpointState::closed:
      break;
  }
  return nullptr;
}

}  // namespace

// The Ints are created before anything is registered, since both publications take pointers to
// them. With a null registry only the client aggregates are joined.
serverMetrics::serverMetrics(util::usermetric::Registry* registry) {
  for (auto& row : packets_) {
    for (auto& v : row) v = std::make_shared<metrics::Int>();
  }
  for (auto& row : bytes_) {
    for (auto& v : row) v = std::make_shared<metrics::Int>();
  }
  connecting_ = std::make_shared<metrics::Int>();
  open_ = std::make_shared<metrics::Int>();
  if (registry != nullptr) {
    auto* fp = util::usermetric::NewMultiLabelMapWithRegistry<forwardedLabel>(
        *registry, "larkspired_peer_relay_forwarded_packets_total", "counter",
        "Number of packets forwarded via Peer Relay");
    auto* fb = util::usermetric::NewMultiLabelMapWithRegistry<forwardedLabel>(
        *registry, "larkspired_peer_relay_forwarded_bytes_total", "counter",
        "Number of bytes forwarded via Peer Relay");
    auto* ep = util::usermetric::NewMultiLabelMapWithRegistry<endpointLabel>(
        *registry, "larkspired_peer_relay_endpoints", "gauge",
        "Number of allocated Peer Relay endpoints");
    for (int in = 0; in < 2; in++) {
      for (int out = 0; out < 2; out++) {
        forwardedLabel l{kFamily[in], kFamily[out]};
        fp->Set(l, packets_[in][out]);
        fb->Set(l, bytes_[in][out]);
      }
    }
    ep->Set(endpointLabel{"open"}, open_);
    ep->Set(endpointLabel{"connecting"}, connecting_);
  }
  for (int in = 0; in < 2; in++) {
    for (int out = 0; out < 2; out++) {
      // The aggregates receive raw pointers, which do not keep the Ints alive: deregisterMetrics
      // has to run before the Ints are freed.
      cm().packets[in][out]->Register(packets_[in][out].get());
      cm().bytes[in][out]->Register(bytes_[in][out].get());
    }
  }
}

// Callers must report each change once with the true old state, as nothing stops a gauge from
// going below zero. Closed to connecting only adds 1 to connecting; connecting to open takes 1
// from connecting and then adds 1 to open, so a reader in between may see the endpoint in neither.
void serverMetrics::updateEndpoint(endpointState old, endpointState now) {
  if (old == now) return;
  auto gauge = [this](endpointState s) -> metrics::Int* {
    switch (s) {
      case endpointState::connecting:
        return connecting_.get();
      case endpointState::open:
        return open_.get();
      case endpointState::closed:
        break;
    }
    return nullptr;
  };
  if (metrics::Int* g = gauge(old)) g->Add(-1);
  if (auto* c = clientGauge(old)) c->Add(-1);
  if (metrics::Int* g = gauge(now)) g->Add(1);
  if (auto* c = clientGauge(now)) c->Add(1);
}

// Acts on process-wide metrics, so it detaches the counters of every registered serverMetrics,
// while this object's own Ints keep their values. State changes must stop first: an open endpoint
// closed afterwards would take the client gauge from 0 to -1.
void serverMetrics::deregisterMetrics() {
  for (int in = 0; in < 2; in++) {
    for (int out = 0; out < 2; out++) {
      cm().packets[in][out]->UnregisterAll();
      cm().bytes[in][out]->UnregisterAll();
    }
  }
  cm().connecting->Set(0);
  cm().open->Set(0);
}

// Reads this server's gauges only; closed endpoints are not counted and give 0.
int64_t serverMetrics::endpoints(endpointState s) const {
  switch (s) {
    case endpointState::connecting:
      return connecting_->Value();
    case endpointState::open:
      return open_->Value();
    case endpointState::closed:
      break;
  }
  return 0;
}

int64_t ClientForwardedPackets(bool in4, bool out4) {
  return cm().packets[in4 ? 0 : 1][out4 ? 0 : 1]->Value();
}

// Unlike serverMetrics::endpoints, this covers the whole process and drops to 0 after
// deregisterMetrics.
int64_t ClientEndpoints(endpointState s) {
  auto* c = clientGauge(s);
  return c ? c->Value() : 0;
}

}  // namespace net::udprelay
