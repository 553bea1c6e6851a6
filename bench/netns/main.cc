// A UDP socket made through the socket-binding control function, with the default-interface
// cache warm, against the same socket given the program's mark (which the kill switch's filters
// know its sockets by) and pinned directly, reading the socket's type first as the pinning must
// (a stream socket is pinned by binding it to the interface): the system calls any control
// function that does both makes. The socket pinned by the option alone is measured beside: each
// system call costs a good part of a socket's making, so those two bound the ratio to it at
// about 1.2 to 1.3.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "bench.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "winapi/fwpuclnt.h"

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

  const uint32_t mark = [] {
    auto id = winapi::fwp::GetAppIdFromFileName("/proc/self/exe");
    return id ? winapi::fwp::AppMark(*id) : 0u;
  }();
  auto candidate = [&] {
    return bench::NsPerOp([&](int64_t n) {
      for (int64_t i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        base::Error err = ctl("udp4", "192.0.2.1:443", fd);
        bench::DoNotOptimize(err);
        close(fd);
      }
    });
  };
  auto direct = [&](bool marked) {
    return [&, marked] {
      return bench::NsPerOp([&](int64_t n) {
        for (int64_t i = 0; i < n; i++) {
          int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (marked) {
            setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
            int type = 0;
            socklen_t len = sizeof type;
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
            bench::DoNotOptimize(type);
          }
          int r = setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
          bench::DoNotOptimize(r);
          close(fd);
        }
      });
    };
  };
  auto r = bench::AlternateRounds(7, candidate, direct(true));
  bool ok = bench::Report(
      "UDP socket through the control function vs mark, type read and option directly", "ns/socket",
      r.candidate, r.baseline, r.ratio, true, 1.1);
  auto bare = bench::AlternateRounds(7, candidate, direct(false));
  bench::Reported("UDP socket through the control function vs option set directly", "ns/socket",
                  bare.candidate, bare.baseline);
  (*mon)->Close();
  bus->Close();
  return ok ? 0 : 1;
}
