// iperf3 through a TCP Service's splice against socat's TCP relay between the same two ends:
// an iperf3 server on loopback, reached either through a Service table (loopback connections
// handed to HandleTCP as flows to the Service address) or through socat.
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/net.h"
#include "bench.h"
#include "iperf.h"
#include "panel/svcaddr/svcaddr.h"

namespace {

namespace nt = ::testing::nettest;
using base::netip::MustParseAddr;

constexpr int kSeconds = 3;

uint16_t FreePort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  uint16_t p = (*l)->LocalAddr().IP.Port();
  (*l)->Close();
  return p;
}

bool Listening(uint16_t port) {
  return nt::Eventually(
      [&] { return nt::Shell(base::Sprintf("ss -ltn | grep -q 127.0.0.1:%d", port)).first == 0; },
      5 * base::Second);
}

// Accepts loopback connections and hands each to the table as a flow from an allowed peer to the
// Service address, serving accepted flows on threads of their own as the network stack would.
class Frontend {
 public:
  explicit Frontend(const panel::svcaddr::Table& t)
      : table_(t), ln_(*base::net::Listen("tcp", "127.0.0.1:0")) {
    loop_ = std::thread([this] {
      while (auto c = ln_->Accept()) {
        auto d = table_.HandleTCP(base::netip::AddrPortFrom(MustParseAddr("100.64.0.2"), 40000),
                                  base::netip::AddrPortFrom(MustParseAddr("100.96.0.9"), 5201));
        if (!d.Handler) continue;  // the connection closes with c
        std::lock_guard g(mu_);
        served_.emplace_back([h = std::move(d.Handler), conn = std::move(*c)]() mutable {
          h(std::move(conn));
        });
      }
    });
  }
  ~Frontend() {
    ln_->Close();
    loop_.join();
    std::lock_guard g(mu_);
    for (auto& t : served_) t.join();
  }
  uint16_t Port() const { return ln_->LocalAddr().IP.Port(); }

 private:
  const panel::svcaddr::Table& table_;
  std::unique_ptr<base::net::Listener> ln_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> served_;  // guarded by mu_
};

// The receiver's rate in bit/s of one iperf3 run to port; 0 when it fails.
double Run(uint16_t port) {
  auto [rc, out] = nt::Shell(base::Sprintf("timeout %d iperf3 -c 127.0.0.1 -p %d -t %d -J",
                                           kSeconds + 27, port, kSeconds));
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 to port %d failed: %s\n", port, out.c_str());
    return 0;
  }
  return bench::IperfReceivedBps(out);
}

}  // namespace

int main() {
  for (const char* tool : {"iperf3", "socat", "ss"}) {
    if (nt::Shell(base::Sprintf("command -v %s >/dev/null", tool)).first != 0) {
      std::fprintf(stderr, "tcpservice: %s is not installed\n", tool);
      return 1;
    }
  }
  const uint16_t server = FreePort();
  auto iperf = nt::StartHere(base::Sprintf("exec iperf3 -s -B 127.0.0.1 -p %d", server));
  const uint16_t relay = FreePort();
  auto socat = nt::StartHere(base::Sprintf(
      "exec socat TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:%d", relay, server));
  if (!Listening(server) || !Listening(relay)) {
    std::fprintf(stderr, "tcpservice: iperf3 or socat did not start\n");
    return 1;
  }

  panel::svcaddr::Table table(std::make_shared<const panel::svctarget::Checker>());
  table.Update({{"bench", MustParseAddr("100.96.0.9"), {5201},
                 base::Sprintf("127.0.0.1:%d", server), {MustParseAddr("100.64.0.2")}}});
  Frontend front(table);

  auto r = bench::AlternateRounds(
      3, [&] { return Run(front.Port()) / 1e9; }, [&] { return Run(relay) / 1e9; });
  if (r.candidate <= 0 || r.baseline <= 0) return 1;
  return bench::Report("iperf3 through a TCP Service splice vs socat relay", "Gbit/s",
                       r.candidate, r.baseline, r.ratio, false, 1.0)
             ? 0
             : 1;
}
