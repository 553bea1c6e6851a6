// The probe: which of NAT-PMP, PCP and UPnP the gateway offers.
#include <atomic>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "net/portmapper/internal.h"
#include "net/portmapper/portmapper.h"

namespace net::portmapper {
namespace {

constexpr base::Duration kProbeWait = 250 * base::Millisecond;
constexpr base::Duration kExtraWait = 50 * base::Millisecond;
constexpr size_t kMaxUPnPAnswers = 11;
constexpr std::string_view kIGDMarker = ":InternetGatewayDevice:";

bool hasIGDMarker(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.find(kIGDMarker) != std::string_view::npos;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<portmappertype::ProbeResult> Client::Probe(const base::Context& ctx) {
  portmappertype::ProbeResult res;
  if (debug_.disableAll()) return base::Unexpected(ErrDisabled);
  const auto g = gatewayAndSelfIP();
  if (!g.ok) return base::Unexpected(ErrGatewayUnsupported);

  auto uc = listenPacket(base::Background());
  if (!uc) {
    logf_("ProbePCP: %v", uc.error());
    return base::Unexpected(uc.error());
  }
  auto& conn = **uc;
  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeWait);
  auto stopWatch = closeCloserOnContextDone(pctx, &conn);

  const auto pxpAddr = base::netip::AddrPortFrom(g.gw, kPMPPort);
  if (sawPMPRecently()) {
    res.PMP = true;
  } else if (!debug_.DisablePMP()) {
    metrics().pmpSent->Add(1);
    (void)conn.WriteTo(pmpPublicAddrRequest(), pxpAddr);
  }
  if (sawPCPRecently()) {
    res.PCP = true;
  } else if (!debug_.DisablePCP()) {
    metrics().pcpSent->Add(1);
    (void)conn.WriteTo(pcpAnnounceRequest(g.self), pxpAddr);
  }
  if (sawUPnPRecently()) {
    res.UPnP = true;
  } else if (!debug_.DisableUPnP()) {
    metrics().upnpSent->Add(1);
    const auto group = base::netip::AddrPortFrom(base::netip::MustParseAddr("239.255.255.250"), kUPnPPort);
    (void)conn.WriteTo(bytesOf(kUPnPSearchAll), base::netip::AddrPortFrom(g.gw, kUPnPPort));
    (void)conn.WriteTo(bytesOf(kUPnPSearchAll), group);
    (void)conn.WriteTo(bytesOf(kUPnPSearchIGD), group);
  }

  bool heardPCP = false;
  auto timerFired = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Timer> timer;
  std::vector<uPnPDiscoResponse> metas;
  base::Error err;
  std::array<uint8_t, 1500> buf;

  auto handlePxP = [&](std::span<const uint8_t> pkt) {
    if (auto pres = parsePCPResponse(pkt)) {
      if (pres->OpCode == 0x80 + 0) {
        {
          std::lock_guard lk(mu_);
          maybeInvalidatePCPMappingLocked(pres->Epoch);
          pcpSawTime_ = now();
        }
        heardPCP = true;
        switch (pres->ResultCode.v) {
          case 0:
            logf_("[v1] Got PCP response: epoch: %v", pres->Epoch);
            res.PCP = true;
            metrics().pcpOK->Add(1);
            return;
          case 2:
            res.PCP = false;
            metrics().pcpNotAuthorized->Add(1);
            return;
          case 12:
            res.PCP = false;
            metrics().pcpAddressMismatch->Add(1);
            return;
        }
      }
      metrics().pcpUnhandledResponseCode->Add(1);
      logf_("unexpected PCP probe response: %+v", pres->String());
    }
    if (auto pres = parsePMPResponse(pkt)) {
      if (pres->OpCode != 0x80 + 0) {
        logf_("unexpected PMP probe response opcode: %+v", pres->String());
        metrics().pmpUnhandledOpcode->Add(1);
        return;
      }
      switch (pres->ResultCode.v) {
        case 0: {
          metrics().pmpOK->Add(1);
          logf_("[v1] Got PMP response; IP: %v, epoch: %v",
                pres->PublicAddr.IsValid() ? pres->PublicAddr.String() : std::string("invalid IP"),
                pres->SecondsSinceEpoch);
          res.PMP = true;
          std::lock_guard lk(mu_);
          maybeInvalidatePMPMappingLocked(pres->SecondsSinceEpoch);
          pmpPubIP_ = pres->PublicAddr;
          pmpPubIPTime_ = now();
          return;
        }
        case 2:
          metrics().pmpNotAuthorized->Add(1);
          logf_("PMP probe failed due result code: %+v", pres->String());
          return;
        case 3:
          metrics().pmpNetworkFailure->Add(1);
          logf_("PMP probe failed due result code: %+v", pres->String());
          return;
        case 4:
          metrics().pmpOutOfResources->Add(1);
          logf_("PMP probe failed due result code: %+v", pres->String());
          return;
        default:
          metrics().pmpUnhandledResponseCode->Add(1);
          logf_("unexpected PMP probe response: %+v", pres->String());
          return;
      }
    }
  };

  auto handleUPnP = [&](std::span<const uint8_t> pkt, Addr src) {
    metrics().upnpResponse->Add(1);
    if (src != g.gw) logf_("UPnP discovery response from %v, but gateway IP is %v", src, g.gw);
    auto meta = parseUPnPDiscoResponse(pkt);
    if (!meta) {
      metrics().upnpParseErr->Add(1);
      logf_("unrecognized UPnP discovery response; ignoring: %v", meta.error());
      return;
    }
    metrics().upnpOK->Add(1);
    logf_("[v1] UPnP reply %+v, %q", meta->String(),
          std::string_view(reinterpret_cast<const char*>(pkt.data()), pkt.size()));
    res.UPnP = true;
    if (metas.size() >= kMaxUPnPAnswers) {
      logf_("too many UPnP responses: skipping");
      return;
    }
    metas.push_back(std::move(*meta));
  };

  for (;;) {
    if (heardPCP && res.PMP && res.UPnP && timerFired->load()) break;
    auto r = conn.ReadFrom(buf);
    if (!r) {
      if (!base::Is(pctx.Err(), base::DeadlineExceeded) || ctx.Err()) err = r.error();
      break;
    }
    if (!timer) {
      timer = base::RealClock().AfterFunc(kExtraWait, [timerFired] { timerFired->store(true); });
    }
    const Addr src = r->second.Addr().Unmap();
    const uint16_t port = r->second.Port();
    std::span<const uint8_t> pkt(buf.data(), r->first);
    if (port == kUPnPPort) {
      if (hasIGDMarker(pkt)) handleUPnP(pkt, src);
    } else if (port == kPMPPort) {
      // NAT-PMP and PCP answers count only from the gateway: another host on the LAN could
      // otherwise forge an epoch (dropping the mapping) or the public address.
      if (src != g.gw) continue;
      metrics().pxpResponse->Add(1);
      handlePxP(pkt);
    } else if (hasIGDMarker(pkt)) {
      logf_("UPnP discovery response from non-UPnP port %d", port);
      metrics().upnpResponseAlternatePort->Add(1);
      handleUPnP(pkt, src);
    }
  }

  if (res.UPnP && !metas.empty()) {
    metas = processUPnPResponses(std::move(metas));
    std::lock_guard lk(mu_);
    uPnPSawTime_ = now();
    bool changed = metas.size() != uPnPMetas_.size();
    for (size_t i = 0; !changed && i < metas.size(); i++) changed = !(metas[i] == uPnPMetas_[i]);
    if (changed) {
      std::string list = "[";
      for (size_t i = 0; i < metas.size(); i++) list += (i ? " " : "") + metas[i].String();
      list += "]";
      logf_("UPnP meta changed: %+v", list);
      uPnPMetas_ = metas;
      metrics().upnpUpdatedMeta->Add(1);
    }
  }
  if (timer) timer->Stop();
  stopWatch();
  cancel();
  conn.Close();
  if (err) return base::Unexpected(err);
  {
    std::lock_guard lk(mu_);
    lastProbe_ = now();
  }
  return res;
}

}  // namespace net::portmapper
