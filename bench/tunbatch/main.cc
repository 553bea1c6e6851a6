// TCP through two real TUN devices joined by a userspace forwarder: the native device with its
// offloads (split super-packets on read, coalesced segments on write) under the packet wrapper
// with an allow-all filter, against plain TUN devices moving one packet per system call.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "bench.h"
#include "larkcfg/filter.h"
#include "net/lktun/lktun.h"
#include "testing/nettest/nettest.h"
#include "testing/wgtun/wgtun.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/rules.h"
#include "wireguard/tun/native.h"

namespace {

namespace nettest = ::testing::nettest;
using wireguard::tun::Device;
using wireguard::tun::ReadPacket;

constexpr int kMTU = 1420;
constexpr int kHeadroom = 16;

using MakeDevice = std::function<std::unique_ptr<Device>(const std::string& name)>;

// Moves packets from one device to the other until either closes.
void Forward(Device* from, Device* to) {
  std::vector<uint8_t> buf(256 * 1024);
  std::vector<ReadPacket> pkts(size_t(from->BatchSize()));
  std::vector<std::span<uint8_t>> out;
  out.reserve(pkts.size());
  for (;;) {
    auto r = from->Read(buf, pkts);
    if (r.err && r.err != wireguard::tun::ErrTooManySegments) return;
    out.clear();
    for (int k = 0; k < r.n; k++) {
      const auto& p = pkts[size_t(k)];
      out.push_back(
          std::span(buf).subspan(size_t(p.Offset - kHeadroom), size_t(p.Size + kHeadroom)));
    }
    if (r.n && to->Write(out, kHeadroom).err) return;
  }
}

// The receiver's rate in bit/s of a 3-second single-stream iperf3 run between two namespaces
// joined by devices from make; 0 when the run failed.
double Throughput(const MakeDevice& make) {
  auto a = nettest::Netns::New("tunb");
  auto b = nettest::Netns::New("tunb");
  if (!a || !b) return 0;
  std::unique_ptr<Device> da, db;
  a->RunIn([&] { da = make("lkba"); });
  b->RunIn([&] { db = make("lkbb"); });
  if (!da || !db) return 0;
  const std::string mtu = std::to_string(kMTU);
  a->MustRun("ip link set lkba mtu " + mtu +
             " up && ip addr add 10.89.0.1/32 dev lkba &&"
             " ip route add 10.89.1.1/32 dev lkba");
  b->MustRun("ip link set lkbb mtu " + mtu +
             " up && ip addr add 10.89.1.1/32 dev lkbb &&"
             " ip route add 10.89.0.1/32 dev lkbb");
  std::thread ab(Forward, da.get(), db.get()), ba(Forward, db.get(), da.get());
  auto server = b->Start("iperf3 -s -1 -B 10.89.1.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [rc, out] = a->Run("timeout 20 iperf3 -c 10.89.1.1 -B 10.89.0.1 -t 3 -J");
  da->Close();
  db->Close();
  ab.join();
  ba.join();
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 failed: %s\n", out.c_str());
    return 0;
  }
  const auto at = out.find("\"sum_received\"");
  const auto bps = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos || bps == std::string::npos) return 0;
  return std::strtod(out.c_str() + bps + 18, nullptr);
}

// A filter admitting every packet between the benchmark's addresses.
std::shared_ptr<wgengine::filter::Filter> AllowAll() {
  std::vector<larkcfg::FilterRule> rules;
  if (auto err = base::json::Unmarshal(
          R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])", rules))
    std::abort();
  auto [ms, err] = wgengine::filter::MatchesFromFilterRules(rules);
  if (err || !ms) std::abort();
  const std::vector<base::netip::Prefix> local = {*base::netip::ParsePrefix("10.89.0.0/16")};
  return wgengine::filter::Filter::New(*ms, nullptr, local, {}, nullptr, {});
}

}  // namespace

int main() {
  if (geteuid() != 0 || nettest::Shell("command -v iperf3").first != 0) {
    std::printf("TUN batches: skipped (needs root and iperf3)\n");
    return 0;
  }
  const double native = Throughput([](const std::string& name) -> std::unique_ptr<Device> {
    auto d = wireguard::tun::CreateTUNWithRequestedGUID(name, nullptr, kMTU);
    if (!d) return nullptr;
    auto w = net::lktun::Wrapper::Wrap({}, std::move(*d), nullptr, nullptr);
    w->SetFilter(AllowAll());
    w->Start();
    return w;
  });
  const double plain = Throughput([](const std::string& name) -> std::unique_ptr<Device> {
    auto d = testing::wgtun::Tun::Create(name, kMTU);
    return d ? std::move(*d) : nullptr;
  });
  if (native == 0 || plain == 0) {
    std::printf("TUN batches: a run failed\n");
    return 1;
  }
  const bool ok = bench::Report("iperf3 TCP through native TUNs and the wrapper vs plain TUNs",
                                "Gbit/s", native / 1e9, plain / 1e9, native / plain, false, 1.5);
  return ok ? 0 : 1;
}
