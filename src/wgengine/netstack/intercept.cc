// Which packets the stack takes from the TUN wrapper, where the packets it sends go, the three
// tasks that carry them there, and the user-space ping.
#include <cstring>

#include "base/format.h"
#include "util/clientmetric/clientmetric.h"
#include "envknob/envknob.h"
#include "net/lkaddr/lkaddr.h"
#include "net/packet/header.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/netstack/tcpforward.h"
#include "wgengine/netstack/tcpforward_tracked.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"

namespace wgengine::netstack {

using base::netip::Addr;
using base::netip::AddrPort;
using net::lktun::GRO;
using net::lktun::Response;
using net::packet::Parsed;
namespace ipp = types::ipproto;

namespace {

// The user-space ping's slots: at most this many run at once.
constexpr int kUserPingSlots = 20;
// Shared by the whole process, not held per Impl: startUserPing raises it, and the detached task
// lowers it when it ends.
std::atomic<int> userPingsRunning{0};

// The 8 bytes are the full ICMP echo header: type, code, checksum, identifier and sequence number.
bool isEchoRequest(const Parsed& p) {
  return (p.IPProto == ipp::ICMPv4 || p.IPProto == ipp::ICMPv6) && p.IsEchoRequest() &&
         p.Transport().size() >= 8;
}

// Reads 16 or 4 bytes at off without a bounds check, so the caller must first make sure the IP
// header is complete.
Addr addrAt(std::span<const uint8_t> b, size_t off, bool v6) {
  if (v6) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data() + off, 16);
    return base::netip::AddrFrom16(a);
  }
  return base::netip::AddrFrom4({b[off], b[off + 1], b[off + 2], b[off + 3]});
}

}  // namespace

int userPingsInFlight() { return userPingsRunning.load(); }

// Accept leaves the packet to the wrapper; DropSilently means it was consumed here, by a ping
// task, a direct reply or the stack. Only the last path can change the batch: linkEP_ returns the
// GRO to go on with, while the others return gro as it came.
std::pair<Response, GRO*> Impl::injectInbound(Parsed& p, net::lktun::Wrapper&, GRO* gro) {
  if (hungUp()) return {Response::DropSilently, gro};
  if (!shouldProcessInbound(p)) return {Response::Accept, gro};
  if (auto ip = shouldHandlePing(p)) {
    // The reply is built now, as its own copy, because the ping task runs on after this call has
    // returned.
    startUserPing(*ip, echoReplyFor(p), pingDirection::toWireGuard);
    return {Response::DropSilently, gro};
  }
  // The namespace's kernel answers no echo request (every address is its own there, and pings
  // to subnet hosts must be answered by the hosts): those to the node's own and its VIP service
  // addresses are answered here, toward the peer that sent them.
  if (isEchoRequest(p) && (isLocalIP(p.Dst.Addr()) || isVIPServiceIP(p.Dst.Addr()))) {
    // A reply that does not fit gives length 0 and nothing is sent, yet the request still counts
    // as consumed.
    uint8_t reply[net::lktun::kMaxPacketSize];
    if (size_t n = echoReplyInto(p, reply)) InjectOutbound(std::span(reply, n));
    return {Response::DropSilently, gro};
  }
  return {Response::DropSilently, linkEP_->gro(p, gro)};
}

// The first rule that settles the question wins, so the order matters: the InterceptInbound hook
// overrides the rest, and the VIP service and via rules return before the general subnet and local
// ones are reached.
bool Impl::shouldProcessInbound(Parsed& p) {
  if (InterceptInbound && InterceptInbound(p.Dst, p.IPProto)) return true;
  const Addr dst = p.Dst.Addr();
  const bool local = isLocalIP(dst);
  const bool service = isVIPServiceIP(dst);
  if (lb_ && p.IPProto == ipp::TCP && local) {
    auto& cache = dst.Is4() ? peerapiPort4Atomic_ : peerapiPort6Atomic_;
    uint32_t port;
    // The mask keeps SYN (0x02) and ACK (0x10). An opening SYN, 0x02, asks lb_ for the port; a
    // SYN-ACK, 0x12, or a data segment, 0x18 masked to 0x10, reads the cached port instead, which
    // spares a lookup per segment.
    if ((p.TCPFlags & 0x12) == 0x02) {
      auto found = lb_->PeerAPIPort(dst);
      port = found.value_or(0);
      // A failed lookup leaves the cached port alone, so later segments of connections already
      // open still match it.
      if (found) cache.exchange(port, std::memory_order_relaxed);
    } else {
      port = cache.load(std::memory_order_relaxed);
    }
    // Port 0 stands for "none found"; without the test, a packet addressed to port 0 would match
    // it.
    if ((port != 0 && p.Dst.Port() == port) || lb_->ShouldInterceptTCPPort(p.Dst.Port()))
      return true;
  }
  // Each path in this block returns, so ProcessSubnets and ProcessLocalIPs have no say over a
  // service address.
  if (service) {
    if (isEchoRequest(p)) return true;
    if (p.IPProto == ipp::TCP && lb_ && lb_->ShouldInterceptVIPServiceTCPPort(p.Dst)) return true;
    // A UDP flow the stack already serves.
    return p.IPProto == ipp::UDP && hasUDPEndpoint(p.Dst, p.Src);
  }
  const bool via = net::lkaddr::LarkspireViaRange().Contains(dst);
  // This answer is final for a via address that is not local: ProcessSubnets does not take it when
  // lb_ declines.
  if (p.IPVersion == 6 && !local && via) return lb_ && lb_->ShouldHandleViaIP(dst);
  if (ProcessLocalIPs && local) return true;
  // Below this line dst is the node's own address and ProcessLocalIPs is off, so the stack takes a
  // packet only if an endpoint in it already matches.
  if (!local) return ProcessSubnets;
  if (CheckLocalTransportEndpoints && (p.IPProto == ipp::TCP || p.IPProto == ipp::UDP)) {
    const bool found =
        p.IPProto == ipp::UDP ? hasUDPEndpoint(p.Dst, p.Src) : hasTCPEndpoint(p.Dst, p.Src);
    if (debugNetstack())
      logf_("[v2] FindTransportEndpoint: id=%+v found=%v", p.Dst.String() + "<-" + p.Src.String(),
            found);
    if (found) return true;
  }
  return false;
}

// Returns the address to ping on the requester's behalf, or nullopt when the request is not to be
// answered by a user-space ping. For a via address that is the unmapped address, not dst itself.
std::optional<Addr> Impl::shouldHandlePing(const Parsed& p) {
  if (!isEchoRequest(p)) return std::nullopt;
  const Addr dst = p.Dst.Addr();
  if (net::lkaddr::LarkspireViaRange().Contains(dst)) {
    if (lb_ && lb_->ShouldForwardToVia(dst)) return net::lkaddr::UnmapVia(dst);
    MetricViaHostScopedDropped().Add(1);
    return std::nullopt;
  }
  // Larkspire addresses are left out, so injectInbound goes on to its own echo reply for local and
  // service addresses.
  if (ProcessSubnets && !net::lkaddr::IsLarkspireIP(dst)) return dst;
  return std::nullopt;
}

// Returns the number of bytes written to out, or 0 when there is no reply: dst is invalid or
// unspecified, out is too small, or the header fails to marshal.
size_t echoReplyInto(const Parsed& p, std::span<uint8_t> out) {
  if (!p.Dst.Addr().IsValid() || p.Dst.Addr().IsUnspecified()) return 0;
  std::span<const uint8_t> payload = p.Payload();
  auto write = [&](const net::packet::Header& h) -> size_t {
    const size_t hl = size_t(h.Len()), n = hl + payload.size();
    if (n > out.size()) return 0;
    // out may hold leftover bytes, as the uninitialised array in injectInbound does, so the header
    // area is cleared first.
    std::memset(out.data(), 0, hl);
    // The payload must be in place before the header is finished, because the ICMP checksum covers
    // it.
    if (!payload.empty()) std::memcpy(out.data() + hl, payload.data(), payload.size());
    if (h.Marshal(out.first(n))) return 0;
    if (auto* c = dynamic_cast<const net::packet::HeaderChecksummer*>(&h))
      c->WriteChecksum(out.first(n));
    return n;
  };
  if (p.Dst.Addr().Is4()) {
    auto h = p.ICMP4Header();
    h.ToResponse();
    return write(h);
  }
  auto h = p.ICMP6Header();
  h.ToResponse();
  return write(h);
}

std::vector<uint8_t> echoReplyFor(const Parsed& p) {
  // Room for a header of up to 44 bytes; the resize then trims to what was written, so a failed
  // reply becomes an empty vector.
  std::vector<uint8_t> out(44 + p.Payload().size());
  out.resize(echoReplyInto(p, out));
  return out;
}

// Returns at once; the ping blocks a detached thread instead of the packet path. The prepared
// reply is injected only if the ping succeeds, so the requester sees silence when the target does
// not answer.
void Impl::startUserPing(Addr ip, std::vector<uint8_t> reply, pingDirection dir) {
  // A slot is taken before the task starts: the 21st request gets no task and no reply.
  int n = userPingsRunning.load();
  // A failed exchange reloads n, so the limit is tested again. If two callers both see 19, one
  // stores 20 and the other then reads 20 and returns; a separate check and add could let both in.
  do {
    if (n >= kUserPingSlots) return;
  } while (!userPingsRunning.compare_exchange_weak(n, n + 1));
  // The task captures copies of tundev_ and logf_ rather than this, since nothing joins it.
  std::thread([tun = tundev_, logf = logf_, ip, reply = std::move(reply), dir] {
    const base::Time start = base::Now();
    base::Error err = sendOutboundUserPing(ip, 3 * base::Second);
    const base::Duration d = base::Since(start);
    if (err) {
      // Only quick failures are logged. A target that stays silent uses up the 3-second wait and
      // fails without a log line.
      if (d < 500 * base::Millisecond) logf("exec ping of %v failed in %v: %v", ip, d, err);
    } else {
      if (debugNetstack()) logf("exec pinged %v in %v", ip, d);
      if (dir == pingDirection::toWireGuard) {
        // The wrapper refuses a reply longer than its largest packet; an empty one is not sent.
        if (!reply.empty()) {
          if (base::Error e = tun->InjectOutbound(reply))
            logf("InjectOutbound ping response: %v", e);
        }
      } else if (base::Error e = tun->InjectInboundCopy(reply)) {
        logf("InjectInboundCopy ping response: %v", e);
      }
    }
    // Lowered after the reply is injected, so a slot covers the whole task and not just the ping.
    userPingsRunning.fetch_sub(1);
  }).detach();
}

base::Error sendOutboundUserPing(const Addr& ip, base::Duration) {
  winapi::Command cmd;
  // A full path, so the program is not looked up through the search path.
  cmd.path = winapi::KnownFolder("System") + "/ping.exe";
  // One echo request, with a wait of 3000 milliseconds for its reply.
  cmd.args = {"-n", "1", "-w", "3000", ip.String()};
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kPipe;
  cmd.stderr_to_stdout = true;
  auto p = winapi::Process::Start(cmd);
  if (!p) return p.error();
  std::string out;
  uint8_t buf[1024];
  // The pipe is drained before Wait: a child blocked on a full pipe would not exit. A read error
  // ends the loop just as end of output does.
  for (;;) {
    auto n = (*p)->ReadStdout(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (base::Error err = (*p)->Wait()) return err;
  // The exit status is not enough, as ping.exe can report success when a router answers that the
  // host is unreachable.
  if (!windowsPingOutputIsSuccess(ip, out))
    return base::NewError("unsuccessful ICMP reply received");
  return nullptr;
}

bool windowsPingOutputIsSuccess(const Addr& ip, std::string_view out) {
  const std::string needle = " " + ip.String() + ": ";
  while (true) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (size_t at = line.find(needle); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + needle.size());
      // Replies to IPv6 echo requests carry only the time ("time=5ms", "time<1ms").
      if (ip.Is6() && (rest.starts_with("time=") || rest.starts_with("time<"))) return true;
      int count = 0;
      for (char c : rest) {
        if (c == '=') count++;
        // "time<1ms" stands in for "time=1ms", so '<' counts as the second sign, right after the
        // one in "bytes=".
        if (c == '<' && count == 1) count++;
      }
      if (count == 3) return true;
    }
    // Tested after the line is examined, so a last line without a newline is still checked.
    if (nl == std::string_view::npos) return false;
    out = out.substr(nl + 1);
  }
}

// The counterpart of injectInbound for packets that come from this host: it takes those for the
// service addresses, active VIP services and handled via addresses, and accepts the rest.
std::pair<Response, GRO*> Impl::handleLocalPackets(Parsed& p, net::lktun::Wrapper&, GRO* gro) {
  if (hungUp()) return {Response::DropSilently, gro};
  const Addr dst = p.Dst.Addr();
  if (dst == net::lkaddr::LarkspireServiceIP() || dst == net::lkaddr::LarkspireServiceIPv6())
    return {Response::DropSilently, linkEP_->gro(p, gro)};
  const auto vipMap = atomicIPVIPServiceMap_.Load();
  if (auto it = vipMap->find(dst); it != vipMap->end()) {
    // A service known but not active here is left to the wrapper. For an active one, TCP goes to
    // the stack and other protocols are dropped.
    if (!atomicActiveVIPServices_.Load()->count(it->second)) return {Response::Accept, gro};
    if (p.IPProto != ipp::TCP) return {Response::DropSilently, gro};
    if (debugNetstack())
      logf_("netstack: intercepting local VIP service packet: proto=%v dst=%v src=%v", p.IPProto,
            p.Dst, p.Src);
    return {Response::DropSilently, linkEP_->gro(p, gro)};
  }
  if (!(net::lkaddr::LarkspireViaRange().Contains(dst) && p.IPVersion == 6 && !isLocalIP(dst) &&
        lb_ && lb_->ShouldHandleViaIP(dst)))
    return {Response::Accept, gro};
  if (debugNetstack())
    logf_("netstack: handling local 4via6 packet: version=%d proto=%v dst=%v src=%v",
          int(p.IPVersion), p.IPProto, p.Dst, p.Src);
  if (auto ip = shouldHandlePing(p)) {
    logf_("netstack: handling local 4via6 ping: dst=%v pingIP=%v", dst, *ip);
    // The request came from this host, so the reply goes back through InjectInboundCopy instead of
    // out to a peer.
    startUserPing(*ip, echoReplyFor(p), pingDirection::toHost);
    return {Response::DropSilently, gro};
  }
  return {Response::DropSilently, linkEP_->gro(p, gro)};
}

// The host test must come first: a packet from the service address to the node's own address also
// passes isSelfDst, and would loop back into the stack instead of reaching the host.
outboundQueue Impl::outboundQueueForPacket(const PacketBuffer& pkt) const {
  if (shouldSendToHost(pkt)) return outboundQueueHost;
  if (isSelfDst(pkt)) return outboundQueueLoopback;
  return outboundQueueWireGuard;
}

// Decides mainly by source, since these are packets the stack sends while answering as a service,
// VIP or via address. A truncated packet or unknown version gives false.
bool Impl::shouldSendToHost(const PacketBuffer& pkt) const {
  auto b = pkt.Bytes();
  const uint8_t v = b.empty() ? 0 : b[0] >> 4;
  if (v == 6 && b.size() >= 40) {
    const Addr src = addrAt(b, 8, true), dst = addrAt(b, 24, true);
    if (src == net::lkaddr::LarkspireServiceIPv6()) return true;
    if (isVIPServiceIP(src) && isLocalIP(dst)) {
      if (debugNetstack())
        logf_("netstack: sending VIP service packet to host: src=%v dst=%v", src, dst);
      return true;
    }
    if (!net::lkaddr::LarkspireViaRange().Contains(src)) return false;
    if (!lb_ || !lb_->ShouldHandleViaIP(src)) return false;
    // A via source alone is not enough: replies to a peer carry one too, and those must go out
    // over WireGuard.
    return isLocalIP(dst);
  }
  if (v == 4 && b.size() >= 20) {
    const Addr src = addrAt(b, 12, false), dst = addrAt(b, 16, false);
    if (src == net::lkaddr::LarkspireServiceIP()) return true;
    if (!isVIPServiceIP(src)) return false;
    if (!isLocalIP(dst)) return false;
    if (debugNetstack())
      logf_("netstack: sending VIP service packet to host: src=%v dst=%v", src, dst);
    return true;
  }
  if (debugNetstack()) logf_("netstack: unexpected packet in shouldSendToHost: %T", "PacketBuffer");
  return false;
}

bool Impl::isSelfDst(const PacketBuffer& pkt) const {
  auto b = pkt.Bytes();
  const uint8_t v = b.empty() ? 0 : b[0] >> 4;
  if (v == 6 && b.size() >= 40) return isLocalIP(addrAt(b, 24, true));
  if (v == 4 && b.size() >= 20) return isLocalIP(addrAt(b, 16, false));
  return false;
}

// Runs until ctx_ is cancelled, handing over one packet at a time, which is why a single slab and
// one-element arrays can be reused.
void Impl::injectToHost() {
  // One scratch area for every packet: the tunnel MTU plus room for the write offset.
  std::vector<uint8_t> slab(linkEP_->MTU() + 32 + net::lktun::WritePacketStartOffset);
  wireguard::tun::ReadPacket slabPkt[1];
  std::span<uint8_t> slabBuf[1];
  for (;;) {
    PacketBufferPtr pkt = linkEP_->ReadContext(ctx_, outboundQueueHost);
    if (!pkt) {
      if (ctx_.Err()) return;
      // Going on would risk a busy loop, as nil is expected only after cancellation.
      base::Fatal("linkEndpoint.ReadContext returned nil with active context");
    }
    if (base::Error err =
            tundev_->InjectInboundPacketBuffer(std::move(pkt), slab, slabPkt, slabBuf)) {
      logf_("netstack injectToHost err: %v", err);
      // An error costs just the packet at hand; the task ends only if the context is cancelled
      // too.
      if (ctx_.Err()) return;
    }
  }
}

// Feeds packets the stack addressed to the node itself back into the stack, until ctx_ is
// cancelled.
void Impl::injectLoopback() {
  for (;;) {
    PacketBufferPtr pkt = linkEP_->ReadContext(ctx_, outboundQueueLoopback);
    if (!pkt) {
      if (ctx_.Err()) return;
      base::Fatal("linkEndpoint.ReadContext returned nil with active context");
    }
    linkEP_->DeliverLoopback(std::move(pkt));
  }
}

}  // namespace wgengine::netstack
