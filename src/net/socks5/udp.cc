// UDP ASSOCIATE: a UDP socket for the client beside its control connection, and one connection
// per target address.

#include <thread>

#include "base/format.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "net/socks5/socks5.h"

namespace net::socks5 {

namespace {

using base::Error;

constexpr base::Duration kUDPReadTimeout = 5 * base::Second;
// The datagram buffers hold 8192 bytes; the extra byte tells a larger datagram, which the
// socket would cut short, so that it is dropped instead of forwarded truncated.
constexpr size_t kUDPBufferSize = 8192;

// A datagram "connection" over an unconnected socket: writes go to peer, reads return only
// datagrams from peer.
class udpPeerConn final : public base::net::Conn {
 public:
  udpPeerConn(std::unique_ptr<base::net::PacketConn> pc, base::netip::AddrPort peer)
      : pc_(std::move(pc)), peer_(peer) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      auto r = pc_->ReadFrom(p);
      if (!r) return {0, r.error()};
      if (r->second.Addr().Unmap() == peer_.Addr().Unmap() && r->second.Port() == peer_.Port()) {
        return {r->first, nullptr};
      }
    }
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    auto r = pc_->WriteTo(p, peer_);
    if (!r) return {0, r.error()};
    return {*r, nullptr};
  }
  Error Close() override { return pc_->Close(); }
  Error SetReadDeadline(base::Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return pc_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return base::net::Addr{"udp", peer_, ""}; }

 private:
  std::unique_ptr<base::net::PacketConn> pc_;
  const base::netip::AddrPort peer_;
};

// Writes p to dst as one datagram; a short write is an error.
Error writeDatagram(base::net::PacketConn& pc, std::span<const uint8_t> p,
                    base::netip::AddrPort dst) {
  auto w = pc.WriteTo(p, dst);
  if (!w) return w.error();
  if (*w < p.size()) return base::io::ErrShortWrite;
  return nullptr;
}

}  // namespace

base::Result<std::unique_ptr<base::net::Conn>> dialUDP(const base::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return base::Unexpected(hp.error());
  std::string_view family = network == "udp4" ? "ip4" : network == "udp6" ? "ip6" : "ip";
  auto ips = base::net::LookupIP(ctx, family, hp->first);
  if (!ips) return base::Unexpected(ips.error());
  if (ips->empty()) return base::Unexpected(base::Errorf("no addresses for %q", hp->first));
  base::netip::Addr ip = ips->front().Unmap();
  auto pc = ip.Is4() ? base::net::ListenPacket("udp4", "0.0.0.0:0")
                     : base::net::ListenPacket("udp6", "[::]:0");
  if (!pc) return base::Unexpected(pc.error());
  return std::unique_ptr<base::net::Conn>(
      new udpPeerConn(std::move(*pc), base::netip::AddrPortFrom(ip, hp->second)));
}

base::Error Conn::handleUDP() {
  auto local = base::net::SplitHostPort(clientConn_.LocalAddr().String());
  if (!local) return local.error();
  auto pc = base::net::ListenPacket("udp", base::net::JoinHostPort(local->first, "0"));
  if (!pc) {
    writeReply(errorResponse(kGeneralFailure));
    return pc.error();
  }
  auto bound = splitHostPort((*pc)->LocalAddr().String());
  if (!bound) {
    (*pc)->Close();
    return bound.error();
  }
  writeReply(response{kSuccess, socksAddr{getAddrType(bound->first), bound->first, bound->second}});
  return transferUDP(**pc);
}

base::Error Conn::transferUDP(base::net::PacketConn& pc) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread requests([&, ctx = ctx, cancel = cancel] {
    std::vector<uint8_t> buf(kUDPBufferSize + 1);
    while (!ctx.Err()) {
      Error err = handleUDPRequest(ctx, pc, buf);
      if (!err || isTimeout(err)) continue;
      if (base::Is(err, base::net::ErrClosed)) break;
      srv_.logf()("udp transfer: handle udp request fail: %v", err);
    }
    for (auto& [addr, t] : udpTargetConns_) t->conn->Close();
    udpTargetConns_.clear();
    cancel();
  });

  // The association lives exactly as long as the control connection.
  Error result;
  std::vector<uint8_t> discard(512);
  for (;;) {
    base::io::IoResult r = clientConn_.Read(discard);
    if (r.err == base::io::ErrEOF) break;
    if (r.err) {
      result = base::Errorf("udp associated tcp conn: %w", r.err);
      break;
    }
  }
  cancel();
  pc.Close();  // ends the request task's read at once
  requests.join();
  return result;
}

base::Error Conn::handleUDPRequest(const base::Context& ctx, base::net::PacketConn& pc,
                                   std::span<uint8_t> buf) {
  pc.SetReadDeadline(base::Now().Add(kUDPReadTimeout));
  auto got = pc.ReadFrom(buf);
  if (!got) return base::Errorf("read from client: %w", got.error());
  auto [n, src] = *got;
  if (n > kUDPBufferSize) return nullptr;
  if (src.Addr().Unmap() != clientConn_.RemoteAddr().IP.Addr().Unmap()) return nullptr;
  udpClientAddr_.Store(src);

  auto parsed = parseUDPRequest(buf.first(n));
  if (!parsed) return base::Errorf("parse udp request: %w", parsed.error());
  const auto& [hdr, payload] = *parsed;
  if (hdr.frag != 0) return nullptr;  // fragments are not supported

  auto conn = getOrDialTargetConn(ctx, pc, hdr.addr);
  if (!conn) return base::Errorf("dial target %s fail: %w", hdr.String(), conn.error());
  base::io::IoResult w = (*conn)->Write(payload);
  if (!w.err && w.n < payload.size()) w.err = base::io::ErrShortWrite;
  if (w.err) return base::Errorf("write to target %s fail: %w", hdr.String(), w.err);
  return nullptr;
}

base::Result<base::net::Conn*> Conn::getOrDialTargetConn(const base::Context& ctx,
                                                         base::net::PacketConn& pc,
                                                         const socksAddr& addr) {
  if (auto it = udpTargetConns_.find(addr); it != udpTargetConns_.end()) {
    return it->second->conn.get();
  }
  auto dialed = srv_.dial(ctx, "udp", addr.hostPort());
  if (!dialed) return base::Unexpected(dialed.error());
  auto t = std::make_unique<target>();
  t->conn = std::move(*dialed);
  base::net::Conn* conn = t->conn.get();
  t->responses = std::jthread([this, &pc, addr, conn, ctx] {
    std::vector<uint8_t> buf(kUDPBufferSize + 1);
    while (!ctx.Err()) {
      Error err = handleUDPResponse(pc, addr, *conn, buf);
      if (!err || isTimeout(err)) continue;
      if (base::Is(err, base::net::ErrClosed) || base::Is(err, base::io::ErrEOF)) break;
      srv_.logf()("udp transfer: handle udp response fail: %v", err);
    }
  });
  udpTargetConns_.emplace(addr, std::move(t));
  return conn;
}

base::Error Conn::handleUDPResponse(base::net::PacketConn& pc, const socksAddr& target,
                                    base::net::Conn& conn, std::span<uint8_t> buf) {
  conn.SetReadDeadline(base::Now().Add(kUDPReadTimeout));
  base::io::IoResult r = conn.Read(buf);
  if (r.err) return base::Errorf("read from target: %w", r.err);
  if (r.n > kUDPBufferSize) return nullptr;
  auto datagram = udpRequest{0, target}.marshal();
  if (!datagram) return base::Errorf("marshal udp request: %w", datagram.error());
  datagram->insert(datagram->end(), buf.begin(), buf.begin() + r.n);
  if (Error err = writeDatagram(pc, *datagram, udpClientAddr_.Load())) {
    return base::Errorf("write to client: %w", err);
  }
  return nullptr;
}

}  // namespace net::socks5
