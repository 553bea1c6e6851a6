#include "testing/dnsserve/dnsserve.h"

#include <array>

#include "base/net/net.h"

namespace testing::dnsserve {

base::Result<std::unique_ptr<UDPServer>> UDPServer::Listen(const base::netip::AddrPort& addr,
                                                          QueryFunc fn) {
  auto pc = base::net::ListenPacket("udp", addr.String());
  if (!pc) return base::Unexpected(pc.error());
  return std::unique_ptr<UDPServer>(new UDPServer(std::move(*pc), std::move(fn)));
}

UDPServer::UDPServer(std::unique_ptr<base::net::PacketConn> pc, QueryFunc fn)
    : pc_(std::move(pc)), fn_(std::move(fn)) {
  thread_ = std::thread([this] {
    std::array<uint8_t, 65535> buf;
    while (!stop_) {
      // A short deadline, so that the loop sees stop_ soon.
      pc_->SetReadDeadline(base::Now().Add(base::Millisecond * 50));
      auto r = pc_->ReadFrom(buf);
      if (!r) continue;
      auto [n, from] = *r;
      auto res = fn_(base::Background(), std::span<const uint8_t>(buf.data(), n), "udp", from);
      if (res) {
        (void)pc_->WriteTo(std::span(reinterpret_cast<const uint8_t*>(res->data()), res->size()),
                           from);
      }
    }
  });
}

UDPServer::~UDPServer() {
  stop_ = true;
  thread_.join();
  pc_->Close();
}

base::Result<std::unique_ptr<TCPServer>> TCPServer::Listen(const base::netip::AddrPort& addr,
                                                          ConnFunc fn) {
  auto l = base::net::Listen("tcp", addr.String());
  if (!l) return base::Unexpected(l.error());
  return std::unique_ptr<TCPServer>(new TCPServer(std::move(*l), std::move(fn)));
}

TCPServer::TCPServer(std::unique_ptr<base::net::Listener> l, ConnFunc fn)
    : l_(std::move(l)), fn_(std::move(fn)) {
  thread_ = std::thread([this] {
    std::vector<std::shared_ptr<base::net::Conn>> open;
    for (;;) {
      auto c = l_->Accept();
      if (!c) break;
      accepted_++;
      std::shared_ptr<base::net::Conn> conn = std::move(*c);
      open.push_back(conn);
      base::netip::AddrPort from = conn->RemoteAddr().IP;
      conns_.emplace_back([this, conn, from] { fn_(conn, from); });
    }
    // Closing the connections ends their sessions.
    for (auto& c : open) c->Close();
    for (auto& t : conns_) t.join();
  });
}

TCPServer::~TCPServer() {
  l_->Close();
  thread_.join();
}

}  // namespace testing::dnsserve
