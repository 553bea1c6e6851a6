// The daemon's own TCP/IP endpoint inside the mesh: the userspace stack (base::ipstack) attached
// to the TUN wrapper through its link endpoint, the two packet hooks that decide which packets it
// takes, the tasks that carry its packets out, the node's addresses on it, and the TCP and UDP
// forwarders that serve what it accepts.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/ipstack/ipstack.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/services.h"
#include "lkd/lkd.h"
#include "metrics/vars.h"
#include "net/ipset/ipset.h"
#include "net/lktun/lktun.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "wgengine/netstack/flowhost.h"
#include "wgengine/netstack/link_endpoint.h"

namespace net::lkdial {
class Dialer;
}
namespace wgengine {
class Engine;
}
namespace wgengine::magicsock {
class Conn;
}

namespace wgengine::netstack {

class TCPForwarder;
class UDPForwarder;

// The backend's answers the stack needs. Start wraps the LocalBackend in one.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<uint16_t> PeerAPIPort(const base::netip::Addr& ip) const = 0;
  virtual bool ShouldInterceptTCPPort(uint16_t port) const = 0;
  virtual bool ShouldInterceptVIPServiceTCPPort(const base::netip::AddrPort& ap) const = 0;
  virtual bool ShouldHandleViaIP(const base::netip::Addr& ip) const = 0;
  virtual bool ShouldForwardToVia(const base::netip::Addr& ip) const = 0;
  virtual TCPFlowHandler TCPHandlerForDst(const base::netip::AddrPort& src,
                                          const base::netip::AddrPort& dst) = 0;
};

// Where a user-space ping's reply goes.
enum class pingDirection { toWireGuard, toHost };

class Impl final : public lkd::NetstackImpl, public FlowHost {
 public:
  // Optional hooks of the panel extension; set before Start.
  std::function<std::pair<TCPFlowHandler, bool>(const base::netip::AddrPort& src,
                                                const base::netip::AddrPort& dst)>
      GetTCPHandlerForFlow;
  std::function<std::pair<UDPFlowHandler, bool>(const base::netip::AddrPort& src,
                                                const base::netip::AddrPort& dst)>
      GetUDPHandlerForFlow;
  std::function<bool(const base::netip::AddrPort& dst, types::ipproto::Proto proto)>
      InterceptInbound;
  bool CheckLocalTransportEndpoints = false;
  bool ProcessLocalIPs = false;
  bool ProcessSubnets = false;

  ~Impl() override;

  // Starts the forwarders and the injection tasks; lb is the LocalBackend (or a Backend).
  base::Error Start(std::any lb) override;
  // Stops everything; afterwards both hooks drop every packet.
  base::Error Close();

  void UpdateNetstackIPs(std::shared_ptr<const types::netmap::NetworkMap> nm) override;
  void UpdateIPServiceMappings(const types::netmap::IPServiceMappings& m) override;
  void UpdateActiveVIPServices(const std::vector<std::string>& names) override;

  // A TCP or UDP connection through the stack, from the node's own address of dst's family.
  base::Result<std::unique_ptr<base::net::Conn>> DialContextTCP(const base::Context& ctx,
                                                                const base::netip::AddrPort& dst);
  base::Result<std::unique_ptr<base::net::Conn>> DialContextUDP(const base::Context& ctx,
                                                                const base::netip::AddrPort& dst);

  // The stack's counters and the forwarding limits, for the debug metrics page.
  std::shared_ptr<metrics::Set> ExpVar();

  // FlowHost.
  types::logger::Logf Logf() const override { return logf_; }
  base::ipstack::Stack& Stack() override { return *ipstack_; }
  void InjectOutbound(std::span<const uint8_t> pkt) override;
  bool IsLocalIP(const base::netip::Addr& ip) const override { return isLocalIP(ip); }
  bool IsVIPServiceIP(const base::netip::Addr& ip) const override { return isVIPServiceIP(ip); }
  void AddSubnetAddress(const base::netip::Addr& ip) override { addSubnetAddress(ip); }
  void RemoveSubnetAddress(const base::netip::Addr& ip) override { removeSubnetAddress(ip); }
  std::optional<uint16_t> LoopbackPort() const override { return loopbackPort_; }
  net::dns::Manager* DNS() const override { return dns_.get(); }
  proxymap::Mapper& ProxyMapper() const override { return *pm_; }
  bool ShouldForwardToVia(const base::netip::Addr& via) const override;
  TCPFlowHandler TCPHandlerForDst(const base::netip::AddrPort& src,
                                  const base::netip::AddrPort& dst) override;
  std::pair<TCPFlowHandler, bool> TCPHandlerForFlow(const base::netip::AddrPort& src,
                                                    const base::netip::AddrPort& dst) override;
  std::pair<UDPFlowHandler, bool> UDPHandlerForFlow(const base::netip::AddrPort& src,
                                                    const base::netip::AddrPort& dst) override;

  // The addresses configured on NIC 1 (the limited-broadcast entry not included).
  std::set<base::netip::Prefix> NICAddresses() const;

 private:
  friend base::Result<std::shared_ptr<Impl>> Create(
      types::logger::Logf, std::shared_ptr<net::lktun::Wrapper>, std::shared_ptr<wgengine::Engine>,
      std::shared_ptr<wgengine::magicsock::Conn>, std::shared_ptr<net::lkdial::Dialer>,
      std::shared_ptr<net::dns::Manager>, proxymap::Mapper*);
  friend struct ImplTestPeer;

  Impl();
  // The empty tables, the knobs read at creation and a fresh context.
  void init();

  // Packet hooks and their decisions (intercept.cc).
  std::pair<net::lktun::Response, net::lktun::GRO*> injectInbound(net::packet::Parsed& p,
                                                                  net::lktun::Wrapper& w,
                                                                  net::lktun::GRO* gro);
  std::pair<net::lktun::Response, net::lktun::GRO*> handleLocalPackets(net::packet::Parsed& p,
                                                                       net::lktun::Wrapper& w,
                                                                       net::lktun::GRO* gro);
  bool shouldProcessInbound(net::packet::Parsed& p);
  std::optional<base::netip::Addr> shouldHandlePing(const net::packet::Parsed& p);
  outboundQueue outboundQueueForPacket(const PacketBuffer& pkt) const;
  bool shouldSendToHost(const PacketBuffer& pkt) const;
  bool isSelfDst(const PacketBuffer& pkt) const;
  bool isLocalIP(const base::netip::Addr& ip) const;
  bool isVIPServiceIP(const base::netip::Addr& ip) const;
  // Whether the stack has the UDP endpoint local <- remote (a flow of the UDP forwarder).
  bool hasUDPEndpoint(const base::netip::AddrPort& local,
                      const base::netip::AddrPort& remote) const {
    return udpEndpoint_ && udpEndpoint_(local, remote);
  }
  // Whether the stack has the TCP endpoint local <- remote (a connection it accepted).
  bool hasTCPEndpoint(const base::netip::AddrPort& local,
                      const base::netip::AddrPort& remote) const {
    return tcpEndpoint_ && tcpEndpoint_(local, remote);
  }
  bool hungUp() const { return !ready_.load(std::memory_order_acquire) || ctx_.Err() != nullptr; }
  void userPing(base::netip::Addr ip, std::vector<uint8_t> reply, pingDirection dir);
  void startUserPing(base::netip::Addr ip, std::vector<uint8_t> reply, pingDirection dir);
  void injectToHost();
  void injectLoopback();

  void addSubnetAddress(const base::netip::Addr& ip);
  void removeSubnetAddress(const base::netip::Addr& ip);
  base::Error addNICAddress(const base::netip::Prefix& p);
  base::Error removeNICAddress(const base::netip::Prefix& p);
  // The node's own address of the family of dst, for the source of dials.
  std::optional<base::netip::Addr> sourceFor(const base::netip::Addr& dst) const;

  types::logger::Logf logf_;
  std::shared_ptr<net::lktun::Wrapper> tundev_;
  std::shared_ptr<wgengine::Engine> e_;
  proxymap::Mapper* pm_ = nullptr;
  std::shared_ptr<wgengine::magicsock::Conn> mc_;
  std::shared_ptr<net::lkdial::Dialer> dialer_;
  std::shared_ptr<net::dns::Manager> dns_;
  // Guards ipstack_ against Close, which takes it exclusively to end the stack; dials and
  // counter reads hold it shared while they use the stack.
  mutable std::shared_mutex stackMu_;
  std::unique_ptr<base::ipstack::Stack> ipstack_;
  std::unique_ptr<linkEndpoint> linkEP_;
  base::Context ctx_;
  base::CancelFunc ctxCancel_;
  std::vector<std::thread> injectTasks_;
  std::shared_ptr<Backend> lb_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::optional<uint16_t> loopbackPort_;
  std::atomic<uint32_t> peerapiPort4Atomic_{0}, peerapiPort6Atomic_{0};
  syncs::AtomicValue<std::shared_ptr<const net::ipset::ContainsIPFunc>> atomicIsLocalIPFunc_;
  syncs::AtomicValue<std::shared_ptr<const net::ipset::ContainsIPFunc>> atomicIsVIPServiceIPFunc_;
  syncs::AtomicValue<std::shared_ptr<const types::netmap::IPServiceMappings>>
      atomicIPVIPServiceMap_;
  syncs::AtomicValue<std::shared_ptr<const std::set<larkcfg::ServiceName>>>
      atomicActiveVIPServices_;
  // The node's own addresses, for the source of dials (replaced whole).
  syncs::AtomicValue<std::shared_ptr<const std::vector<base::netip::Prefix>>> selfAddrs_;
  std::unique_ptr<TCPForwarder> tcpFwd_;
  std::unique_ptr<UDPForwarder> udpFwd_;
  // The forwarders' endpoint lookups, set by Start before ready; they outlive the forwarders.
  std::function<bool(const base::netip::AddrPort&, const base::netip::AddrPort&)> udpEndpoint_;
  std::function<bool(const base::netip::AddrPort&, const base::netip::AddrPort&)> tcpEndpoint_;

  mutable base::Mutex mu_;  // guards the maps below; serialises the two VIP-table writers
  std::map<base::netip::Addr, int> connsOpenBySubnetIP_;

  mutable std::mutex nicMu_;  // guards nic_
  std::set<base::netip::Prefix> nic_;
};

// Creates the stack and installs its hooks on tundev. Every argument but dns is required.
base::Result<std::shared_ptr<Impl>> Create(types::logger::Logf logf,
                                           std::shared_ptr<net::lktun::Wrapper> tundev,
                                           std::shared_ptr<wgengine::Engine> e,
                                           std::shared_ptr<wgengine::magicsock::Conn> mc,
                                           std::shared_ptr<net::lkdial::Dialer> dialer,
                                           std::shared_ptr<net::dns::Manager> dns,
                                           proxymap::Mapper* pm);

// Sends an echo request to ip with the system's ping program; nil when a reply came.
base::Error sendOutboundUserPing(const base::netip::Addr& ip, base::Duration timeout);
// Whether the ping program's output reports a reply from ip.
bool windowsPingOutputIsSuccess(const base::netip::Addr& ip, std::string_view out);
// The echo reply to the echo request p (empty for a zero destination).
std::vector<uint8_t> echoReplyFor(const net::packet::Parsed& p);
// The same written into out: its length, 0 for a zero destination or when out is too short.
size_t echoReplyInto(const net::packet::Parsed& p, std::span<uint8_t> out);
// How many user-space pings run now.
int userPingsInFlight();

}  // namespace wgengine::netstack
