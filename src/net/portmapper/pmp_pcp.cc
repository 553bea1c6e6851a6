// NAT-PMP and PCP: the datagrams, the two mapping records and the mapping attempt.
#include <cstring>

#include "base/endian.h"
#include "base/format.h"
#include "base/rand.h"
#include "net/portmapper/internal.h"
#include "net/portmapper/portmapper.h"

namespace net::portmapper {
namespace {

constexpr uint8_t kPMPVersion = 0;
constexpr uint8_t kPCPVersion = 2;
constexpr uint8_t kPMPOpMapPublicAddr = 0;
constexpr uint8_t kPMPOpMapUDP = 1;
constexpr uint8_t kPCPOpAnnounce = 0;
constexpr uint8_t kPCPOpMap = 1;
constexpr uint8_t kOpReply = 0x80;
constexpr uint8_t kPCPUDPProto = 17;
// Total time for PMP or PCP answers in one attempt, after which UPnP is tried.
constexpr base::Duration kReplyWait = 250 * base::Millisecond;
// How fresh a probe must be for its silence about PMP and PCP to count. A probe 2 seconds old lets
// the attempt go straight to UPnP; one 6 seconds old does not.
constexpr base::Duration kUseProbeWithin = 5 * base::Second;

void putAddr16(uint8_t* p, Addr a) {
  auto b = a.As16();
  std::memcpy(p, b.data(), 16);
}

// Unmap turns an IPv4-mapped address back into plain IPv4, so later Is4 tests and comparisons see
// the usual form.
Addr readAddr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::netip::AddrFrom16(b).Unmap();
}

// Builds the 24 bytes common to PCP requests: version, opcode, two reserved zero bytes, the
// lifetime at 4 and the client address at 8. Opcode data, if any, starts at byte 24.
std::array<uint8_t, 24> pcpHeader(uint8_t op, uint32_t lifetime, Addr client) {
  std::array<uint8_t, 24> b{};
  b[0] = kPCPVersion;
  b[1] = op;
  base::PutBe32(&b[4], lifetime);
  putAddr16(&b[8], client);
  return b;
}

}  // namespace

std::string pmpResultCode::String() const {
  switch (v) {
    case 0: return "OK";
    case 1: return "UnsupportedVersion";
    case 2: return "NotAuthorized";
    case 3: return "NetworkFailure";
    case 4: return "OutOfResources";
    case 5: return "UnsupportedOpcode";
  }
  // Codes outside the table keep their number, so 7 prints as pmpResultCode(7).
  return base::Sprintf("pmpResultCode(%d)", v);
}

std::string pcpResultCode::String() const {
  switch (v) {
    case 0: return "OK";
    case 2: return "NotAuthorized";
    case 12: return "AddressMismatch";
  }
  return base::Sprintf("pcpResultCode(%d)", v);
}

std::string pmpResponse::String() const {
  return base::Sprintf(
      "{OpCode:%d ResultCode:%s SecondsSinceEpoch:%d MappingValidSeconds:%d InternalPort:%d "
      "ExternalPort:%d PublicAddr:%v}",
      OpCode, ResultCode.String(), SecondsSinceEpoch, MappingValidSeconds, InternalPort,
      ExternalPort, PublicAddr.IsValid() ? PublicAddr.String() : std::string("invalid IP"));
}

std::string pcpResponse::String() const {
  return base::Sprintf("{OpCode:%d ResultCode:%s Lifetime:%d Epoch:%d}", OpCode,
                       ResultCode.String(), Lifetime, Epoch);
}

std::array<uint8_t, 2> pmpPublicAddrRequest() { return {kPMPVersion, kPMPOpMapPublicAddr}; }

// Bytes 2 and 3 are reserved and stay zero. Integers are big-endian: local port 5000 is stored as
// 13 88 at offset 4, and a lifetime of 7200 as 00 00 1c 20 at offset 8. A lifetime of 0 asks for
// deletion.
std::array<uint8_t, 12> buildPMPRequestMappingPacket(uint16_t localPort, uint16_t prevPort,
                                                     uint32_t lifetimeSec) {
  std::array<uint8_t, 12> b{};
  b[0] = kPMPVersion;
  b[1] = kPMPOpMapUDP;
  base::PutBe16(&b[4], localPort);
  base::PutBe16(&b[6], prevPort);
  base::PutBe32(&b[8], lifetimeSec);
  return b;
}

// The MAP data follows the header: nonce at 24, protocol at 36, three reserved zero bytes,
// internal port at 40, suggested external port at 42 and suggested address at 44. The previous
// port and address are only hints that the gateway may ignore.
std::array<uint8_t, 60> buildPCPRequestMappingPacket(Addr myIP, uint16_t localPort,
                                                     uint16_t prevPort, uint32_t lifetimeSec,
                                                     Addr prevExternalIP, const pcpNonce& nonce) {
  std::array<uint8_t, 60> b{};
  auto h = pcpHeader(kPCPOpMap, lifetimeSec, myIP);
  std::memcpy(b.data(), h.data(), h.size());
  std::memcpy(&b[24], nonce.data(), nonce.size());
  b[36] = kPCPUDPProto;
  base::PutBe16(&b[40], localPort);
  base::PutBe16(&b[42], prevPort);
  putAddr16(&b[44], prevExternalIP);
  return b;
}

std::array<uint8_t, 24> pcpAnnounceRequest(Addr myIP) { return pcpHeader(kPCPOpAnnounce, 0, myIP); }

// The 12-byte minimum covers every fixed read up to the opcode branches, which then demand an
// exact size: 16 for a mapping answer, 12 for a public address answer. Other opcodes return with
// just the common fields set.
std::optional<pmpResponse> parsePMPResponse(std::span<const uint8_t> b) {
  if (b.size() < 12 || b[0] != kPMPVersion) return std::nullopt;
  pmpResponse r;
  r.OpCode = b[1];
  r.ResultCode.v = base::Be16(&b[2]);
  r.SecondsSinceEpoch = base::Be32(&b[4]);
  // Answers carry the request opcode plus 0x80, so the answer to a UDP mapping request (1) has
  // opcode 0x81.
  if (r.OpCode == kOpReply + kPMPOpMapUDP) {
    if (b.size() != 16) return std::nullopt;
    r.InternalPort = base::Be16(&b[8]);
    r.ExternalPort = base::Be16(&b[10]);
    r.MappingValidSeconds = base::Be32(&b[12]);
  } else if (r.OpCode == kOpReply + kPMPOpMapPublicAddr) {
    if (b.size() != 12) return std::nullopt;
    auto a = base::netip::AddrFrom4({b[8], b[9], b[10], b[11]});
    if (!a.IsUnspecified()) r.PublicAddr = a;
  }
  return r;
}

// Reads only the common header, so it serves answers of different opcodes; the result code is left
// for the caller to judge.
std::optional<pcpResponse> parsePCPResponse(std::span<const uint8_t> b) {
  if (b.size() < 24 || b[0] != kPCPVersion) return std::nullopt;
  pcpResponse r;
  r.OpCode = b[1];
  r.ResultCode.v = b[3];
  r.Lifetime = base::Be32(&b[4]);
  r.Epoch = base::Be32(&b[8]);
  return r;
}

// Fills only what the datagram holds. The caller must still set c, gw and internal, as Release
// needs them, and must check the nonce against its request.
base::Result<pcpMapping> parsePCPMapResponse(std::span<const uint8_t> b, base::Time now) {
  if (b.size() < 60) return base::Unexpected(base::NewError("Does not appear to be PCP MAP response"));
  auto h = parsePCPResponse(b);
  if (!h) return base::Unexpected(base::NewError("Invalid PCP common header"));
  if (h->ResultCode.v == 2) {
    return base::Unexpected(base::NewError("PCP is implemented but not enabled in the router"));
  }
  if (h->ResultCode.v != 0) {
    return base::Unexpected(base::Errorf("PCP response not ok, code %d", h->ResultCode.v));
  }
  pcpMapping m;
  m.external = base::netip::AddrPortFrom(readAddr16(&b[44]), base::Be16(&b[42]));
  // Widening to 64 bits before multiplying avoids overflow: the largest lifetime, 4294967295
  // seconds, is about 4.29e18 nanoseconds and still fits.
  const base::Duration life = int64_t(h->Lifetime) * base::Second;
  m.goodUntil = now.Add(life);
  // Renewal falls due at half the lifetime: with 7200 seconds granted, after 3600, leaving the
  // other half for retries.
  m.renewAfter = now.Add(life / 2);
  m.epoch = h->Epoch;
  // Kept because a later renewal or release must present the same nonce to address this mapping.
  std::memcpy(m.nonce.data(), &b[24], 12);
  return m;
}

std::string pmpMapping::MappingDebug() const {
  return base::Sprintf("pmpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, epoch:%v}",
                       gw, external, internal, renewAfter.Unix(), goodUntil.Unix(), epoch);
}

std::string pcpMapping::MappingDebug() const {
  return base::Sprintf("pcpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, nonce:%x}",
                       gw, external, internal, renewAfter.Unix(), goodUntil.Unix(),
                       std::span<const uint8_t>(nonce));
}

// Deletes by requesting lifetime 0 for the same internal port. It is best effort: no answer is
// awaited, and without a socket the gateway's mapping is left to expire.
void pmpMapping::Release(const base::Context& ctx) {
  auto uc = c->listenPacket(ctx);
  if (!uc) return;
  auto pkt = buildPMPRequestMappingPacket(internal.Port(), external.Port(), 0);
  (void)(*uc)->WriteTo(pkt, gw);
  (*uc)->Close();
}

void pcpMapping::Release(const base::Context& ctx) {
  auto uc = c->listenPacket(ctx);
  if (!uc) return;
  // The suggested address has to be of the mapping's family; an invalid external address falls
  // back to IPv4.
  const Addr unspec = external.Addr().IsValid() && !external.Addr().Is4()
                          ? base::netip::IPv6Unspecified()
                          : base::netip::IPv4Unspecified();
  auto pkt = buildPCPRequestMappingPacket(internal.Addr(), internal.Port(), 0, 0, unspec, nonce);
  (void)(*uc)->WriteTo(pkt, gw);
  (*uc)->Close();
}

// ---- the epoch rules ----------------------------------------------------------------------------

void Client::maybeInvalidatePMPMappingLocked(uint32_t epoch) {
  // The caller must hold mu_, since mapping_ and the cached public address change together here.
  mu_.AssertHeld();
  // A zero epoch is ignored rather than read as a restart.
  if (epoch == 0) return;
  auto* m = dynamic_cast<pmpMapping*>(mapping_.get());
  // The epoch counts the gateway's uptime, so a smaller value means it restarted and lost its
  // mappings: stored 5000, returned 12 drops the mapping. Mappings of another type are left alone.
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PMP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  // Comes after the log line because m points into mapping_ and may dangle once it is reset.
  mapping_.reset();
  // The cached address came from before the restart, so it goes too and the next attempt has to
  // ask for it again.
  pmpPubIP_ = Addr();
  pmpPubIPTime_ = base::Time();
}

void Client::maybeInvalidatePCPMappingLocked(uint32_t epoch) {
  mu_.AssertHeld();
  if (epoch == 0) return;
  auto* m = dynamic_cast<pcpMapping*>(mapping_.get());
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PCP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  // Clears the record of having seen PCP, so earlier sightings no longer steer the next attempt
  // towards it.
  pcpSawTime_ = base::Time();
}

// ---- the attempt --------------------------------------------------------------------------------

base::Result<Client::createResult> Client::upnpFallback(const base::Context& ctx, Addr gw,
                                                        uint16_t prevPort, AddrPort internal,
                                                        std::string_view failLog) {
  // The mapping pointer stays null here; createOrGetMapping fills it in from mapping_ at the end.
  if (auto ext = getUPnPPortMapping(ctx, gw, prevPort, internal)) return createResult{nullptr, *ext};
  if (!failLog.empty() && debug_.VerboseLogs) logf_("%s", failLog);
  return base::Unexpected(MakeNoMappingError(ErrNoServices));
}

base::Result<Client::createResult> Client::createOrGetMapping(const base::Context& ctx) {
  if (debug_.disableAll()) return base::Unexpected(MakeNoMappingError(ErrDisabled));
  if (debug_.DisableUPnP() && debug_.DisablePCP() && debug_.DisablePMP()) {
    return base::Unexpected(MakeNoMappingError(ErrNoServices));
  }
  const auto g = gatewayAndSelfIP();
  if (!g.ok) return base::Unexpected(MakeNoMappingError(ErrGatewayUnsupported));
  if (!g.gw.Is4()) return base::Unexpected(MakeNoMappingError(ErrGatewayNotIPv4));

  // Taken once, so the renewal test and the probe age test judge the same instant.
  const base::Time start = now();
  bool reused = false;
  // The lambda gives the attempt its own scope: whichever way it returns, its locks, socket and
  // context watch are gone before mu_ is taken again below.
  auto res = [&]() -> base::Result<createResult> {
    std::unique_lock lk(mu_);
    const uint16_t localPort = localPort_;
    const AddrPort internal = base::netip::AddrPortFrom(g.self, localPort);
    uint16_t prevPort = 0;
    if (mapping_) {
      // A mapping is reused without traffic only until its renewal time, not until it expires.
      if (start.Before(mapping_->RenewAfter())) {
        reused = true;
        return createResult{nullptr, mapping_->External()};
      }
      // Asking for the old external port again gives peers that know it a chance to keep working
      // after the renewal.
      prevPort = mapping_->External().Port();
    }
    if (debug_.DisablePCP() && debug_.DisablePMP()) {
      lk.unlock();
      return upnpFallback(ctx, g.gw, prevPort, internal,
                          "fallback to UPnP due to PCP and PMP being disabled failed");
    }
    const bool haveRecentPMP = sawPMPRecentlyLocked();
    const bool haveRecentPCP = sawPCPRecentlyLocked();
    pmpMapping m;
    m.c = this;
    m.gw = base::netip::AddrPortFrom(g.gw, kPMPPort);
    m.internal = internal;
    // With a recently learned public address only the port is missing, so the address request
    // below is skipped.
    if (haveRecentPMP) m.external = base::netip::AddrPortFrom(pmpPubIP_, 0);
    // A recent probe that found neither protocol makes waiting for their answers pointless.
    if (lastProbe_.After(start.Add(-kUseProbeWithin)) && !haveRecentPMP && !haveRecentPCP) {
      lk.unlock();
      return upnpFallback(ctx, g.gw, prevPort, internal,
                          "fallback to UPnP due to no PCP and PMP failed");
    }
    pcpNonce nonce;
    // Renewing a PCP mapping needs its original nonce, or the gateway would not take the request
    // as coming from the owner. The cast yields null when there is no mapping or it is of another
    // type, and a random nonce is then made.
    if (auto* pm = dynamic_cast<pcpMapping*>(mapping_.get())) {
      nonce = pm->nonce;
    } else {
      base::CryptoRandom(nonce);
    }
    // mu_ is not held during the network exchange; the values needed from it were copied above.
    lk.unlock();

    auto uc = listenPacket(ctx);
    if (!uc) return base::Unexpected(uc.error());
    auto& conn = **uc;
    struct closer {
      base::net::PacketConn& c;
      ~closer() { c.Close(); }
    } closeConn{conn};
    (void)conn.SetReadDeadline(base::RealClock().Now().Add(kReplyWait));
    // Ends a blocked read when the caller's context ends. Locals are destroyed in reverse order,
    // so stopIt ends the watch before closeConn closes the socket and uc frees it.
    auto stopWatch = closeCloserOnContextDone(ctx, &conn);
    struct stopper {
      std::function<void()>& f;
      ~stopper() { f(); }
    } stopIt{stopWatch};

    // PCP is chosen if PMP is disabled or if only PCP was seen recently. When both or neither were
    // seen, PMP is used unless it is disabled.
    const bool preferPCP =
        !debug_.DisablePCP() && (debug_.DisablePMP() || (!haveRecentPMP && haveRecentPCP));
    if (preferPCP) {
      auto pkt = buildPCPRequestMappingPacket(g.self, localPort, prevPort, kMapLifetimeSec,
                                              base::netip::IPv4Unspecified(), nonce);
      if (auto w = conn.WriteTo(pkt, m.gw); !w) return base::Unexpected(w.error());
    } else {
      // Address and mapping are separate PMP requests sent back to back; the loop below accepts
      // their answers in either order.
      if (!m.external.Addr().IsValid()) {
        if (auto w = conn.WriteTo(pmpPublicAddrRequest(), m.gw); !w) {
          return base::Unexpected(w.error());
        }
      }
      auto pkt = buildPMPRequestMappingPacket(localPort, prevPort, kMapLifetimeSec);
      if (auto w = conn.WriteTo(pkt, m.gw); !w) return base::Unexpected(w.error());
    }

    std::array<uint8_t, 1500> buf;
    // The read deadline was set once before the loop, so stray or malformed packets cannot prolong
    // the wait.
    for (;;) {
      auto r = conn.ReadFrom(buf);
      if (!r) {
        // An ended context closes the socket and so also shows up as a read error. It is returned
        // as such; other read errors, normally the deadline, lead on to UPnP.
        if (ctx.Err()) return base::Unexpected(r.error());
        return upnpFallback(ctx, g.gw, prevPort, internal, "");
      }
      // A dual-stack socket may report an IPv4 sender in mapped form, which would never equal m.gw
      // without Unmap.
      const auto src = base::netip::AddrPortFrom(r->second.Addr().Unmap(), r->second.Port());
      if (src != m.gw) continue;
      std::span<const uint8_t> pkt(buf.data(), r->first);
      if (pkt.empty()) continue;
      if (pkt[0] == kPMPVersion) {
        auto pres = parsePMPResponse(pkt);
        if (!pres) {
          logf_("unexpected PMP response: % 02x", pkt);
          continue;
        }
        if (pres->ResultCode.v != 0) {
          return base::Unexpected(MakeNoMappingError(
              base::Errorf("PMP response Op=0x%x,Res=0x%x", pres->OpCode, pres->ResultCode.v)));
        }
        if (pres->OpCode == kOpReply + kPMPOpMapPublicAddr) {
          // Each answer replaces only its own half of external and keeps the other, which is what
          // makes the order irrelevant.
          m.external = base::netip::AddrPortFrom(pres->PublicAddr, m.external.Port());
        } else if (pres->OpCode == kOpReply + kPMPOpMapUDP) {
          m.external = base::netip::AddrPortFrom(m.external.Addr(), pres->ExternalPort);
          const auto t = now();
          const base::Duration life = int64_t(pres->MappingValidSeconds) * base::Second;
          m.goodUntil = t.Add(life);
          m.renewAfter = t.Add(life / 2);
          m.epoch = pres->SecondsSinceEpoch;
        }
        if (m.externalValid()) {
          // m is local to this attempt, so a shared copy is stored. Until external is complete
          // nothing is published, and the previous mapping stays in place.
          auto stored = std::make_shared<pmpMapping>(m);
          std::lock_guard lk2(mu_);
          mapping_ = stored;
          return createResult{nullptr, stored->external};
        }
        continue;
      }
      if (pkt[0] == kPCPVersion) {
        // The size test must come first: the nonce occupies bytes 24 to 35, so 36 bytes are needed
        // for the comparison. A mismatch is skipped, not fatal, since the right answer may still
        // arrive.
        if (pkt.size() < 36 || std::memcmp(&pkt[24], nonce.data(), 12) != 0) {
          logf_("ignoring PCP response with missing or mismatched nonce");
          continue;
        }
        auto pm = parsePCPMapResponse(pkt, now());
        if (!pm) {
          logf_("failed to get PCP mapping: %v", pm.error());
          return base::Unexpected(MakeNoMappingError(ErrNoServices));
        }
        auto stored = std::make_shared<pcpMapping>(*pm);
        // Completes the fields parsePCPMapResponse leaves unset; this has to happen before the
        // mapping is published under the lock.
        stored->c = this;
        stored->internal = internal;
        stored->gw = m.gw;
        std::lock_guard lk2(mu_);
        mapping_ = stored;
        return createResult{stored, stored->external};
      }
      logf_("unknown PMP/PCP version number: %d %v", pkt[0], pkt);
      return base::Unexpected(MakeNoMappingError(ErrNoServices));
    }
  }();
  if (!res) return res;

  std::lock_guard lk(mu_);
  std::string typ = mapping_ ? mapping_->MappingType() : "none";
  // Marks in the log that no new mapping was negotiated, for example existing-pcp if that is the
  // stored mapping's type name.
  if (reused) typ = "existing-" + typ;
  const auto t = now();
  // mu_ was free between storing the mapping and this point, so another thread may have dropped
  // it. The external address is still returned, with no mapping attached.
  if (!mapping_) {
    logf_("[unexpected] no error but no stored mapping: now=%d external=%v type=%s", t.Unix(),
          res->external, typ);
    res->m = nullptr;
    return res;
  }
  // The reuse, PMP and UPnP paths return a null pointer, so the mapping is attached here for all
  // of them in one place.
  res->m = mapping_;
  if (debug_.VerboseLogs) {
    logf_("successfully obtained mapping: now=%d external=%v type=%s mapping=%s", t.Unix(),
          res->external, typ, mapping_->MappingDebug());
  } else {
    logf_("[v1] successfully obtained mapping: now=%d external=%v type=%s goodUntil=%d renewAfter=%d",
          t.Unix(), res->external, typ, mapping_->GoodUntil().Unix(), mapping_->RenewAfter().Unix());
  }
  return res;
}

}  // namespace net::portmapper
