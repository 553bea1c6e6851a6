#include "net/ping/ping.h"

#include <cstring>

#include "base/defer.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/net/icmp.h"
#include "base/rand.h"

namespace net::ping {

namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr int kProtoICMP = 1, kProtoICMPv6 = 58;
constexpr size_t kReadBufSize = 1500;

}  // namespace

std::vector<uint8_t> MarshalEcho(bool v6, uint8_t type, uint16_t id, uint16_t seq,
                                 std::span<const uint8_t> data) {
  std::vector<uint8_t> m(8 + data.size());
  m[0] = type;
  base::PutBe16(&m[4], id);
  base::PutBe16(&m[6], seq);
  if (!data.empty()) std::memcpy(m.data() + 8, data.data(), data.size());
  if (!v6) {
    base::PutBe16(&m[2], base::net::InternetChecksum(m));
  }
  return m;
}

ListenPacketer::ListenPacketer(base::net::ListenConfig lc)
    : f_([lc = std::move(lc)](const base::Context&, std::string_view network,
                              std::string_view address) {
        return lc.ListenPacket(network, address);
      }) {}

ListenPacketer::ListenPacketer(Func f) : f_(std::move(f)) {}

base::Result<std::unique_ptr<base::net::PacketConn>> ListenPacketer::ListenPacket(
    const base::Context& ctx, std::string_view network, std::string_view address) const {
  return f_(ctx, network, address);
}

// One open socket and the protocol its messages are read as. It stays open until the context of
// the send that opened it has ended and no send waits for a reply on it, so that a send with a
// longer context that shares it still gets its reply.
struct Pinger::conn {
  std::unique_ptr<base::net::PacketConn> pc;
  std::string network;
  int proto = kProtoICMP;
  // Guarded by the pinger's mu_.
  int waiters = 0;                  // sends waiting for a reply on this socket
  bool openerDone = false;          // the watch saw the opening send's context end
  base::Context openerCtx;          // the opening send's context
  bool retired = false;             // out of conns_ and closed (or closing)
  std::function<bool()> stopWatch;  // stops the watch on the opening send's context

  bool openerEnded() const { return openerDone || openerCtx.Err(); }
};

std::shared_ptr<Pinger> Pinger::New(const base::Context&, types::logger::Logf logf,
                                    ListenPacketer lp) {
  uint8_t b[2];
  base::CryptoRandom(b);
  uint16_t id = uint16_t(b[0] | b[1] << 8);
  return std::shared_ptr<Pinger>(new Pinger(std::move(logf), std::move(lp), id));
}

Pinger::Pinger(types::logger::Logf logf, ListenPacketer lp, uint16_t id)
    : timeNow([] { return base::Now(); }), lp_(std::move(lp)), Logf(std::move(logf)), id_(id) {}

Pinger::~Pinger() { Close(); }

base::Result<base::Duration> Pinger::Send(const base::Context& ctx, std::string_view dst,
                                          std::span<const uint8_t> data) {
  auto a = base::netip::ParseAddr(dst);
  if (!a) return base::Unexpected(a.error());
  return Send(ctx, *a, data);
}

base::Result<base::Duration> Pinger::Send(const base::Context& ctx, const base::netip::Addr& dst,
                                          std::span<const uint8_t> data) {
  const bool v6 = !dst.Is4();
  std::shared_ptr<conn> c;
  uint16_t seq;
  base::Chan<response> ch(1);
  std::vector<uint8_t> msg;
  {
    std::lock_guard lk(mu_);
    seq = ++seq_;
    // The identifier as port: an ICMP datagram socket's kernel takes the identifier from it.
    auto got = getConnLocked(ctx, v6 ? "ip6:icmp" : "ip4:icmp",
                             base::Sprintf(v6 ? "[::]:%d" : "0.0.0.0:%d", id_));
    if (!got) return base::Unexpected(got.error());
    c = *got;
    c->waiters++;
    msg = MarshalEcho(v6, v6 ? kEchoRequest6 : kEchoRequest4, id_, seq, data);
    pings_[seq] = outstanding{ch, std::vector<uint8_t>(data.begin(), data.end())};
  }
  base::Defer doneWaiting([&] {
    std::lock_guard lk(mu_);
    if (--c->waiters == 0 && c->openerEnded()) retireLocked(c);
  });
  base::Time start = timeNow();
  auto n = c->pc->WriteTo(msg, base::netip::AddrPortFrom(dst, 0));
  if (!n) return base::Unexpected(n.error());
  if (*n != msg.size()) {
    return base::Unexpected(base::Errorf("conn.WriteTo: got %v; want %v", *n, msg.size()));
  }
  base::Result<base::Duration> out = base::Duration(0);
  base::Select(base::OnDone(ctx, [&] { out = base::Unexpected(ctx.Err()); }),
               base::Recv(ch, [&](response r, bool) {
                 if (r.err) {
                   out = base::Unexpected(r.err);
                 } else {
                   out = r.t.Sub(start);
                 }
               }));
  return out;
}

base::Result<std::shared_ptr<Pinger::conn>> Pinger::getConnLocked(const base::Context& ctx,
                                                                  const std::string& network,
                                                                  const std::string& local) {
  mu_.AssertHeld();
  if (auto it = conns_.find(network); it != conns_.end()) {
    // A socket whose opener's context has ended and that no send waits on is done, even when
    // the watch on that context has not run yet.
    if (it->second->waiters > 0 || !it->second->openerEnded()) return it->second;
    retireLocked(std::shared_ptr<conn>(it->second));
  }
  if (closed_.load()) return base::Unexpected(base::net::ErrClosed);
  auto pc = lp_.ListenPacket(ctx, network, local);
  if (!pc) return base::Unexpected(pc.error());
  auto c = std::make_shared<conn>();
  c->pc = std::move(*pc);
  c->network = network;
  c->proto = network == "ip6:icmp" ? kProtoICMPv6 : kProtoICMP;
  c->openerCtx = ctx;
  // The watch may fire after the pinger is gone; it holds only a weak reference.
  c->stopWatch = base::AfterFunc(ctx, [w = weak_from_this(), c] {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    c->openerDone = true;
    if (c->waiters == 0) self->retireLocked(c);
  });
  wg_.Go([this, c] { run(c); });
  conns_[network] = c;
  return c;
}

void Pinger::retireLocked(const std::shared_ptr<conn>& c) {
  mu_.AssertHeld();
  if (c->retired) return;
  c->retired = true;
  if (auto it = conns_.find(c->network); it != conns_.end() && it->second == c) conns_.erase(it);
  // Closed at once, so a send that opens the next socket of this family finds the old one gone.
  c->pc->Close();
}

void Pinger::run(std::shared_ptr<conn> c) {
  uint8_t buf[kReadBufSize];
  // A socket that knows the kernel's time of receipt leaves the reader's wake-up out of the
  // round trip.
  auto* stamped = dynamic_cast<base::net::TimestampedPacketConn*>(c->pc.get());
  for (;;) {
    base::Time received;
    auto r = stamped ? stamped->ReadFromAt(buf, &received) : c->pc->ReadFrom(buf);
    if (!r) {
      if (base::net::IsTimeout(r.error())) continue;
      break;
    }
    base::Time when = stamped ? received : timeNow();
    handleResponse(std::span(buf, r->first), when, c->proto);
  }
  c->stopWatch();
  c->stopWatch = nullptr;  // it holds c
  std::lock_guard lk(mu_);
  // A read error other than a timeout ends the socket; the next send opens a new one.
  retireLocked(c);
}

void Pinger::handleResponse(std::span<const uint8_t> m, base::Time when, int proto) {
  if (m.size() < 8) return;
  if (m[0] != (proto == kProtoICMPv6 ? kEchoReply6 : kEchoReply4) || m[1] != 0) return;
  uint16_t id = base::Be16(&m[4]);
  uint16_t seq = base::Be16(&m[6]);
  if (id != id_) return;
  auto data = m.subspan(8);
  base::Chan<response> ch;
  {
    std::lock_guard lk(mu_);
    auto it = pings_.find(seq);
    if (it == pings_.end()) return;
    if (it->second.data.size() != data.size() ||
        !std::equal(data.begin(), data.end(), it->second.data.begin())) {
      return;
    }
    ch = it->second.ch;
    pings_.erase(it);
  }
  ch.TrySend(response{when, {}});
}

base::Error Pinger::Close() {
  closed_.store(true);
  std::map<std::string, std::shared_ptr<conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    for (auto& [name, c] : conns) c->retired = true;
  }
  std::vector<base::Error> errs;
  for (auto& [name, c] : conns) {
    if (base::Error e = c->pc->Close(); e && !base::Is(e, base::net::ErrClosed)) {
      errs.push_back(e);
    }
  }
  wg_.Wait();
  std::lock_guard lk(mu_);
  for (auto& [seq, o] : pings_) o.ch.TrySend(response{{}, base::net::ErrClosed});
  return base::Join(errs);
}

}  // namespace net::ping
