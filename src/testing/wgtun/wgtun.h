// A plain Linux TUN device (no offloads): one packet per read and per write. It is the baseline
// the native device's batched, offloaded I/O is measured against.
#pragma once

#include <atomic>
#include <string>

#include "wireguard/tun/tun.h"

namespace testing::wgtun {

class Tun final : public wireguard::tun::Device {
 public:
  // Creates interface name (in the calling thread's network namespace) with the given MTU; the
  // caller brings it up and addresses it.
  static base::Result<std::unique_ptr<Tun>> Create(const std::string& name, int mtu);
  ~Tun() override;

  int BatchSize() override { return 1; }
  base::Error Close() override;
  base::Chan<wireguard::tun::Event> Events() override { return events_; }
  base::Result<int> MTU() override { return mtu_; }
  base::Result<std::string> Name() override { return name_; }
  wireguard::tun::IoResult Read(std::span<uint8_t> buf,
                                std::span<wireguard::tun::ReadPacket> pkts) override;
  wireguard::tun::IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                                 std::span<const uint8_t> verified = {}) override;

 private:
  Tun(int fd, int wake, std::string name, int mtu);
  int fd_;
  int wake_;  // an eventfd that ends a blocked read on Close
  std::atomic<bool> closed_{false};
  std::string name_;
  int mtu_;
  base::Chan<wireguard::tun::Event> events_;
};

}  // namespace testing::wgtun
