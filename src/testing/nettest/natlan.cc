#include "testing/nettest/natlan.h"

#include "base/format.h"

namespace testing::nettest {

std::unique_ptr<NatLan> NatLan::New(const NatLanOptions& opts) {
  auto lan = std::make_unique<NatLan>();
  lan->N = Netns::New("natn");
  lan->G = Netns::New("natg");
  lan->W = Netns::New("natw");
  if (!lan->N || !lan->G || !lan->W) return nullptr;
  Veth(lan->N.get(), "lan0", std::string(kNode) + "/24", lan->G.get(), "lan0",
       std::string(kGatewayLan) + "/24");
  Veth(lan->G.get(), "wan0", std::string(kGatewayWan) + "/24", lan->W.get(), "wan0",
       std::string(kWanPeer) + "/24");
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
  lan->G->MustRun("nft -f - <<'EOF'\n" + rules + "EOF");
  return lan;
}

}  // namespace testing::nettest
