#include "wgengine/wgcfg/wgcfg.h"

#include <algorithm>
#include <thread>

#include "util/clientmetric/clientmetric.h"

namespace wgengine::wgcfg {

bool Equal(const Config* a, const Config* b) {
  if (!a || !b) return a == b;
  // Equal compares every byte in constant time.
  if (!a->PrivateKey.Equal(b->PrivateKey)) return false;
  return a->Addresses == b->Addresses;
}

std::optional<Config> Clone(const Config* c) {
  if (!c) return std::nullopt;
  return Config{c->PrivateKey, c->Addresses};
}

int QueueSize(int n) { return std::min(4 * std::max(n, 1), 1024); }

namespace {

class metricCounter final : public wireguard::device::Counter {
 public:
  explicit metricCounter(const char* name) : m_(util::clientmetric::NewCounter(name)) {}
  void Add(int64_t n) override { m_->Add(n); }

 private:
  util::clientmetric::Metric* m_;
};

const wireguard::device::Metrics& deviceMetrics() {
  static const wireguard::device::Metrics* m = [] {
    auto c = [](const char* name) { return std::make_shared<metricCounter>(name); };
    return new wireguard::device::Metrics{
        c("wireguard_message_initiation_tx_attempt_initial"),
        c("wireguard_message_initiation_tx_attempt_retry"),
        c("wireguard_message_response_tx_attempt"),
        c("wireguard_message_cookie_reply_tx_attempt"),
        c("wireguard_handshake_initiator_completed"),
        c("wireguard_handshake_responder_completed"),
        c("wireguard_message_transport_rx_dropped_replay"),
    };
  }();
  return *m;
}

}  // namespace

std::unique_ptr<wireguard::device::Device> NewDevice(wireguard::tun::Device& tun,
                                                     wireguard::conn::Bind& bind,
                                                     wireguard::device::Logger logger) {
  const int q = QueueSize(int(std::thread::hardware_concurrency()));
  return wireguard::device::NewDevice(
      tun, bind, std::move(logger),
      {wireguard::device::WithQueueInboundSize(q), wireguard::device::WithQueueOutboundSize(q),
       wireguard::device::WithMetrics(deviceMetrics())});
}

wireguard::device::PeerLookupFunc NewPeerLookupFunc(types::logger::Logf logf,
                                                    wireguard::conn::Bind& bind,
                                                    PeerConfigFunc lookup) {
  return [logf = std::move(logf), &bind,
          lookup = std::move(lookup)](const wireguard::device::NoisePublicKey& pk)
             -> std::optional<wireguard::device::NewPeerConfig> {
    auto nk = types::key::NodePublicFromRaw32(pk);
    auto pc = lookup(nk);
    if (!pc) return std::nullopt;
    auto ep = bind.ParseEndpoint(nk.UntypedHexString());
    if (!ep) {
      logf("wgcfg: failed to parse endpoint for peer %x: %v",
           std::span<const uint8_t>(pk.data(), 8), ep.error());
      return std::nullopt;
    }
    return wireguard::device::NewPeerConfig{pc->AllowedIPs, pc->PresharedKey, *ep};
  };
}

}  // namespace wgengine::wgcfg
