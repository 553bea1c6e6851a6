#include "wgengine/magicsock/rebinding_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/errno.h"
#include "base/format.h"
#include "health/tracker.h"
#include "net/neterror/neterror.h"
#include "net/sockopts/sockopts.h"
#include "wireguard/conn/conn.h"

namespace wgengine::magicsock {

namespace {

const base::Error& errNilPConn = base::Sentinel("nil pconn");
const base::Error& errUnimplemented = base::Sentinel("unimplemented");
const base::Error& errUnsupportedConn = base::Sentinel("unsupported connection type");

// base::net moves at most this many datagrams per system call.
constexpr size_t kMaxBatch = kMaxBatchSize;
// The kernel coalesces at most this many datagrams into one GRO read.
constexpr size_t kMaxGROSegments = 64;
// How long a receive function polls its socket after traffic before it sleeps.
constexpr base::Duration kReadPollAfterTraffic = 200 * base::Microsecond;

bool failed(const base::Error& e) { return static_cast<bool>(e); }
template <class T>
bool failed(const base::Result<T>& r) {
  return !r.has_value();
}

// Errors with which the kernel or NIC refuses segmentation offload.
bool isGSORefusal(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EIO || e == EINVAL || e == ENOPROTOOPT;
}

}  // namespace

std::string epAddr::String() const {
  std::string s = ap.String();
  if (vni.IsSet()) base::Appendf(s, ":vni:%d", vni.Get());
  return s;
}

// blockForeverConn.

base::Result<std::pair<size_t, base::netip::AddrPort>> blockForeverConn::ReadFrom(
    std::span<uint8_t>) {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return closed_; });
  return base::Unexpected(base::net::ErrClosed);
}

base::Result<size_t> blockForeverConn::WriteTo(std::span<const uint8_t> p, base::netip::AddrPort) {
  return p.size();
}

base::Error blockForeverConn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::net::ErrClosed;
  closed_ = true;
  cond_.notify_all();
  return nullptr;
}

base::net::Addr blockForeverConn::LocalAddr() const { return base::net::Addr{"udp", {}, ""}; }
base::Error blockForeverConn::SetDeadline(base::Time) { return errUnimplemented; }
base::Error blockForeverConn::SetReadDeadline(base::Time) { return errUnimplemented; }
base::Error blockForeverConn::SetWriteDeadline(base::Time) { return errUnimplemented; }

// RebindingUDPConn.

template <class Op>
auto RebindingUDPConn::swapAware(Op&& op) -> decltype(op(std::declval<base::net::PacketConn&>())) {
  std::shared_ptr<base::net::PacketConn> c = pconnAtomic_.Load();
  if (!c) c = currentConn();
  if (!c) {
    using R = decltype(op(*c));
    if constexpr (std::is_same_v<R, base::Error>) {
      return errNilPConn;
    } else {
      return base::Unexpected(errNilPConn);
    }
  }
  for (;;) {
    auto r = op(*c);
    if (!failed(r)) return r;
    std::shared_ptr<base::net::PacketConn> cur = currentConn();
    if (!cur || cur == c) return r;
    c = std::move(cur);
  }
}

base::Result<std::pair<size_t, base::netip::AddrPort>> RebindingUDPConn::ReadFromUDPAddrPort(
    std::span<uint8_t> b) {
  return swapAware([&](base::net::PacketConn& c) { return c.ReadFrom(b); });
}

base::Result<size_t> RebindingUDPConn::ReadBatch(std::span<uint8_t> buf,
                                                 std::span<ReceivedPacket> slots) {
  if (slots.empty()) return base::Unexpected(base::NewError("ReadBatch: no slots"));
  return swapAware([&](base::net::PacketConn& c) -> base::Result<size_t> {
    auto* bc = dynamic_cast<base::net::BatchConn*>(&c);
    if (bc == nullptr) {
      auto r = c.ReadFrom(buf);
      if (!r) return base::Unexpected(r.error());
      slots[0] = ReceivedPacket{0, r->first, r->second};
      return size_t(1);
    }
    // With GRO one read may hold up to kMaxGROSegments datagrams, so each message gets that many
    // slots; without it, one slot each. The buffer is shared out evenly between the messages.
    bool gro = gro_.load(std::memory_order_relaxed);
    size_t m = gro ? std::max<size_t>(1, slots.size() / kMaxGROSegments) : slots.size();
    m = std::min(m, kMaxBatch);
    size_t region = buf.size() / m;
    base::net::Message msgs[kMaxBatch];
    for (size_t i = 0; i < m; i++) msgs[i].Buf = buf.subspan(i * region, region);
    auto r = bc->ReadBatch(std::span(msgs, m));
    if (!r) return base::Unexpected(r.error());
    size_t n = 0;
    for (size_t i = 0; i < *r && n < slots.size(); i++) {
      const base::net::Message& msg = msgs[i];
      size_t base = i * region;
      if (msg.Truncated) {
        // Cut to fit its share of the buffer: useless to every reader, so it carries nothing.
        slots[n++] = ReceivedPacket{base, 0, msg.Addr};
        continue;
      }
      if (msg.Segment == 0) {
        slots[n++] = ReceivedPacket{base, msg.N, msg.Addr};
        continue;
      }
      // Segments beyond the caller's slots are lost; the GRO sizing above keeps that from
      // happening while the caller passes the batch size it bound with.
      for (size_t off = 0; off < msg.N && n < slots.size(); off += msg.Segment) {
        slots[n++] = ReceivedPacket{base + off, std::min(msg.Segment, msg.N - off), msg.Addr};
      }
    }
    return n;
  });
}

base::Result<size_t> RebindingUDPConn::WriteToUDPAddrPort(std::span<const uint8_t> b,
                                                          base::netip::AddrPort dst) {
  return swapAware([&](base::net::PacketConn& c) { return c.WriteTo(b, dst); });
}

base::Error RebindingUDPConn::writeBatch(base::net::PacketConn& c,
                                         std::span<const std::span<uint8_t>> bufs,
                                         base::netip::AddrPort dst, size_t start) {
  auto& bc = dynamic_cast<base::net::BatchConn&>(c);
  base::net::Message msgs[kMaxBatch];
  for (size_t i = 0; i < bufs.size();) {
    size_t n = std::min(bufs.size() - i, kMaxBatch);
    for (size_t k = 0; k < n; k++) {
      msgs[k].Buf = bufs[i + k].subspan(start);
      msgs[k].Addr = dst;
    }
    auto r = bc.WriteBatch(std::span(msgs, n));
    if (!r) return r.error();
    if (*r < n) return base::Errorf("sendmmsg: sent %d of %d datagrams", *r, n);
    i += n;
  }
  return nullptr;
}

base::Error RebindingUDPConn::writeGSO(base::net::PacketConn& c,
                                       std::span<const std::span<uint8_t>> bufs,
                                       base::netip::AddrPort dst, size_t start) {
  auto& bc = dynamic_cast<base::net::BatchConn&>(c);
  // A segmented send gathers a run's datagrams where they lie.
  static_assert(kMaxGROSegments <= base::net::BatchConn::kMaxGSOParts);
  std::span<const uint8_t> parts[kMaxGROSegments];
  size_t i = 0;
  while (i < bufs.size()) {
    // A run: equal-sized datagrams, the last one possibly shorter.
    size_t seg = bufs[i].size() - start;
    size_t j = i, total = 0;
    while (j < bufs.size() && j - i < kMaxGROSegments) {
      size_t len = bufs[j].size() - start;
      if (len > seg || total + len > wireguard::conn::kMaxGSOPayload) break;
      parts[j - i] = bufs[j].subspan(start);
      total += len;
      j++;
      if (len < seg) break;
    }
    if (j == i) j = i + 1;  // a datagram larger than a segmented send: alone below
    base::Error err;
    if (j - i == 1) {
      auto r = c.WriteTo(bufs[i].subspan(start), dst);
      if (!r) return r.error();
    } else {
      if (failGSO_.exchange(false)) {
        err = base::SyscallErr("sendmsg", EIO);
      } else if (auto r = bc.WriteGSOParts(std::span(parts, j - i), seg, dst); !r) {
        err = r.error();
      }
      if (err) {
        if (!isGSORefusal(err)) return err;
        // The kernel or NIC cannot segment: send the rest one by one from now on.
        gso_.store(false, std::memory_order_relaxed);
        base::Error retry = writeBatch(c, bufs.subspan(i), dst, start);
        return base::MakeError<wireguard::conn::ErrUDPGSODisabled>(c.LocalAddr().String(), retry);
      }
    }
    i = j;
  }
  return nullptr;
}

base::Error RebindingUDPConn::WriteWireGuardBatchTo(std::span<const std::span<uint8_t>> bufs,
                                                    const epAddr& dst, int offset) {
  if (offset != kGeneveHeadroom) {
    return base::Errorf(
        "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (%d) != Geneve header length "
        "(%d)",
        offset, kGeneveHeadroom);
  }
  bool geneve = dst.vni.IsSet();
  net::packet::GeneveHeader h;
  h.Protocol = net::packet::GeneveProtocolWireGuard;
  h.VNI = dst.vni;
  for (const auto& b : bufs) {
    if (b.size() < size_t(kGeneveHeadroom)) return base::NewError("short buffer");
    if (geneve) {
      if (base::Error e = h.Encode(b.first(kGeneveHeadroom))) return e;
    }
  }
  // Through a peer relay the header goes out in front of the message; direct, the message alone.
  size_t start = geneve ? 0 : size_t(kGeneveHeadroom);
  std::shared_ptr<base::net::PacketConn> c0 = pconnAtomic_.Load();
  if (c0 && dynamic_cast<base::net::BatchConn*>(c0.get()) != nullptr) {
    return swapAware([&](base::net::PacketConn& c) -> base::Error {
      if (bufs.size() > 1 && gso_.load(std::memory_order_relaxed)) {
        return writeGSO(c, bufs, dst.ap, start);
      }
      return writeBatch(c, bufs, dst.ap, start);
    });
  }
  for (const auto& b : bufs) {
    auto r = WriteToUDPAddrPort(b.subspan(start), dst.ap);
    if (!r) return r.error();
  }
  return nullptr;
}

base::net::Addr RebindingUDPConn::LocalAddr() {
  std::lock_guard lk(mu_);
  if (!pconn_) return base::net::Addr{"udp", {}, ""};
  return pconn_->LocalAddr();
}

uint16_t RebindingUDPConn::Port() {
  std::lock_guard lk(mu_);
  return port_;
}

base::Error RebindingUDPConn::Close() {
  std::lock_guard lk(mu_);
  return closeLocked();
}

base::Error RebindingUDPConn::closeLocked() {
  if (!pconn_) return errNilPConn;
  port_ = 0;
  return pconn_->Close();
}

base::Result<base::net::SysConn*> RebindingUDPConn::SyscallConn() {
  std::lock_guard lk(mu_);
  auto* sc = dynamic_cast<base::net::SysConn*>(pconn_.get());
  if (sc == nullptr) return base::Unexpected(errUnsupportedConn);
  return sc;
}

std::shared_ptr<base::net::PacketConn> RebindingUDPConn::currentConn() {
  std::lock_guard lk(mu_);
  return pconn_;
}

void RebindingUDPConn::setConnLocked(std::shared_ptr<base::net::PacketConn> c,
                                     std::string_view network, int batchSize) {
  (void)network;
  base::net::Addr la = c->LocalAddr();
  if (!la.Network.starts_with("udp")) {
    std::fprintf(stderr, "magicsock: setConnLocked: local address %s is not UDP\n",
                 la.String().c_str());
    std::abort();
  }
  port_ = la.IP.IsValid() ? la.IP.Port() : 0;
  bool gro = false, gso = false;
  if (auto* bc = dynamic_cast<base::net::BatchConn*>(c.get()); bc != nullptr && batchSize > 1) {
    gso = bc->GSOSupported();
    // Only a reader with room for a whole coalesced read can take GRO without losing datagrams.
    gro = size_t(batchSize) >= kMaxGROSegments && bc->EnableGRO();
    // A datagram sent to a peer is most often answered within a round trip on the local
    // network: the receive function polls that long after traffic instead of sleeping.
    bc->SetReadPoll(kReadPollAfterTraffic);
  }
  gro_.store(gro, std::memory_order_relaxed);
  gso_.store(gso, std::memory_order_relaxed);
  pconn_ = c;
  pconnAtomic_.Store(std::move(c));
}

// Binding.

// How long a rebind waits for the port it just closed to come free: tries, and the pause
// before each (a second in all).
constexpr int kRebindHeldPortTries = 50;
constexpr auto kRebindHeldPortPause = std::chrono::milliseconds(20);

std::vector<uint16_t> portCandidates(uint16_t preferred, uint16_t current, currentPortFate fate) {
  std::vector<uint16_t> ports;
  auto add = [&](uint16_t p) {
    if (ports.empty() || ports.back() != p) ports.push_back(p);
  };
  if (preferred != 0) add(preferred);
  if (current != 0 && fate == currentPortFate::keepCurrentPort) add(current);
  add(0);
  return ports;
}

base::Error bindSocket(RebindingUDPConn& conn, std::string_view network, const BindOptions& opts) {
  const types::logger::Logf& logf = opts.logf;
  if (opts.debug) {
    logf("magicsock: bindSocket: network=%q curPortFate=%v", network, int(opts.fate));
  }
  std::lock_guard lk(conn.mu());
  if (opts.alwaysUseRelay) {
    logf("disabled %v per LK_DEBUG_ALWAYS_USE_VARU", network);
    conn.setConnLocked(std::make_shared<blockForeverConn>(), network, opts.batchSize);
    return nullptr;
  }
  const uint16_t held = conn.portLocked();
  std::vector<uint16_t> ports = portCandidates(opts.preferredPort, held, opts.fate);
  if (opts.debug) logf("magicsock: bindSocket: candidate ports: %+v", ports);
  auto listen = [&](uint16_t port) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    if (opts.listen) return opts.listen(network, port);
    base::net::ListenConfig lc{opts.control};
    auto r = lc.ListenPacket(network, ":" + std::to_string(port));
    if (!r) return base::Unexpected(r.error());
    return std::shared_ptr<base::net::PacketConn>(std::move(*r));
  };
  for (uint16_t port : ports) {
    if (base::Error e = conn.closeLocked();
        e && !base::Is(e, errNilPConn) && !base::Is(e, base::net::ErrClosed)) {
      logf("magicsock: bindSocket %v close failed: %v", network, e);
    }
    auto pc = listen(port);
    // The port this socket held a moment ago can still be in use by a child process that has
    // forked but not yet run its program (it holds a copy of every descriptor until then): keep
    // the port, which peers know, rather than moving to another at once.
    for (int tries = 0; !pc && port != 0 && port == held && tries < kRebindHeldPortTries &&
                        base::ErrnoOf(pc.error()) == EADDRINUSE;
         tries++) {
      std::this_thread::sleep_for(kRebindHeldPortPause);
      pc = listen(port);
    }
    if (!pc) {
      logf("magicsock: unable to bind %v port %d: %v", network, port, pc.error());
      continue;
    }
    if (opts.onBound) {
      base::net::Addr la = (*pc)->LocalAddr();
      if (la.IP.IsValid()) {
        opts.onBound(la.IP.Port(), network);
      } else {
        logf("magicsock: could not read the port of local address %q", la.String());
      }
    }
    trySetUDPSocketOptions(**pc, logf);
    if (opts.debug) logf("magicsock: bindSocket: successfully listened %v port %d", network, port);
    conn.setConnLocked(std::move(*pc), network, opts.batchSize);
    if (network == "udp4" && opts.health) opts.health->SetUDP4Unbound(false);
    return nullptr;
  }
  conn.setConnLocked(std::make_shared<blockForeverConn>(), network, opts.batchSize);
  if (network == "udp4" && opts.health) opts.health->SetUDP4Unbound(true);
  return base::Errorf("failed to bind any ports (tried %v)", ports);
}

base::Error rebindSockets(RebindingUDPConn& pconn4, RebindingUDPConn& pconn6,
                          const BindOptions& opts) {
  if (base::Error e = bindSocket(pconn6, "udp6", opts)) {
    opts.logf("magicsock: Rebind ignoring IPv6 bind failure: %v", e);
  }
  if (base::Error e = bindSocket(pconn4, "udp4", opts)) {
    return base::Errorf("magicsock: Rebind IPv4 failed: %w", e);
  }
  return nullptr;
}

void trySetUDPSocketOptions(base::net::PacketConn& c, const types::logger::Logf& logf) {
  net::sockopts::TrySetUDPSocketOptions(c, types::logger::WithPrefix(logf, "magicsock: "));
}

// Send errors.

bool isReachabilityError(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EHOSTUNREACH || e == ENETUNREACH;
}

std::pair<bool, std::string> shouldRebind(const base::Error& err) {
  if (!err) return {false, ""};
  if (net::neterror::IsClosedPipeError(err)) return {true, "broken-pipe"};
  if (base::ErrnoOf(err) == EPERM) return {true, "operation-not-permitted"};
  return {false, ""};
}

bool rebindThrottle::Allow(const base::Error& err, base::Time now, const types::logger::Logf& logf,
                           std::string* reason) {
  auto [rebind, why] = shouldRebind(err);
  if (reason != nullptr) *reason = why;
  if (!rebind) return false;
  int64_t last = lastErrRebind_.load();
  if (last == 0 || base::Time::UnixNano(last).Add(5 * base::Second).Before(now)) {
    logf("magicsock: performing rebind due to %q", why);
    lastErrRebind_.store(now.UnixNano());
    return true;
  }
  logf("magicsock: not performing %q rebind due to throttle", why);
  return false;
}

}  // namespace wgengine::magicsock
