// The relay server's counters: forwarded packets and bytes per pair of socket families, and
// the number of endpoints per state, published both as user metrics of the daemon's registry
// and as process-wide client metrics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/reflect.h"
#include "metrics/vars.h"

namespace util::usermetric {
class Registry;
}

namespace net::udprelay {

// The state of an endpoint: closed (expired or never allocated), connecting (a client not yet
// bound) or open (both bound).
enum class endpointState { closed, connecting, open };

// Receives the state changes of endpoints.
class endpointUpdater {
 public:
  virtual ~endpointUpdater() = default;
  // Moves one endpoint from the gauge of old to that of now; closed has no gauge.
  virtual void updateEndpoint(endpointState old, endpointState now) = 0;
};

// The label pair of the forwarded counters.
struct forwardedLabel {
  std::string TransportIn;
  std::string TransportOut;
  LK_RECORD(forwardedLabel, LK_FIELD(TransportIn, "transport_in"),
            LK_FIELD(TransportOut, "transport_out"));
};

// The label of the endpoint gauge.
struct endpointLabel {
  std::string State;
  LK_RECORD(endpointLabel, LK_FIELD(State, "state"));
};

class serverMetrics final : public endpointUpdater {
 public:
  // Registers the user metrics in registry (when not null), replacing earlier ones of the same
  // names, and joins the forwarded counters to the client aggregates (which zeroes them).
  explicit serverMetrics(util::usermetric::Registry* registry);

  void updateEndpoint(endpointState old, endpointState now) override;
  // Adds to the counters of the given socket families.
  void countForwarded(bool in4, bool out4, uint64_t bytes, uint64_t packets) {
    if (packets == 0 && bytes == 0) return;
    packets_[in4 ? 0 : 1][out4 ? 0 : 1]->Add(int64_t(packets));
    bytes_[in4 ? 0 : 1][out4 ? 0 : 1]->Add(int64_t(bytes));
  }
  // Empties the client aggregates and zeroes the client gauges (at Close).
  void deregisterMetrics();

  int64_t forwardedPackets(bool in4, bool out4) const {
    return packets_[in4 ? 0 : 1][out4 ? 0 : 1]->Value();
  }
  int64_t forwardedBytes(bool in4, bool out4) const {
    return bytes_[in4 ? 0 : 1][out4 ? 0 : 1]->Value();
  }
  int64_t endpoints(endpointState s) const;

 private:
  // [in][out], 0 for udp4 and 1 for udp6.
  std::array<std::array<std::shared_ptr<metrics::Int>, 2>, 2> packets_;
  std::array<std::array<std::shared_ptr<metrics::Int>, 2>, 2> bytes_;
  std::shared_ptr<metrics::Int> connecting_;
  std::shared_ptr<metrics::Int> open_;
};

// The process-wide client-metric values (tests and the LocalAPI's metrics text read them).
int64_t ClientForwardedPackets(bool in4, bool out4);
int64_t ClientEndpoints(endpointState s);

}  // namespace net::udprelay
