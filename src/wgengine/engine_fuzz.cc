// The engine's inbound hooks on hostile packets from a peer: pending-open tracking, rejects,
// echo replies and the echo responder give a verdict, never an abort.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/netmon/netmon.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/userspace.h"
#include "wireguard/device/memnet_test.h"

namespace {

namespace wdt = wireguard::device::testing;

// The magic socket's least: a bind on an in-memory network that knows no peer.
class fuzzConn final : public wgengine::magicsock::EngineConn {
 public:
  wireguard::conn::Bind& Bind() override { return bind_; }
  base::Error Close() override { return nullptr; }
  types::key::DiscoPublic DiscoPublicKey() override { return {}; }
  void HandleDiscoKeyAdvertisement(const types::key::NodePublic&, const larkcfg::NodeView&,
                                   const types::key::DiscoPublic&) override {}
  void InstallCaptureHook(net::packet::CaptureCallback) override {}
  std::string LastRecvActivityOfNodeKey(const types::key::NodePublic&) override { return "never"; }
  uint16_t LocalPort() override { return 0; }
  void Ping(const larkcfg::NodeView&, std::shared_ptr<vav::ipnstate::PingResult>, int,
            std::function<void(const vav::ipnstate::PingResult&)>) override {}
  std::vector<uint8_t> PriorityMessageForPeer(const types::key::NodePublic&) override { return {}; }
  void Rebind() override {}
  void ReSTUN(const std::string&) override {}
  void SetNetworkUp(bool) override {}
  void SetPreferredPort(uint16_t) override {}
  base::Error SetPrivateKey(const types::key::NodePrivate&) override { return nullptr; }
  void UpdateStatus(vav::ipnstate::StatusBuilder&) override {}
  int VARUs() override { return 0; }

 private:
  wdt::MemNet net_;
  // bind_ is built from net_, and members are built in the order they are declared, so net_ has to
  // stay above it.
  wdt::MemBind bind_{net_, "fuzz", 1};
};

struct fixture {
  std::shared_ptr<wgengine::Engine> eng;
  net::lktun::Wrapper* w = nullptr;
};

// The first call builds the engine and later inputs share it, so state that one input leaves
// behind is there for the next. The fixture is allocated with new and kept for the life of the
// process, so no teardown runs between inputs or at exit.
fixture& F() {
  static auto* f = [] {
    auto* f = new fixture;
    static util::usermetric::Registry reg;
    wgengine::Config c;
    c.Metrics = &reg;
    c.NetMon = net::netmon::Monitor::NewStatic();
    c.RespondToPing = true;
    // The tunnel wrapper is not part of what the constructor returns; it is handed over here while
    // the engine is being built. The pointer form of any_cast gives null for values of other
    // types, which are skipped. f->w must be set before Start is called through it below.
    c.SetSubsystem = [f](std::any v) {
      if (auto* w = std::any_cast<net::lktun::Wrapper*>(&v)) f->w = *w;
    };
    c.NewMagicConn = [](wgengine::magicsock::EngineConnOptions)
        -> base::Result<std::shared_ptr<wgengine::magicsock::EngineConn>> {
      return std::make_shared<fuzzConn>();
    };
    f->eng = *wgengine::NewUserspaceEngine({}, std::move(c));
    f->w->Start();
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = F();
  // The input is copied into a heap block of exactly size bytes, so a memory checker can notice a
  // read past its end.
  std::vector<uint8_t> b(data, data + size);
  net::packet::Parsed p;
  p.Decode(b);
  // Either hook can be empty, as it is when the connect-failures knob is off, so both are tested
  // before the call.
  if (f.w->PreFilterPacketInboundFromWireGuard)
    (void)f.w->PreFilterPacketInboundFromWireGuard(p, *f.w);
  if (f.w->PostFilterPacketOutboundToWireGuard)
    (void)f.w->PostFilterPacketOutboundToWireGuard(p, *f.w);
  if (p.IsEchoResponse()) (void)f.w->OnICMPEchoResponseReceived(p);
  if (auto pong = p.AsLKMPPong()) f.w->OnLKMPPongReceived(*pong);
  (void)f.w->PostFilterPacketInboundFromWireGuard(p, *f.w, nullptr);
  return 0;
}
