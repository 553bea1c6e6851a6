// ostrel-testportmapgw: the test port-mapping gateway as a program, run inside a gateway
// network namespace between a LAN and a WAN side.
//
//   ostrel-testportmapgw --lan ADDR --wan ADDR [--external-ip IP] [--http-port N]
//       [--serve pmp,pcp,upnp] [--igd 1|2] [--services ip,ppp] [--status TEXT]
//       [--epoch N] [--max-lifetime S] [--pmp-result N] [--pcp-result N] [--upnp-error N]
//       [--stall ACTION,...|*] [--table NAME] [--no-dnat]
//
// Once it serves it prints "ready URL" (the root device description's URL, or "-" without
// UPnP), then one line per mapping event. SIGHUP is a gateway restart: every mapping goes and
// the epoch starts again at --epoch. SIGTERM and SIGINT end it, removing its nftables table.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/portmapgw/gateway.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel-testportmapgw --lan ADDR --wan ADDR [--external-ip IP] "
               "[--http-port N] [--serve pmp,pcp,upnp] [--igd 1|2] [--services ip,ppp] "
               "[--status TEXT] [--epoch N] [--max-lifetime S] [--pmp-result N] "
               "[--pcp-result N] [--upnp-error N] [--stall ACTION,...|*] [--table NAME] "
               "[--no-dnat]\n");
  return 2;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool ParseNumber(const char* s, uint32_t max, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != 0 || v > max) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::portmapgw::Options opts;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--no-dnat") {
      opts.DNAT = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    uint32_t n = 0;
    if (a == "--lan") {
      opts.LanAddr = v;
    } else if (a == "--wan") {
      opts.WanAddr = v;
    } else if (a == "--external-ip") {
      opts.ExternalIP = v;
    } else if (a == "--status") {
      opts.ConnectionStatus = v;
    } else if (a == "--table") {
      opts.Table = v;
    } else if (a == "--serve") {
      opts.ServePMP = opts.ServePCP = opts.ServeUPnP = false;
      for (const auto& p : SplitList(v)) {
        if (p == "pmp")
          opts.ServePMP = true;
        else if (p == "pcp")
          opts.ServePCP = true;
        else if (p == "upnp")
          opts.ServeUPnP = true;
        else
          return Usage();
      }
    } else if (a == "--services") {
      opts.Services = SplitList(v);
      for (const auto& s : opts.Services)
        if (s != "ip" && s != "ppp") return Usage();
    } else if (a == "--stall") {
      for (const auto& s : SplitList(v)) opts.Stall.insert(s);
    } else if (!ParseNumber(v, UINT32_MAX, &n)) {
      return Usage();
    } else if (a == "--http-port" && n <= 65535) {
      opts.HTTPPort = int(n);
    } else if (a == "--igd" && (n == 1 || n == 2)) {
      opts.IGDVersion = int(n);
    } else if (a == "--epoch") {
      opts.Epoch = n;
    } else if (a == "--max-lifetime") {
      opts.MaxLifetime = n;
    } else if (a == "--pmp-result" && n <= 65535) {
      opts.PMPResult = int(n);
    } else if (a == "--pcp-result" && n <= 255) {
      opts.PCPResult = int(n);
    } else if (a == "--upnp-error" && n <= 65535) {
      opts.UPnPError = int(n);
    } else {
      return Usage();
    }
  }
  if (opts.LanAddr.empty() || opts.WanAddr.empty()) return Usage();
  opts.Log = [](std::string_view line) {
    std::printf("%.*s\n", int(line.size()), line.data());
    std::fflush(stdout);
  };

  // The signals are taken by sigwait below; the gateway's threads inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  testing::portmapgw::Gateway gw(opts);
  if (auto err = gw.Start()) {
    std::fprintf(stderr, "ostrel-testportmapgw: %s\n", err.String().c_str());
    return 1;
  }
  std::printf("ready %s\n", opts.ServeUPnP ? gw.DescriptionURL().c_str() : "-");
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGHUP) {
      gw.Restart(opts.Epoch);
      continue;
    }
    break;
  }
  gw.Close();
  return 0;
}
