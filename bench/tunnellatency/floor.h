// The least a tunnel through user space costs on this machine: a forwarder with one thread per
// side that moves packets between a TUN device and a UDP socket as they are, with no
// encryption, no batching and no hand-off between threads. It polls both descriptors for a
// while after traffic and sleeps in poll() after that, so an idle exchange pays exactly the
// wake-ups no user-space forwarder can avoid: the side that takes a packet from a sleeping
// state wakes once per direction.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "testing/nettest/nettest.h"

namespace bench {

class FloorTunnel {
 public:
  // A TUN device `dev` with address `cidr` in ns, its packets carried in UDP datagrams from
  // local:port to peer:port.
  FloorTunnel(const ::testing::nettest::Netns& ns, const std::string& dev, const std::string& cidr,
              const std::string& local, const std::string& peer, int port,
              std::chrono::microseconds spin)
      : spin_(spin) {
    std::promise<bool> made;
    auto ready = made.get_future();
    thread_ = std::thread([&, dev, local, peer, port] {
      made.set_value(open(ns, dev, local, peer, port));
      if (tun_ >= 0 && udp_ >= 0) loop();
    });
    ok_ = ready.get() &&
          ns.Run("ip addr add " + cidr + " dev " + dev + " && ip link set " + dev + " up").first == 0;
  }
  ~FloorTunnel() {
    stop_.store(true);
    thread_.join();
    if (tun_ >= 0) close(tun_);
    if (udp_ >= 0) close(udp_);
  }
  FloorTunnel(const FloorTunnel&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool open(const ::testing::nettest::Netns& ns, const std::string& dev, const std::string& local,
            const std::string& peer, int port) {
    if (setns(ns.Fd(), CLONE_NEWNET) != 0) return false;
    tun_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun_ < 0) return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun_, TUNSETIFF, &ifr) != 0) return false;
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, local.c_str(), &sa.sin_addr);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    inet_pton(AF_INET, peer.c_str(), &sa.sin_addr);
    return connect(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    char buf[2048];
    auto last = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      bool moved = false;
      ssize_t n = read(tun_, buf, sizeof buf);
      if (n > 0) moved |= send(udp_, buf, size_t(n), 0) == n;
      n = recv(udp_, buf, sizeof buf, 0);
      if (n > 0) moved |= write(tun_, buf, size_t(n)) == n;
      if (moved) {
        last = Clock::now();
        continue;
      }
      if (Clock::now() - last < spin_) continue;
      pollfd p[2] = {{tun_, POLLIN, 0}, {udp_, POLLIN, 0}};
      poll(p, 2, 100);
      last = Clock::now();
      // One pass without polling on: a wake-up for nothing does not start a polling while.
      last -= spin_;
    }
  }

  const std::chrono::microseconds spin_;
  std::atomic<bool> stop_{false};
  int tun_ = -1, udp_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace bench
