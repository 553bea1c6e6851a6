// Hostile input for the connector feature: capability values of the self node, DNS answers
// through mapDNSResponse, transit-IP request bodies and packets through both data-path hooks.
// Each gives the feature's error or verdict, never a crash; a rewritten DNS answer is unchanged,
// SERVFAIL or a message that parses again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/response.h"
#include "base/json/json.h"
#include "feature/conn25/conn25.h"
#include "feature/conn25/datapath.h"
#include "feature/conn25/extension.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/packet/packet.h"

namespace {

using namespace feature::conn25;
namespace dm = net::dns::dnsmessage;

// Each pool holds just 256 addresses, so a long run can come close to using them up.
constexpr const char* kPools =
    R"({"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],"v6MagicIPPool":["fd00:1::-fd00:1::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]})";

// An empty result is accepted because makeServFail returns one when it cannot build its message.
// Anything else must parse to the end of its last section.
void checkParses(const std::string& in, const std::string& out) {
  if (out == in || out.empty()) return;
  dm::Parser p;
  dm::Header h;
  if (p.Start({reinterpret_cast<const uint8_t*>(out.data()), out.size()}, h)) abort();
  for (;;) {
    dm::Question q;
    base::Error err = p.NextQuestion(q);
    if (err == dm::ErrSectionDone) break;
    if (err) abort();
  }
  for (;;) {
    dm::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dm::ErrSectionDone) break;
    if (err || p.SkipBody()) abort();
  }
}

// Keeps the status of what a handler writes.
class Recorder final : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return h; }
  // The first status wins; later calls leave it alone.
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    // Writing a body without a status implies 200, as in HTTP servers generally.
    if (code == 0) code = 200;
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
  base::http::Header h;
  int code = 0;
};

// Has no system or state directory behind it, so the harness drives the extension only through its
// core and the request handler.
class NoSys : public ipnext::SafeBackend {
 public:
  base::Clock& Clock() override { return base::RealClock(); }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return ""; }
};

}  // namespace

// The first byte modulo 5 picks the target and the rest is its payload. The extension and the
// data-path handler live across inputs, so a result can depend on earlier ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoSys sb;
  static extension* e = [] {
    auto* x = new extension(types::logger::Discard, sb);
    auto n = std::make_shared<larkcfg::Node>();
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
        std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(
            R"({"name":"app","domains":["app.example","*.w.example"],"connectors":["tag:k"]})")};
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] =
        std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(kPools)};
    // Dereferenced unchecked because the capabilities above are fixed.
    x->core().reconfig(*configFromNodeView(larkcfg::NodeView(n)));
    return x;
  }();
  // Nothing here advances this clock.
  static base::FakeClock clock;
  static datapathHandler dp(e->core(), types::logger::Discard, clock);
  // Must come before data[0] is read and before size - 1, which would wrap.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {  // capabilities: apps, then pools, split by NUL
      // Without a NUL, i is npos: the whole input becomes the apps value and the pools capability
      // stays absent, which differs from an empty one.
      size_t i = in.find('\0');
      auto n = std::make_shared<larkcfg::Node>();
      n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
          std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(std::string(in.substr(0, i)))};
      if (i != std::string_view::npos) {
        n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] =
            std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(std::string(in.substr(i + 1)))};
      }
      n->Tags = std::vector<std::string>{"tag:k"};
      auto c = configFromNodeView(larkcfg::NodeView(n));
      if (c) {
        // A separate object keeps fuzzed configurations out of the shared extension that the other
        // cases rely on.
        Conn25 local(types::logger::Discard, clock);
        local.reconfig(std::move(*c));
        (void)local.getMagicRange();
        (void)local.cfg()->getAppsForConnectorDomain(*normalizeDNSName("x.app.example"), true);
      }
      break;
    }
    case 1: {  // a DNS answer
      std::string msg(in);
      checkParses(msg, e->core().mapDNSResponse(msg));
      // The harness itself takes nothing off the registration queue, whose default capacity is 64,
      // so it resets at half of that to keep new assignments possible. The reconfig below then
      // lets the client read its address sets again.
      if (e->core().client_.queue().Len() > 32) e->core().client_.reset();
      if (e->core().client_.queue().Len() == 0) e->core().client_.reconfig();
      break;
    }
    case 2: {  // a transit-IP request body
      Recorder w;
      auto r = base::http::NewRequest(base::Background(), "POST", "http://100.64.0.9/",
                                      base::http::BodyOf(std::string(in)));
      auto peer = std::make_shared<larkcfg::Node>();
      // One address of each family, so requests for IPv4 and IPv6 transit addresses both find a
      // peer address.
      peer->Addresses =
          std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.2/32"),
                                           *base::netip::ParsePrefix("fd7a:115c:a1e0::2/128")};
      larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
      serveConnectorTransitIP(e, larkcfg::NodeView(peer), caps, larkcfg::NodeView(), w, *r);
      // A code still at 0 aborts too, so the handler must always write a reply.
      if (w.code != 200 && w.code != 400) abort();
      break;
    }
    default: {  // a packet through one of the hooks
      // A mutable copy, since the fuzzer's bytes are const and the hooks rewrite packets. It must
      // outlive p.
      std::vector<uint8_t> buf(in.begin(), in.end());
      net::packet::Parsed p;
      p.Decode(buf);
      // Remainder 3 is the tun side and 4 the WireGuard side.
      auto v = data[0] % 5 == 3 ? dp.HandlePacketFromTunDevice(p, nullptr)
                                : dp.HandlePacketFromWireGuard(p, nullptr);
      if (v != wgengine::filter::Response::Accept && v != wgengine::filter::Response::Drop) {
        abort();
      }
      // dp is static, so its flows would otherwise pile up over the whole run.
      if (dp.clientFlowTable.size() > 1000) dp.ClearAllActiveFlows();
      break;
    }
  }
  return 0;
}
