/*
 * Builds a NAT topology from network namespaces and probes it with real UDP traffic. New lays
 * links, then routes, then nftables rules; WanDatagramArrives sends from W and listens on N.
 * StartPortmapGateway launches a separate program whose output signals readiness.
 */
#include "testing/nettest/natlan.h"

#include "base/format.h"

namespace testing::nettest {

std::unique_ptr<NatLan> NatLan::New(const NatLanOptions& opts) {
  auto lan = std::make_unique<NatLan>();
  lan->N = Netns::New("natn");
  lan->G = Netns::New("natg");
  lan->W = Netns::New("natw");
  // Only this check yields null; a command failing later records a test failure and lan is still
  // returned.
  if (!lan->N || !lan->G || !lan->W) return nullptr;
  Veth(lan->N.get(), "lan0", std::string(kNode) + "/24", lan->G.get(), "lan0",
       std::string(kGatewayLan) + "/24");
  Veth(lan->G.get(), "wan0", std::string(kGatewayWan) + "/24", lan->W.get(), "wan0",
       std::string(kWanPeer) + "/24");
  // Needs lan0 addressed first: the kernel rejects a gateway it has no route to.
  lan->N->MustRun(base::Sprintf("ip route add default via %s", kGatewayLan));
  lan->G->MustRun("sysctl -qw net.ipv4.ip_forward=1");
  std::string rules = base::Sprintf(
      "table ip natlan {\n"
      "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"wan0\" masquerade %s; }\n",
      opts.MasqueradeFlags);
  if (opts.DropUnsolicited) {
    rules +=
        "  chain forward { type filter hook forward priority filter; policy drop;\n"
        "    ct state established,related accept; ct status dnat accept;\n"
        "    iifname \"lan0\" accept; }\n";
  }
  rules += "}\n";
  // The quoted EOF stops the shell expanding anything in the rules.
  lan->G->MustRun("nft -f - <<'EOF'\n" + rules + "EOF");
  return lan;
}

bool NatLan::WanDatagramArrives(int gatewayPort, int nodePort) const {
  auto rx = N->Start(base::Sprintf("exec timeout 5 socat -u UDP4-RECV:%d STDOUT", nodePort));
  if (!rx) return false;
  const bool got = Eventually(
      [&] {
        // Sent anew on each poll, since a datagram arriving before socat binds is lost.
        W->Run(base::Sprintf("echo through-the-mapping | socat -u STDIN UDP4-SENDTO:%s:%d",
                             kGatewayWan, gatewayPort));
        return rx->Output().find("through-the-mapping") != std::string::npos;
      },
      3 * base::Second);
  rx->Stop();
  return got;
}

std::unique_ptr<Proc> StartPortmapGateway(const Netns& ns, const std::string& program,
                                          const std::string& lan, const std::string& wan,
                                          const std::string& flags) {
  auto gw = ns.Start(base::Sprintf("exec %s --lan %s --wan %s %s", program, lan, wan, flags));
  if (!gw) return nullptr;
  if (!Eventually([&] { return gw->Output().find("ready ") != std::string::npos; },
                  5 * base::Second)) {
    ADD_FAILURE() << "nettest: the port-mapping gateway did not start: " << gw->Output();
    // Returning destroys gw, which stops the program and deletes its log.
    return nullptr;
  }
  return gw;
}

}  // namespace testing::nettest
