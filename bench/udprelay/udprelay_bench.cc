// Relay forwarding of 1,400-byte datagrams between two bound clients on loopback, against a
// plain recvmmsg/sendmmsg forwarder of the same batch size: packets per second reaching the
// receiving client, and heap allocations per forwarded packet on the relay's path.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "bench.h"
#include "disco/disco.h"
#include "net/packet/allocs_test.h"
#include "net/packet/geneve.h"
#include "net/udprelay/server.h"

namespace {

using base::netip::AddrPort;
constexpr size_t kSize = 1400;
constexpr size_t kBatch = net::udprelay::kMaxBatch;
constexpr auto kRun = std::chrono::milliseconds(700);

std::unique_ptr<base::net::PacketConn> Listen() {
  auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) std::abort();
  return std::move(*pc);
}

// The control argument sets both the Control bit and the protocol, so the two always agree. Encode
// fills the first 8 bytes and rest follows them; Bind passes no rest and appends its sealed
// message to the bare header instead.
std::vector<uint8_t> Frame(uint32_t vni, bool control, std::span<const uint8_t> rest = {}) {
  std::vector<uint8_t> b(8);
  net::packet::GeneveHeader h;
  h.VNI.Set(vni);
  h.Control = control;
  h.Protocol = control ? net::packet::GeneveProtocolDisco : net::packet::GeneveProtocolWireGuard;
  (void)h.Encode(b);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Binds the client on conn to the relay endpoint.
void Bind(base::net::PacketConn& conn, const types::key::DiscoPrivate& k,
          const types::key::DiscoPublic& other, const types::key::DiscoPublic& srv, uint32_t vni,
          AddrPort relay) {
  auto shared = *k.Shared(srv);
  disco::BindUDPRelayEndpoint m;
  m.VNI = vni;
  m.Generation = 1;
  m.RemoteKey = other;
  std::vector<uint8_t> b = Frame(vni, true);
  (void)disco::AppendSealedMessage(b, k.Public(), shared, m);
  (void)conn.WriteTo(b, relay);
  std::vector<uint8_t> in(2048);
  (void)conn.SetReadDeadline(base::Now().Add(2 * base::Second));
  // The two-second deadline set just above makes a lost challenge end in the abort below instead
  // of a read that never returns.
  auto r = conn.ReadFrom(in);
  if (!r) std::abort();
  // The reply starts with the 8-byte Geneve header, which is not part of the sealed message. A
  // 120-byte datagram thus hands 112 bytes to the parser.
  auto opened = disco::OpenAndParse(std::span(in).subspan(8, r->first - 8), k);
  if (!opened) std::abort();
  // The answer takes over the whole common part of the challenge, so what the server put there
  // goes back unchanged. std::get throws if the server sent some other message type.
  disco::BindUDPRelayEndpointAnswer a;
  static_cast<disco::BindUDPRelayEndpointCommon&>(a) =
      std::get<disco::BindUDPRelayEndpointChallenge>(opened->Msg);
  // The first message was appended to b, so the answer needs a fresh header to start from.
  b = Frame(vni, true);
  (void)disco::AppendSealedMessage(b, k.Public(), shared, a);
  (void)conn.WriteTo(b, relay);
  (void)conn.SetReadDeadline(base::Time());
}

// Sends batches of datagrams from `from` to `to` for the run, while `to`'s receiver counts.
double MeasurePPS(base::net::PacketConn& from, base::net::PacketConn& recv, AddrPort to,
                  const std::vector<uint8_t>& dgram) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> got{0};
  std::thread rx([&] {
    auto& bc = dynamic_cast<base::net::BatchConn&>(recv);
    std::vector<uint8_t> buf(kBatch * 2048);
    base::net::Message msgs[kBatch];
    // Each message gets its own 2048-byte slot, which leaves room for a 1,400-byte datagram.
    // Message 2, for example, starts at byte 4096.
    for (size_t i = 0; i < kBatch; i++) msgs[i].Buf = std::span(buf).subspan(i * 2048, 2048);
    (void)recv.SetReadDeadline(
        base::Now().Add(base::Duration(int64_t(kRun.count() + 500) * 1000000)));
    // The flag is seen only between reads, so a receiver blocked when the traffic ends relies on
    // the read deadline to get out. That deadline lies 700 + 500 = 1,200 ms after the thread
    // starts, past the end of sending.
    while (!stop.load()) {
      auto r = bc.ReadBatch(std::span(msgs, kBatch));
      if (!r) break;
      got.fetch_add(int64_t(*r));
    }
  });
  auto& bc = dynamic_cast<base::net::BatchConn&>(from);
  // All messages of the batch point at this one copy, so the send loop prepares nothing per
  // packet. The copy is needed because dgram is const while Buf is a writable span.
  std::vector<uint8_t> out = dgram;
  base::net::Message msgs[kBatch];
  for (auto& m : msgs) {
    m.Buf = std::span(out);
    m.Addr = to;
  }
  auto t0 = std::chrono::steady_clock::now();
  int64_t start = got.load();
  // The first 100 ms are warm-up. The count is taken again on the first pass after them, so the
  // rate covers about 600 of the 700 ms.
  auto measuredStart = t0 + std::chrono::milliseconds(100);
  bool measuring = false;
  while (std::chrono::steady_clock::now() - t0 < kRun) {
    if (!measuring && std::chrono::steady_clock::now() >= measuredStart) {
      measuring = true;
      start = got.load();
    }
    (void)bc.WriteBatch(std::span(msgs, kBatch));
  }
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measuredStart).count();
  // The count is read before stop is set, so datagrams that arrive while the receiver winds down
  // are left out. With 600,000 datagrams over 0.6 s the result is 1,000,000 per second.
  int64_t n = got.load() - start;
  stop.store(true);
  rx.join();
  return double(n) / secs;
}

// The baseline: recvmmsg into kBatch slots, sendmmsg of the same datagrams to dst.
struct PlainForwarder {
  std::unique_ptr<base::net::PacketConn> conn = Listen();
  // Must be set before Start, because the thread reads it without a lock.
  AddrPort dst;
  std::thread t;
  void Start() {
    t = std::thread([this] {
      auto& bc = dynamic_cast<base::net::BatchConn&>(*conn);
      std::vector<uint8_t> buf(kBatch * 65535);
      base::net::Message in[kBatch], out[kBatch];
      for (size_t i = 0; i < kBatch; i++) in[i].Buf = std::span(buf).subspan(i * 65535, 65535);
      for (;;) {
        auto r = bc.ReadBatch(std::span(in, kBatch));
        if (!r) return;
        for (size_t i = 0; i < *r; i++) {
          // The outgoing message refers to the received bytes in place, cut to the length that
          // arrived, so no payload is copied. The batch has to be written before the next
          // ReadBatch reuses the slots.
          out[i].Buf = in[i].Buf.first(in[i].N);
          out[i].Addr = dst;
        }
        (void)bc.WriteBatch(std::span(out, *r));
      }
    });
  }
  void Stop() {
    (void)conn->Close();
    // The thread leaves its loop only when ReadBatch fails, so the connection is closed before the
    // join; joining first would wait forever.
    t.join();
  }
};

}  // namespace

int main() {
  net::udprelay::ServerOptions opts;
  opts.ListenHost4 = "127.0.0.1";
  opts.BindIPv6 = false;
  auto s = *net::udprelay::Server::NewServer(
      [](std::string_view, std::span<const types::logger::Arg>) {}, 0, true, nullptr, opts);
  AddrPort relay = base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), s->Port4());
  s->SetStaticAddrPorts({relay});
  auto ka = types::key::NewDisco(), kb = types::key::NewDisco();
  auto a = Listen(), b = Listen();
  auto ep = *s->AllocateEndpoint(ka.Public(), kb.Public());
  Bind(*a, ka, kb.Public(), ep.ServerDisco, ep.VNI, relay);
  Bind(*b, kb, ka.Public(), ep.ServerDisco, ep.VNI, relay);
  // Bind returns right after sending its answer and gets no confirmation, so this pause gives the
  // relay time to handle both answers before data flows.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint8_t> data = Frame(ep.VNI, false);
  // The 8 header bytes count towards the size, so 1,392 bytes of filler follow them. The plain
  // forwarder carries these same bytes.
  data.resize(kSize, 0x5A);

  PlainForwarder plain;
  plain.dst = b->LocalAddr().IP;
  plain.Start();

  // The plain forwarder and the relay take turns, five rounds; the median of the per-round ratios,
  // since where the kernel puts the three threads of a run moves both rates alike.
  long allocs = 0;
  int64_t relayed = 0;
  auto res = bench::AlternateRounds(
      5,
      [&] {
        // Both counters are read around the whole of MeasurePPS, so its own buffers and thread
        // setup fall inside the window too. Spread over a full run of packets they weigh little.
        long a0 = net::packet::testing::Allocations();
        int64_t f0 = s->metricsForTesting().forwardedPackets(true, true);
        double pps = MeasurePPS(*a, *b, relay, data);
        allocs += net::packet::testing::Allocations() - a0;
        relayed += s->metricsForTesting().forwardedPackets(true, true) - f0;
        return pps;
      },
      [&] { return MeasurePPS(*a, *b, plain.conn->LocalAddr().IP, data); });
  plain.Stop();
  (void)s->Close();
  bool ok = bench::Report("udprelay forwarding 1400-byte datagrams", "pkt/s", res.candidate,
                          res.baseline, res.ratio, false, 0.8);
  // With nothing relayed the value is 1, which avoids dividing by zero and misses the target. At
  // 1,000,000 relayed packets the target allows 1,000 allocations.
  double perPacket = relayed > 0 ? double(allocs) / double(relayed) : 1;
  std::printf(
      "udprelay: %ld allocations over %lld relayed packets (%.5f per packet; target <= 0.001): "
      "%s\n",
      allocs, (long long)relayed, perPacket, perPacket <= 0.001 ? "ok" : "MISSED");
  ok = ok && perPacket <= 0.001 && relayed > 0;
  return ok ? 0 : 1;
}
