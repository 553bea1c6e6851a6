// A UDP bind for running the WireGuard device over real sockets in tests: one IPv4 socket,
// batched receives (recvmmsg, with UDP GRO coalescing split back into datagrams) and batched
// sends (sendmmsg, with UDP segmentation offload for runs of equal-sized datagrams, switched off
// with ErrUDPGSODisabled when the kernel refuses it).
#pragma once

#include <atomic>
#include <mutex>

#include "base/netip/netip.h"
#include "wireguard/conn/conn.h"

namespace testing::wgbind {

// A peer address.
class UDPEndpoint final : public wireguard::conn::Endpoint {
 public:
  explicit UDPEndpoint(base::netip::AddrPort ap) : ap_(ap) {}
  void ClearSrc() override {}
  base::netip::Addr DstIP() const override { return ap_.Addr(); }
  std::vector<uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return ap_.String(); }
  base::netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  base::netip::AddrPort AddrPort() const { return ap_; }

 private:
  base::netip::AddrPort ap_;
};

class UDPBind final : public wireguard::conn::Bind {
 public:
  // A bind on the IPv4 wildcard address; batch is the most datagrams one receive returns.
  explicit UDPBind(int batch = 64, bool gso = true) : batch_(batch), gso_(gso) {}
  ~UDPBind() override;
  int BatchSize() override { return batch_; }
  base::Error Close() override;
  base::Result<wireguard::conn::OpenResult> Open(uint16_t port) override;
  // "ip:port".
  base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view s) override;
  base::Error Send(std::span<const std::span<uint8_t>> bufs, const wireguard::conn::EndpointPtr& ep,
                   int offset) override;
  base::Error SetMark(uint32_t) override { return nullptr; }

  // The bound port (0 while closed).
  uint16_t Port() const { return port_.load(); }
  // Whether sends still use segmentation offload.
  bool GSOEnabled() const { return gso_.load(); }
  // Test seam: make the next segmented send fail as a NIC without checksum offload would.
  void FailNextGSOForTesting() { failGSO_.store(true); }

 private:
  base::Error sendPlain(std::span<const std::span<uint8_t>> bufs, const UDPEndpoint& ep,
                        int offset);
  // One receive; last is the receive function's endpoint of the last sender.
  wireguard::tun::IoResult receive(int fd, std::span<uint8_t> buf,
                                   std::span<wireguard::conn::ReceivedPacket> pkts,
                                   std::shared_ptr<UDPEndpoint>& last);

  const int batch_;
  std::atomic<bool> gso_;
  std::atomic<bool> failGSO_{false};
  std::mutex mu_;  // guards fd_ opening and closing
  std::atomic<int> fd_{-1};
  std::string laddr_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace testing::wgbind
