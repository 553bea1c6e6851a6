// iperf3 TCP from client C to app server R through connector K (C's packets to R's magic
// address rewritten to a transit address, K's back to R's own address, K's kernel forwarding
// them onto its LAN), against iperf3 from C to K's own mesh address, in one run with the two
// measured back to back in each round: targets >= 0.9 at 1 stream and >= 0.85 at 4. Reported
// beside them: the same pair with K as a plain subnet router, C's packets to R's own address.
#include <cstdio>
#include <string>

#include "bench.h"
#include "conn25road.h"
#include "iperf.h"
#include "mesh_fixture.h"

namespace {

namespace nt = ::testing::nettest;
using e2e::conn25road::kLanR;
using e2e::conn25road::Road;

// K advertises its LAN and C routes it. The test coordination server approves exit routes
// only, so C is told of K's route directly, again until C routes it (a full map undoes it).
bool routeLANThroughK(Road& w) {
  int rc = 0;
  w.k->API("PATCH", "prefs", R"({"AdvertiseRoutesSet":true,"AdvertiseRoutes":["10.117.5.0/24"]})",
           &rc);
  if (rc != 0) return false;
  w.c->API("PATCH", "prefs", R"({"RouteAllSet":true,"RouteAll":true})", &rc);
  if (rc != 0) return false;
  const std::string kKey = w.k->NodeKey();
  return nt::Eventually(
      [&] {
        const std::string node =
            w.m.Admin("http://coord/nodes | jq -c '.[] | select(.Node.Key == \"" + kKey +
                      "\") | .Node | .AllowedIPs += [\"10.117.5.0/24\"] | "
                      ".PrimaryRoutes = [\"10.117.5.0/24\"]'");
        if (node.empty() || !w.m.Push(*w.c, "{\"PeersChanged\":[" + node + "]}")) return false;
        return w.c->Run("ip route get " + std::string(kLanR)).second.find("dev " + w.c->Tun()) !=
               std::string::npos;
      },
      30 * base::Second);
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"iperf3", "dnsmasq", "nginx", "dig", "jq", "curl"}).empty() ||
      e2e::conn25road::MachineNameServer().empty()) {
    std::printf(
        "conn25 road: skipped (needs root, iperf3, dnsmasq, nginx, dig, jq, curl and an IPv4 "
        "name server in /etc/resolv.conf)\n");
    return 0;
  }
  Road w("kd3", "10.117.2");
  if (!w.Setup()) {
    std::printf("conn25 road: set-up failed\n%s\n", w.m.Logs().c_str());
    return 1;
  }
  std::string magic;
  nt::Eventually(
      [&] {
        const std::string ans = w.DigA();
        magic = ans.substr(ans.rfind(' ') + 1);
        while (!magic.empty() && magic.back() == '\n') magic.pop_back();
        return magic.starts_with("100.80.0.");
      },
      20 * base::Second);
  if (!magic.starts_with("100.80.0.") || w.Curl(magic) != "R\n 200") {
    std::printf("conn25 road: no path to R's magic address %s\n%s\n", magic.c_str(),
                w.m.Logs().c_str());
    return 1;
  }
  const std::string kMesh = w.k->MeshIP();
  bool ok = true;
  for (const auto& [streams, target] : {std::pair{1, 0.9}, std::pair{4, 0.85}}) {
    auto r = bench::AlternateRounds(
        3, [&] { return bench::Iperf(*w.r, w.c->Ns(), kLanR, streams, 3, magic) / 1e9; },
        [&] { return bench::Iperf(w.k->Ns(), w.c->Ns(), kMesh, streams) / 1e9; });
    const std::string name =
        "iperf3 TCP from C to R through connector K vs C to K's mesh address, " +
        std::string(streams == 1 ? "1 stream" : "4 streams");
    if (r.candidate == 0 || r.baseline == 0) {
      std::printf("%s: iperf3 failed\n", name.c_str());
      ok = false;
      continue;
    }
    ok &= bench::Report(name, "Gbit/s", r.candidate, r.baseline, r.ratio, false, target);
  }

  // What forwarding alone costs: K as a plain subnet router for its LAN, C's packets to R's own
  // address (reported beside the lines above, no target).
  if (!routeLANThroughK(w)) {
    std::printf("conn25 road: the subnet route through K did not take\n%s\n", w.m.Logs().c_str());
    return 1;
  }
  for (int streams : {1, 4}) {
    auto r = bench::AlternateRounds(
        3, [&] { return bench::Iperf(*w.r, w.c->Ns(), kLanR, streams) / 1e9; },
        [&] { return bench::Iperf(w.k->Ns(), w.c->Ns(), kMesh, streams) / 1e9; });
    bench::Reported(
        "iperf3 TCP from C to R through K as a subnet router vs C to K's mesh address, " +
            std::string(streams == 1 ? "1 stream" : "4 streams"),
        "Gbit/s", r.candidate, r.baseline);
  }
  return ok ? 0 : 1;
}
