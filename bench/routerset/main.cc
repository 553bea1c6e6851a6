// The router's Set of 1,000 routes on a tunnel against `ip -batch` adding the same routes, and
// a Set that changes one of them; in a network namespace of its own (root). Every Set reads the
// interface's routes whole, whose kernel dump alone is measured, and makes a fixed number of
// calls, measured as a Set with nothing to change on an interface without routes: those two
// alone are about 0.07 of the full Set, so a one-route Set is measured against their sum (it
// adds the decoding of the dump and the one route's removal and addition), with its ratio to
// the full Set beside.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "testing/tmpdir.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int kRoutes = 1000;
constexpr int kRounds = 7;

double Ms(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The kernel's dump of the IPv4 route table over fd, read to its end and not decoded.
void DumpRoutes(int fd) {
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.rtm_family = AF_INET;
  if (send(fd, &req, sizeof req, 0) < 0) return;
  static char buf[64 * 1024];
  for (int reads = 0; reads < 10000; reads++) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
    }
  }
}

std::vector<base::netip::Prefix> Routes(int first) {
  std::vector<base::netip::Prefix> out;
  for (int i = first; i < first + kRoutes; i++) {
    out.push_back(*base::netip::ParsePrefix(base::Sprintf("10.%d.%d.0/24", i / 256, i % 256)));
  }
  return out;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "routerset: needs root (a network namespace and a tunnel)\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  // The network categories the router writes go to a machine root of the run's own.
  ::testing::TmpName root("lkbench.XXXXXX");
  if (mkdtemp(root) == nullptr) return 1;
  setenv("LK_WINAPI_ROOT", root, 1);

  auto dev = wireguard::tun::CreateTUNWithRequestedGUID("rs0", nullptr, 1420);
  if (!dev) {
    std::fprintf(stderr, "tun: %s\n", dev.error().String().c_str());
    return 1;
  }
  auto* tun = dynamic_cast<wireguard::tun::NativeTun*>(dev->get());
  Sh("ip link set lo up && ip link set rs0 up");

  wgengine::router::Config empty, full, changed;
  empty.LocalAddrs = std::vector<base::netip::Prefix>{*base::netip::ParsePrefix("100.64.0.1/32")};
  full = empty;
  full.Routes = Routes(0);
  changed = full;
  (*changed.Routes)[0] = *base::netip::ParsePrefix("10.200.0.0/24");
  auto set = [&](const wgengine::router::Config& c) {
    auto err = wgengine::router::osrouter::configureInterface(c, *tun, nullptr);
    if (err) std::fprintf(stderr, "Set: %s\n", err.String().c_str());
  };

  std::string batch = std::string(root) + "/routes.batch";
  {
    std::ofstream f(batch);
    for (const auto& p : *full.Routes) {
      f << "route add " << p.String() << " via 100.100.100.100 dev rs0 onlink\n";
    }
  }

  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) {
    std::perror("netlink");
    return 1;
  }
  std::vector<double> ipMs, setMs, oneMs, dumpMs, fixedMs;
  set(empty);
  for (int r = 0; r < kRounds; r++) {
    auto t0 = clk::now();
    Sh("ip -batch " + batch);
    ipMs.push_back(Ms(t0));
    Sh("ip route flush dev rs0");

    t0 = clk::now();
    set(full);
    setMs.push_back(Ms(t0));

    t0 = clk::now();
    DumpRoutes(nl);
    dumpMs.push_back(Ms(t0));

    t0 = clk::now();
    set(changed);
    oneMs.push_back(Ms(t0));
    set(empty);

    t0 = clk::now();
    set(empty);
    fixedMs.push_back(Ms(t0));
  }
  close(nl);
  double ip = Median(ipMs), full_ = Median(setMs), one = Median(oneMs);
  std::vector<double> bounds, overBound;
  for (int r = 0; r < kRounds; r++) {
    bounds.push_back(dumpMs[r] + fixedMs[r]);
    overBound.push_back(oneMs[r] / bounds.back());
  }
  bool ok = bench::Report("router Set of 1000 routes vs ip -batch", "ms", full_, ip, full_ / ip,
                          true, 1.5);
  ok &= bench::Report(
      "router Set changing one of 1000 routes vs the dump of the routes and a Set changing nothing",
      "ms", one, Median(bounds), Median(overBound), true, 2.0);
  bench::Reported("router Set changing one of 1000 routes vs full Set", "ms", one, full_);
  bench::Reported("kernel dump of the 1000 routes vs full Set", "ms", Median(dumpMs), full_);
  bench::Reported("router Set changing nothing, no routes, vs full Set", "ms", Median(fixedMs),
                  full_);
  dev->reset();
  std::filesystem::remove_all(root.str());
  return ok ? 0 : 1;
}
