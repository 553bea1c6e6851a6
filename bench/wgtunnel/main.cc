// TCP through the WireGuard tunnel between two network namespaces (the native TUN device with
// its offloads, the device, a batched UDP bind) against TCP over the veth that joins them.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench.h"
#include "iperf.h"
#include "testing/nettest/nettest.h"
#include "testing/wgbind/wgbind.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/native.h"

namespace {

namespace nt = ::testing::nettest;
namespace wg = ::wireguard::device;

struct Side {
  std::unique_ptr<nt::Netns> ns;
  std::unique_ptr<wireguard::tun::Device> tun;
  std::unique_ptr<testing::wgbind::UDPBind> bind;
  std::unique_ptr<wg::Device> dev;
  wg::NoisePrivateKey key = wg::NewPrivateKey();
  wg::NoisePublicKey pub = wg::PublicKeyOf(key);
  std::string underlay, tunnel;
};

// Two namespaces joined by a veth, each with a tunnel device of `queues` packet queues and a
// WireGuard device (of `workers` workers, 0 for its default) that knows the other as its one peer.
bool Build(Side (&s)[2], int queues, int workers) {
  for (auto& x : s) {
    x.ns = nt::Netns::New("wgb");
    if (!x.ns) return false;
  }
  nt::Veth(s[0].ns.get(), "wba", "10.81.0.1/24", s[1].ns.get(), "wbb", "10.81.0.2/24");
  for (int i = 0; i < 2; i++) {
    Side& x = s[i];
    x.underlay = i == 0 ? "10.81.0.1" : "10.81.0.2";
    x.tunnel = i == 0 ? "10.81.1.1" : "10.81.1.2";
    x.ns->RunIn([&] {
      auto t = wireguard::tun::CreateTUNWithRequestedGUID("wbt0", nullptr, 1420, queues);
      if (t) x.tun = std::move(*t);
    });
    if (!x.tun) return false;
    x.ns->MustRun("ip addr add " + x.tunnel + "/24 dev wbt0 && ip link set wbt0 mtu 1420 up");
    x.bind = std::make_unique<testing::wgbind::UDPBind>(128);
    wg::Logger log;
    log.Errorf = [](std::string_view f, std::span<const types::logger::Arg> args) {
      std::string out;
      base::fmt_detail::Format(out, f, args, nullptr);
      std::fprintf(stderr, "device error: %s\n", out.c_str());
    };
    std::vector<wg::Option> opts;
    if (workers > 0) opts.push_back(wg::WithWorkers(workers));
    x.dev = wg::NewDevice(*x.tun, *x.bind, log, std::move(opts));
    if (x.dev->SetPrivateKey(x.key)) return false;
  }
  for (int i = 0; i < 2; i++) {
    Side& x = s[i];
    Side& o = s[1 - i];
    x.dev->SetPeerLookupFunc(
        [&x, &o](const wg::NoisePublicKey& k) -> std::optional<wg::NewPeerConfig> {
          if (k != o.pub) return std::nullopt;
          wg::NewPeerConfig c;
          base::netip::Prefix p;
          if (p.UnmarshalText(o.tunnel + "/32")) return std::nullopt;
          c.AllowedIPs = {p};
          c.Endpoint = *x.bind->ParseEndpoint(o.underlay + ":" + std::to_string(o.bind->Port()));
          return c;
        });
    base::netip::Addr other;
    if (other.UnmarshalText(o.tunnel)) return false;
    x.dev->SetPeerByIPPacketFunc(
        [other, &o](const base::netip::Addr&, const base::netip::Addr& dst,
                    std::span<const uint8_t>) -> std::optional<wg::NoisePublicKey> {
          if (dst == other) return o.pub;
          return std::nullopt;
        });
    bool up = false;
    x.ns->RunIn([&] { up = !x.dev->Up(); });
    if (!up) return false;
  }
  return true;
}

// This process's threads: name and CPU time (user and system, in clock ticks) by thread id.
struct ThreadTimes {
  std::map<long, std::pair<std::string, long>> byTid;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

  static ThreadTimes Now() {
    ThreadTimes t;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(d.path() / "comm"), stat(d.path() / "stat");
      std::string name, line;
      if (!std::getline(comm, name) || !std::getline(stat, line)) continue;
      // The fields after the parenthesised name: state is the first, utime the 12th.
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 0; i < 11 && rest >> field; i++) {
      }
      if (!(rest >> utime >> stime)) continue;
      t.byTid[std::stol(d.path().filename().string())] = {name, utime + stime};
    }
    return t;
  }
};

// Prints the CPU each group of same-named threads (numbered names share a group) took between
// two readings, in cores, with its busiest thread: a serial stage near 1.0 is the one waited for.
// Returns the cores of all of them together.
double PrintThreadCPU(const ThreadTimes& a, const ThreadTimes& b) {
  const double secs = std::chrono::duration<double>(b.at - a.at).count();
  if (secs <= 0) return 0;
  const double ticks = double(sysconf(_SC_CLK_TCK)) * secs;
  std::map<std::string, std::pair<double, double>> groups;  // sum, busiest
  for (const auto& [tid, nt] : b.byTid) {
    auto it = a.byTid.find(tid);
    if (it == a.byTid.end()) continue;
    const double cpu = double(nt.second - it->second.second) / ticks;
    std::string g = nt.first.substr(0, nt.first.find_last_not_of("0123456789") + 1);
    if (!g.empty() && g.back() == '-') g.pop_back();
    auto& [sum, top] = groups[g];
    sum += cpu;
    top = std::max(top, cpu);
  }
  std::string out;
  double total = 0;
  for (const auto& [g, st] : groups) {
    total += st.first;
    if (st.first >= 0.01) out += base::Sprintf(" %s %.2f (busiest %.2f)", g, st.first, st.second);
  }
  std::printf("  threads' CPU over the run, in cores:%s\n", out.c_str());
  return total;
}

// Samples both devices' stage depths while a run lasts and prints their means and peaks, the
// device threads' CPU, and, with WGTUNNEL_SS set, TCP's view of the streams midway: where a
// standing queue waits.
class StageSampler {
 public:
  // cores receives the process's threads' CPU over the run, in cores.
  StageSampler(Side (&s)[2], double& cores) : s_(s), cores_(cores), thread_([this] { loop(); }) {}
  ~StageSampler() {
    stop_.store(true);
    thread_.join();
    cores_ = PrintThreadCPU(start_, ThreadTimes::Now());
    if (n_ == 0) return;
    for (int i = 0; i < 2; i++) {
      const auto& m = max_[i];
      const auto& t = sum_[i];
      std::printf(
          "  side %d stages, mean/peak of %d samples: in flight %.0f/%zu containers, "
          "encryption %.0f/%zu parts, decryption %.0f/%zu parts, sender %.0f/%zu containers "
          "%.0f/%zu packets, receiver %.0f/%zu containers %.0f/%zu packets\n",
          i, n_, double(t.outboundInFlight) / n_, size_t(m.outboundInFlight),
          double(t.encryptionParts) / n_, m.encryptionParts, double(t.decryptionParts) / n_,
          m.decryptionParts, double(t.outboundContainers) / n_, m.outboundContainers,
          double(t.outboundPackets) / n_, m.outboundPackets, double(t.inboundContainers) / n_,
          m.inboundContainers, double(t.inboundPackets) / n_, m.inboundPackets);
    }
  }

 private:
  using D = wg::Device::StageDepths;
  static void add(D& sum, D& max, const D& d) {
    auto one = [](auto& s, auto& m, auto v) {
      s += v;
      m = std::max(m, v);
    };
    one(sum.outboundInFlight, max.outboundInFlight, d.outboundInFlight);
    one(sum.encryptionParts, max.encryptionParts, d.encryptionParts);
    one(sum.decryptionParts, max.decryptionParts, d.decryptionParts);
    one(sum.outboundContainers, max.outboundContainers, d.outboundContainers);
    one(sum.outboundPackets, max.outboundPackets, d.outboundPackets);
    one(sum.inboundContainers, max.inboundContainers, d.inboundContainers);
    one(sum.inboundPackets, max.inboundPackets, d.inboundPackets);
  }
  void loop() {
    const bool ss = std::getenv("WGTUNNEL_SS") != nullptr;
    for (int i = 0; !stop_.load() && i < 400; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int k = 0; k < 2; k++) add(sum_[k], max_[k], s_[k].dev->StageDepthsForTesting());
      n_++;
      if (ss && i == 150) {
        for (int k = 0; k < 2; k++) {
          std::printf("  side %d:\n%s%s", k,
                      s_[k].ns->Run("ss -tin | grep -A1 5201 | grep -v '^--'").second.c_str(),
                      s_[k].ns->Run("tc -s qdisc; ip -s link show wbt0").second.c_str());
        }
      }
    }
  }
  Side (&s_)[2];
  double& cores_;
  ThreadTimes start_ = ThreadTimes::Now();
  std::atomic<bool> stop_{false};
  D sum_[2], max_[2];
  int n_ = 0;
  std::thread thread_;
};

}  // namespace

int main() {
  if (geteuid() != 0 || nt::Shell("command -v iperf3").first != 0) {
    std::printf("WireGuard tunnel: skipped (needs root and iperf3)\n");
    return 0;
  }
  // WGTUNNEL_QUEUES sets the tunnel devices' queue count (a diagnostic).
  int queues = 1;
  if (const char* q = std::getenv("WGTUNNEL_QUEUES")) queues = std::atoi(q);
  // WGTUNNEL_WORKERS sets each device's worker count (a diagnostic; 0 is the device's default).
  int workers = 0;
  if (const char* w = std::getenv("WGTUNNEL_WORKERS")) workers = std::atoi(w);
  std::printf("  TUN queues per side: %d, workers per device: %d\n", queues, workers);
  Side s[2];
  if (!Build(s, queues, workers)) {
    std::printf("WireGuard tunnel: set-up failed\n");
    return 1;
  }
  // The first packets make the peer and its session.
  s[0].ns->Run("ping -c 2 -i 0.2 -W 2 " + s[1].tunnel);
  bool ok = true;
  // 4 streams: reported, no target; each peer has one sequential sender and receiver.
  for (auto [streams, target] : {std::pair{1, 0.35}, std::pair{4, 0.0}}) {
    double tunnel, cores = 0;
    {
      StageSampler sample(s, cores);
      tunnel = bench::Iperf(*s[1].ns, *s[0].ns, s[1].tunnel, streams);
    }
    // The devices' cost per bit, which the throughput on a shared machine hides: both sides'
    // threads together, in cores per Gbit/s.
    if (tunnel > 0) std::printf("  threads' CPU: %.3f cores per Gbit/s\n", cores / (tunnel / 1e9));
    const double raw = bench::Iperf(*s[1].ns, *s[0].ns, s[1].underlay, streams);
    if (tunnel == 0 || raw == 0) {
      ok = false;
      continue;
    }
    const std::string name = "iperf3 TCP through the tunnel vs raw veth, " +
                             std::to_string(streams) + " stream" + (streams > 1 ? "s" : "");
    if (target == 0) {
      bench::Reported(name, "Gbit/s", tunnel / 1e9, raw / 1e9);
      continue;
    }
    ok &= bench::Report(name, "Gbit/s", tunnel / 1e9, raw / 1e9, tunnel / raw, false, target);
  }
  for (auto& x : s) x.dev->Close();
  return ok ? 0 : 1;
}
