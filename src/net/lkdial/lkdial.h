// The daemon's shared dialer: system dials bound to the default interface and closed when a
// link change affects them, user dials routed through the userspace stack, the mesh or the
// host, peer-API dials, and name lookups sent to the exit node over DNS-over-HTTPS.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/net/conn.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "net/dnscache/msgcache.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"

namespace net::lkdial {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::Prefix;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// A longest-prefix-match table from IP prefix to a flag; immutable once built.
class RouteTable {
 public:
  // Inserts prefix with value; a later insert of the same prefix replaces it.
  void Insert(const Prefix& p, bool value);
  // The value of the longest prefix holding a, if any.
  std::optional<bool> Lookup(const Addr& a) const;
  size_t Size() const;

 private:
  // By family (0: IPv4, 1: IPv6) and prefix length: masked address to value.
  std::map<int, std::map<Addr, bool>, std::greater<int>> byBits_[2];
};

class Dialer {
 public:
  using DialAddrFunc = std::function<ConnResult(const base::Context&, const AddrPort&)>;
  using ResolveFunc =
      std::function<std::pair<Addr, bool>(const std::string& name, const std::string& network)>;

  Dialer();
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Set by the owner before use.
  types::logger::Logf Logf;
  // When set, SystemDial calls it instead of dialing (and tracking) a connection itself.
  std::function<ConnResult(const base::Context&, std::string_view network,
                           std::string_view address)>
      SystemDialFunc;
  // Whether a destination is reached through the userspace network stack.
  std::function<bool(const Addr&)> UseNetstackForIP;
  DialAddrFunc NetstackDialTCP;
  DialAddrFunc NetstackDialUDP;

  void SetTUNName(std::string name);
  // Installs the monitor (never null); its change callback then feeds link changes.
  void SetNetMon(std::shared_ptr<net::netmon::Monitor> m);
  std::shared_ptr<net::netmon::Monitor> NetMon();
  // Attaches the bus; a second, different bus stops the process.
  void SetBus(std::shared_ptr<util::eventbus::Bus> bus);
  // Replaces the mesh route table: routes map to the mesh, localRoutes to the host (winning
  // over routes); both empty removes the table.
  void SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& localRoutes);
  void SetResolveRurerUZO(ResolveFunc f);
  // Sets or clears the exit node's DNS-over-HTTPS address.
  void SetExitDNSDoH(std::string doh);
  // Closes tracked system connections and the peer-API idle connections; always succeeds.
  base::Error Close();
  // Takes and releases the lock (a deadlock probe).
  void ProbeLocks();

  // The daemon's own connection, bound to the default interface and tracked for link changes.
  ConnResult SystemDial(const base::Context& ctx, std::string_view network,
                        std::string_view address);
  // A connection on a user's or peer's behalf.
  ConnResult UserDial(const base::Context& ctx, std::string_view network, std::string_view address);
  // Where UserDial would go: the address, and whether through the mesh.
  base::Result<std::pair<AddrPort, bool>> UserDialPlan(const base::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address);

  std::shared_ptr<base::http::Client> PeerAPIHTTPClient();
  std::shared_ptr<base::http::Transport> PeerAPITransport();
  // None on this platform.
  base::net::ControlFunc PeerDialControlFunc() { return nullptr; }

  // The link-change handler: closes tracked system connections the change affects.
  void LinkChanged(const net::netmon::ChangeDelta& delta);
  // The number of tracked system connections.
  size_t ActiveSysConnsForTest();

 private:
  class SysConn;
  base::Result<std::vector<AddrPort>> userDialResolveAll(const base::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view address);
  ConnResult dialOneUser(const base::Context& ctx, std::string_view network, const AddrPort& ap);
  ConnResult dialPeerAPI(const base::Context& ctx, std::string_view network,
                         std::string_view address);
  base::net::Dialer& peerDialer();
  void closeSysConn(int64_t id);
  void unsubscribeBusLocked(std::unique_lock<std::mutex>& lk);

  std::once_flag peerClientOnce_, peerDialerOnce_;
  std::shared_ptr<base::http::Client> peerClient_;
  std::shared_ptr<base::http::Transport> peerTransport_;
  std::optional<base::net::Dialer> peerDialer_;
  syncs::AtomicValue<std::shared_ptr<const RouteTable>> routes_;
  syncs::AtomicValue<std::shared_ptr<const ResolveFunc>> resolveRurerUZO_;

  std::mutex mu_;  // guards every field below
  bool closed_ = false;
  std::string tunName_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  std::function<void()> netMonUnregister_;
  std::shared_ptr<net::netns::Dialer> netnsDialer_;
  std::string exitDNSDoHBase_;
  std::shared_ptr<net::dnscache::MessageCache> dnsCache_;
  int64_t nextSysConnID_ = 0;
  std::optional<std::map<int64_t, std::shared_ptr<base::net::Conn>>> activeSysConns_;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::shared_ptr<void> eventSub_;
};

// The largest DNS-over-HTTPS answer accepted: the largest DNS message.
inline constexpr size_t kMaxDoHResponse = 65535;

// One DNS-over-HTTPS exchange: the reply to query from cache (when given and it knows it), or
// the body of a POST of query to baseURL through hc. Answers over kMaxDoHResponse bytes are
// refused.
base::Result<std::string> DoHExchange(const base::Context& ctx, base::http::Client& hc,
                                      const std::string& baseURL,
                                      net::dnscache::MessageCache* cache, std::string_view query);

}  // namespace net::lkdial
