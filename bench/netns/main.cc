// A UDP socket made through the socket-binding control function, with the default-interface
// cache warm, against the same socket pinned by setting the option directly.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "bench.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"

int main() {
  auto bus = util::eventbus::New();
  auto mon = net::netmon::Monitor::New(bus, {});
  if (!mon) {
    std::fprintf(stderr, "netmon: %s\n", mon.error().String().c_str());
    return 1;
  }
  auto ctl = net::netns::Control({}, *mon);
  auto idx = (*mon)->WindowsDefaultInterfaceIndex(2);  // warms the cache
  if (!idx) {
    std::fprintf(stderr, "default interface: %s\n", idx.error().String().c_str());
    return 1;
  }
  uint32_t be = htonl(*idx);

  double candidate = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      base::Error err = ctl("udp4", "192.0.2.1:443", fd);
      bench::DoNotOptimize(err);
      close(fd);
    }
  });
  double baseline = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int r = setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
      bench::DoNotOptimize(r);
      close(fd);
    }
  });
  bool ok = bench::Report("UDP socket through the control function vs option set directly",
                          "ns/socket", candidate, baseline, candidate / baseline, true, 1.3);
  (*mon)->Close();
  bus->Close();
  return ok ? 0 : 1;
}
