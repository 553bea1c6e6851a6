// The connector's road through real daemons, for the end-to-end tests and the benchmarks:
// client C and connector K (tagged tag:k at the coordination server) in the mesh, app server R
// on K's LAN with nginx, and a name server for the app's zone where K's resolver asks.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e::conn25road {

namespace nt = ::testing::nettest;

inline constexpr const char* kCaps = R"({
  "larkspire.com/app-connectors-experimental": [
    {"name":"app","domains":["app.example","*.app.example"],"connectors":["tag:k"]}],
  "larkspire.com/app-connectors-experimental-ippools": [
    {"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],
     "v6MagicIPPool":["fd00:1::-fd00:1::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]}]})";

inline constexpr const char *kLanK = "10.117.5.1", *kLanR = "10.117.5.2";

// The first name server of the machine's resolv.conf: K's peer DNS resolves through the
// machine's resolver, so the test answers at that address inside its own namespaces.
inline std::string MachineNameServer() {
  return Sh("awk '/^nameserver/ && $2 ~ /^[0-9.]+$/ {print $2; exit}' /etc/resolv.conf");
}

struct Road {
  Mesh m;
  Node* k = nullptr;
  Node* c = nullptr;
  std::unique_ptr<nt::Netns> r;
  std::unique_ptr<nt::Proc> nginx, dns;
  std::string ns;

  std::string tag;
  // More dnsmasq options for the app zone's name server, set before Base().
  std::string dnsExtra;

  Road(std::string t, std::string net) : m({.Tag = t, .Net = net}), tag(t) {}

  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = m.Dir() + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

  // The mesh, R behind K, the name server and nginx; K tagged tag:k and offering itself as
  // connector.
  bool Base() {
    ns = MachineNameServer();
    if (ns.empty()) return false;
    if (!m.Setup()) return false;
    k = m.AddNode("rk");
    // K hands forwarded traffic to the OS rather than proxying it in its own stack, so R sees
    // C's mesh address.
    k->SetEnv("LK_DEBUG_NETSTACK_SUBNETS=false");
    c = m.AddNode("rc");
    r = nt::Netns::New(tag + "r");
    if (!r) return false;
    // R sits on K's LAN; it routes the mesh range back through K, and holds the machine's name
    // server address for K's resolver.
    nt::Veth(&k->Ns(), "lan0", std::string(kLanK) + "/24", r.get(), "lan0",
             std::string(kLanR) + "/24");
    r->MustRun("ip route add 100.64.0.0/10 via " + std::string(kLanK));
    const bool loopNS = ns.starts_with("127.");
    if (loopNS) {
      dns = k->Ns().Start(DNSCmd(ns, dnsExtra));
    } else {
      r->MustRun("ip addr add " + ns + "/32 dev lan0");
      k->Ns().MustRun("ip route add " + ns + "/32 via " + kLanR);
      dns = r->Start(DNSCmd(ns, dnsExtra));
    }
    k->Ns().MustRun("sysctl -qw net.ipv4.ip_forward=1");
    const std::string conf = Write(
        "nginx.conf", base::Sprintf(R"(daemon off; pid %s/nginx.pid;
error_log stderr; events {} http { access_log off; client_body_temp_path %s;
proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
server { listen %s:80; location / { return 200 "R\n"; } } })",
                                    m.Dir(), m.Dir(), m.Dir(), m.Dir(), m.Dir(), m.Dir(), kLanR));
    nginx = r->Start("exec nginx -c " + conf + " -p " + m.Dir());
    if (!m.UpAll()) return false;
    if (!m.SetTags(*k, R"(["tag:k"])")) return false;
    if (!m.SetPacketFilter(base::Sprintf(
            R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
            R"({"SrcIPs":["*"],"CapGrant":[{"Dsts":["%s/32"],"CapMap":{)"
            R"("larkspire.com/cap/conn25/app":null}}]}])",
            k->MeshIP()))) {
      return false;
    }
    int rc = 0;
    k->API("PATCH", "prefs", R"({"AppConnectorSet":true,"AppConnector":{"Advertise":true}})", &rc);
    return rc == 0;
  }
  bool Setup() {
    if (!Base()) return false;
    if (!m.SetCapMap(*k, kCaps) || !m.SetCapMap(*c, kCaps) || !c->AcceptDNS(true)) return false;
    if (!m.Push(*c, R"({"DNSConfig":{"Routes":{"app.example":[{"Addr":"larkspire-app:app"}]}}})"))
      return false;
    for (Node* n : {k, c}) {
      if (!nt::Eventually([&] { return Sh(State(*n) + " | jq -r .configured") == "true"; },
                          20 * base::Second))
        return false;
    }
    return true;
  }
  // dnsmasq answering the app zone on addr, every record with its own TTL of 123: a CNAME chain
  // ending at R, an HTTPS record with address hints (priority 1, target ".", alpn h2, port 8443,
  // ipv4hint R, ipv6hint fd00:5::2), an AAAA and an IPv4-mapped AAAA.
  static std::string DNSCmd(const std::string& addr, const std::string& extra = "") {
    return base::Sprintf(
        "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
        "--bind-interfaces --listen-address=%s --port=53 --local-ttl=123 "
        "--host-record=srv.app.example,%s --cname=www.app.example,srv.app.example "
        "--cname=app.example,www.app.example --host-record=six.app.example,fd00:5::2 "
        "--host-record=v4m.app.example,::ffff:192.0.2.1 "
        "--dns-rr=svc.app.example,65,00:01:00:00:01:00:03:02:68:32:00:03:00:02:20:fb:00:04:00:04:"
        "0a:75:05:02:00:06:00:10:fd:00:00:05:00:00:00:00:00:00:00:00:00:00:00:02 %s",
        addr, kLanR, extra);
  }
  // K's peer API as C's status lists it ("http://<ip>:<port>"), waiting up to 20 s; "" if none.
  std::string PeerAPIOfK() const {
    std::string url;
    nt::Eventually(
        [&] {
          url = c->Status(".Peer[] | select(.HostName == \"rk\") | .PeerAPIURL[0] // empty");
          return url.starts_with("http://");
        },
        20 * base::Second);
    return url.starts_with("http://") ? url : "";
  }
  static std::string State(const Node& n) {
    return "curl -s -m 5 --unix-socket " + n.Pipe() +
           " http://larkspire-localapi/localapi/v0/conn25/state";
  }
  // C's answers of type t for name at its own resolver: "<ttl> <data>" lines.
  std::string Dig(const std::string& name, const std::string& t) const {
    return c
        ->Run("dig +noall +answer +time=3 +tries=1 @100.100.100.100 " + name + " " + t +
              " | awk '$4 == \"" + t + "\" {$1 = $3 = $4 = \"\"; print substr($0, 2)}' | tr -s ' '")
        .second;
  }
  std::string DigA() const { return Dig("app.example", "A"); }
  std::string Curl(const std::string& ip) const {
    return c->Run("curl -s -m 5 -o - -w ' %{http_code}' http://" + ip + "/").second;
  }
};

}  // namespace e2e::conn25road
