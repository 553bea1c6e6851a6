// iperf3 from a program other than the daemon's file, in the tunnel's namespace, to a LAN host in
// the last of 256 permitted prefixes: the kill switch on against off, alternating in one run
// (root). This binary is the daemon's file, so it also serves as its own kill-switch child.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "iperf.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "wf/wf.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace {

namespace nt = ::testing::nettest;

// Two namespaces are joined by a veth pair, and the tunnel and its router are opened inside the
// first. iperf3 is then timed under two router configs that differ in one route. The count of
// commented nftables rules, read by polling, shows when a config has taken effect, so each
// measurement waits for it. The two medians decide the exit status.
constexpr int kPrefixes = 256;
constexpr int kRounds = 3;

// Takes a copy, so sorting leaves the caller's vector alone; it must not be empty. With three
// rounds, index 3 / 2 = 1 is the middle value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int commentedRules(const nt::Netns& ns) {
  auto [rc, out] = ns.Run(
      "nft -j list ruleset | jq '[.nftables[] | select(.rule.comment != null)] | length'");
  // The -1 of a failed command matches neither expected count, so the polling goes on.
  return rc == 0 ? std::atoi(out.c_str()) : -1;
}

types::logger::Logf stderrLog() {
  return [](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    if (!line.ends_with('\n')) line += '\n';
    [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: a child started with these arguments would otherwise begin a benchmark of its
  // own.
  if (argc == 3 && std::string_view(argv[1]) == "/firewall") {
    return wf::RunKillswitchChild(argv[2], 0, stderrLog());
  }
  if (std::string why = nt::MissingPrerequisite(); !why.empty()) {
    std::fprintf(stderr, "killswitch: needs %s\n", why.c_str());
    return 2;
  }
  if (nt::Shell("command -v iperf3 && command -v nft && command -v jq").first != 0) {
    std::fprintf(stderr, "killswitch: needs iperf3, nft and jq\n");
    return 2;
  }
  // Machine state of the run's own, with a netsh that accepts every rule.
  ::testing::TmpName root("lkbench.XXXXXX");
  // mkdtemp fills in the X's in place, so root names the real directory only from here on.
  if (mkdtemp(root) == nullptr) return 1;
  setenv("LK_WINAPI_ROOT", root, 1);
  std::string sys = std::string(root) + "/Windows/System32";
  std::filesystem::create_directories(sys);
  std::ofstream(sys + "/netsh.exe") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(sys + "/netsh.exe", std::filesystem::perms(0755));

  int status = 1;
  {
    auto ns = nt::Netns::New("ksb");
    auto lan = nt::Netns::New("ksbl");
    if (!ns || !lan) return 1;
    nt::Veth(ns.get(), "ksup0", "10.100.255.2/24", lan.get(), "kslan0", "10.100.255.1/24");

    std::shared_ptr<wireguard::tun::Device> dev;
    std::shared_ptr<wgengine::router::Router> r;
    // A failure in here shows only as r staying null, which is checked after the lambda returns.
    ns->RunIn([&] {
      auto d = wireguard::tun::CreateTUNWithRequestedGUID("kst0", nullptr, 1280);
      if (!d) {
        std::fprintf(stderr, "tun: %s\n", d.error().String().c_str());
        return;
      }
      dev = std::move(*d);
      wgengine::router::NewOpts opts;
      opts.Tun = dev;
      auto made = wgengine::router::osrouter::newUserspaceRouter(opts);
      if (!made) return;
      r = *made;
      (void)r->Up();
    });
    if (!r) return 1;

    wgengine::router::Config off;
    off.LocalAddrs = std::vector{*base::netip::ParsePrefix("100.64.0.1/32")};
    off.LocalRoutes.emplace();
    for (int i = 0; i < kPrefixes; i++) {
      off.LocalRoutes->push_back(*base::netip::ParsePrefix(base::Sprintf("10.100.%d.0/24", i)));
    }
    off.Routes = std::vector{*base::netip::ParsePrefix("100.64.0.0/10")};
    wgengine::router::Config on = off;
    on.Routes->push_back(*base::netip::ParsePrefix("0.0.0.0/0"));
    // 31 + 6 * 256 = 1567. The wait tests for equality, so a change in how many commented rules
    // the router installs must be matched here.
    const int onRules = 31 + 6 * kPrefixes;

    std::vector<double> onBps, offBps;
    bool ready = true;
    for (int round = 0; round < kRounds && ready; round++) {
      for (bool ks : {false, true}) {
        ns->RunIn([&] { (void)r->Set(ks ? &on : &off); });
        ready = nt::Eventually([&] { return commentedRules(*ns) == (ks ? onRules : 0); },
                               base::Second * 60);
        if (!ready) {
          std::fprintf(stderr, "killswitch: the filters did not reach %d rules\n",
                       ks ? onRules : 0);
          break;
        }
        (ks ? onBps : offBps).push_back(bench::Iperf(*lan, *ns, "10.100.255.1", 1));
      }
    }
    ns->RunIn([&] { (void)r->Close(); });
    // Gives the rules up to ten seconds to go while the namespace still exists; the outcome does
    // not affect the status.
    nt::Eventually([&] { return commentedRules(*ns) == 0; }, base::Second * 10);
    if (ready) {
      double a = Median(onBps), b = Median(offBps);
      // On over off, with a floor of 0.8: 9 against 10 Gbit/s gives 0.9 and passes. Zero
      // throughput with the switch off gives a ratio of 0, which fails.
      status = bench::Report("iperf3 to the last of 256 permitted prefixes, kill switch on vs off",
                             "Gbit/s", a / 1e9, b / 1e9, b > 0 ? a / b : 0, false, 0.8)
                   ? 0
                   : 1;
    }
    r.reset();
    dev.reset();
  }
  std::filesystem::remove_all(root.str());
  return status;
}
