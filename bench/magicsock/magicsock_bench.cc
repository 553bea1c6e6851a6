// The magic socket's UDP receive function (batched read, classification of every datagram,
// endpoint resolution through the one-entry cache) against a plain batched read of the same
// datagrams on the same kind of socket, in the same run:
//  - receive: datagrams/s of the receive function over datagrams/s of ReadBatch
//    (target >= 0.85);
//  - allocations per datagram on the receive function's path (target <= 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench.h"
#include "net/netmon/netmon.h"
#include "net/packet/allocs_test.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/conn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ms = wgengine::magicsock;

constexpr size_t kDatagram = 200;
constexpr int kPerRound = 2000;
constexpr int kRounds = 40;

// Sends kPerRound WireGuard-looking transport datagrams from fd to port on loopback.
void fill(int fd, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> d(kDatagram, 0x42);
  d[0] = 4, d[1] = d[2] = d[3] = 0;
  for (int i = 0; i < kPerRound; i++)
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int main() {
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int sndbuf = 8 << 20;
  ::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto txAddr = base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), localPort(tx));

  // The candidate: a Conn that knows the sender as a peer.
  auto bus = util::eventbus::New();
  util::usermetric::Registry reg;
  ms::Options o;
  o.EventBus = bus;
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  o.NetMon = net::netmon::Monitor::NewStatic();
  o.Metrics = &reg;
  auto conn = std::move(*ms::Conn::NewConn(std::move(o)));
  (void)conn->SetPrivateKey(types::key::NewNode());
  larkcfg::Node self, peer;
  self.ID = larkcfg::NodeID(1);
  self.Key = conn->publicKeyAtomic();
  peer.ID = larkcfg::NodeID(2);
  peer.Key = types::key::NewNode().Public();
  peer.DiscoKey = types::key::NewDisco().Public();
  conn->SetNetworkMap(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(self)),
                      {larkcfg::NodeView(std::make_shared<const larkcfg::Node>(peer))});
  {
    std::lock_guard lk(conn->mu());
    conn->setNodeKeyForEpAddrLocked(ms::epAddr{txAddr, {}}, peer.Key);
  }
  auto open = conn->Bind().Open(0);
  auto recv4 = open->fns[0];

  // The baseline: a plain batched read on a socket bound the same way.
  ms::RebindingUDPConn plain;
  ms::BindOptions bo;
  bo.batchSize = ms::kMaxBatchSize;
  (void)ms::bindSocket(plain, "udp4", bo);

  std::vector<uint8_t> buf(ms::kMaxBatchSize * 2048);
  std::vector<wireguard::conn::ReceivedPacket> pkts(ms::kMaxBatchSize);
  std::vector<ms::ReceivedPacket> slots(ms::kMaxBatchSize);

  auto drainCandidate = [&](long* allocs) {
    int got = 0;
    long before = net::packet::testing::Allocations();
    auto t0 = Clock::now();
    while (got < kPerRound) {
      auto r = recv4(buf, pkts);
      if (r.err) break;
      for (int i = 0; i < r.n; i++) got += pkts[i].Size > 0;
    }
    auto ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (allocs) *allocs += net::packet::testing::Allocations() - before;
    return std::pair(ns, got);
  };
  auto drainBaseline = [&] {
    int got = 0;
    auto t0 = Clock::now();
    while (got < kPerRound) {
      auto r = plain.ReadBatch(buf, slots);
      if (!r) break;
      for (size_t i = 0; i < *r; i++) got += slots[i].Size > 0;
    }
    return std::pair(std::chrono::duration<double, std::nano>(Clock::now() - t0).count(), got);
  };

  // Warm up both paths (thread-local scratch, the endpoint cache).
  fill(tx, conn->LocalPort());
  drainCandidate(nullptr);
  fill(tx, plain.Port());
  drainBaseline();

  double candNs = 0, baseNs = 0;
  long candN = 0, baseN = 0, allocs = 0;
  for (int r = 0; r < kRounds; r++) {
    fill(tx, conn->LocalPort());
    auto [cn, cg] = drainCandidate(&allocs);
    candNs += cn, candN += cg;
    fill(tx, plain.Port());
    auto [bn, bg] = drainBaseline();
    baseNs += bn, baseN += bg;
  }
  double cand = double(candN) / (candNs / 1e9), base = double(baseN) / (baseNs / 1e9);
  bool ok = bench::Report("magicsock receive", "datagrams/s", cand, base, cand / base, false, 0.85);
  double perDatagram = double(allocs) / double(candN);
  ok &= bench::Report("magicsock receive allocations", "allocs/datagram", perDatagram, 0,
                      perDatagram, true, 0);
  (void)conn->Bind().Close();
  conn->Close();
  plain.Close();
  ::close(tx);
  return ok ? 0 : 1;
}
