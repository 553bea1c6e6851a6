#include "net/netns/netns.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/netip/netip.h"
#include "envknob/envknob.h"
#include "net/netmon/netmon.h"
#include "net/netns/socks.h"
#include "winapi/fwpuclnt.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/winsock_options.h"

namespace net::netns {

const base::Error& errUnspecifiedHost = base::Sentinel("unspecified host");

namespace {

std::atomic<bool> disabled{false};
std::atomic<bool> bindToInterfaceByRoute{false};
std::atomic<bool> disableBindConnToInterface{false};

const envknob::Knob<bool>& bindByRouteKnob() {
  static const auto k = envknob::RegisterBool("LK_BIND_TO_INTERFACE_BY_ROUTE");
  return k;
}
[[maybe_unused]] const bool knobRegistered = (bindByRouteKnob(), true);

std::string_view HostPart(std::string_view address) {
  if (auto hp = base::net::SplitHostPort(address)) {
    // SplitHostPort copies; find the host inside address to return a view of it.
    size_t at = address.find(hp->first);
    return at == std::string_view::npos ? std::string_view() : address.substr(at, hp->first.size());
  }
  return address;
}

bool isLocalhost(std::string_view address) {
  std::string_view host = HostPart(address);
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" ||
      host == "ip6-localhost") {
    return true;
  }
  auto ip = base::netip::ParseAddr(host);
  return ip && ip->IsLoopback();
}

base::Result<base::netip::Addr> parseAddress(std::string_view address) {
  std::string_view host = HostPart(address);
  if (host.empty()) return base::Unexpected(errUnspecifiedHost);
  return base::netip::ParseAddr(host);
}

// Whether the interface is the node's own tunnel (type 53 with its adapter description).
base::Result<bool> isLarkspireInterface(uint32_t index) {
  auto luid = winapi::ConvertInterfaceIndexToLuid(index);
  if (!luid) return base::Unexpected(luid.error());
  auto row = winapi::GetIfEntry2(*luid);
  if (!row) return base::Unexpected(row.error());
  return row->Type == winapi::IF_TYPE_PROP_VIRTUAL &&
         row->Description.find("Brackwood Tunnel") != std::string::npos;
}

// The interface of the best route to dst, or def when that route enters the tunnel.
base::Result<uint32_t> getInterfaceIndex(const base::netip::Addr& dst, uint32_t def) {
  auto idx = winapi::GetBestInterfaceEx(dst);
  if (!idx) return base::Unexpected(base::Errorf("interfaceIndexFor: %w", idx.error()));
  auto tun = isLarkspireInterface(*idx);
  if (!tun) return base::Unexpected(base::Errorf("isLarkspireInterface: %w", tun.error()));
  return *tun ? def : *idx;
}

base::Error bindSocket4(int fd, uint32_t index) {
  uint32_t be = htonl(index);  // IP_UNICAST_IF takes the index in network byte order
  return winapi::SetSockOpt(fd, winapi::IPPROTO_IP_WIN, winapi::IP_UNICAST_IF_WIN, &be, 4);
}

base::Error bindSocket6(int fd, uint32_t index) {
  return winapi::SetSockOpt(fd, winapi::IPPROTO_IPV6_WIN, winapi::IPV6_UNICAST_IF_WIN, &index, 4);
}

base::Error controlC(const types::logger::Logf& logf, net::netmon::Monitor& mon,
                     std::string_view network, std::string_view address, int fd) {
  // The program's own sockets carry its application's mark, which the kill switch admits.
  winapi::fwp::TagSocket(fd);
  if (isLocalhost(address)) return {};
  bool v4 = false, v6 = false;
  if (network == "tcp" || network == "udp") {
    v4 = v6 = true;
  } else if (network == "tcp4" || network == "udp4") {
    v4 = true;
  } else if (network == "tcp6" || network == "udp6") {
    v6 = true;
  } else {
    return {};
  }
  uint32_t idx4 = 0, idx6 = 0;
  if (v4) {
    auto r = mon.WindowsDefaultInterfaceIndex(winapi::AF_INET_WIN);
    if (!r) return base::Errorf("defaultInterfaceIndex(AF_INET): %w", r.error());
    idx4 = *r;
  }
  if (v6) {
    auto r = mon.WindowsDefaultInterfaceIndex(winapi::AF_INET6_WIN);
    if (!r) return base::Errorf("defaultInterfaceIndex(AF_INET6): %w", r.error());
    idx6 = *r;
  }
  if (bindToInterfaceByRoute.load() || bindByRouteKnob()()) {
    auto dst = parseAddress(address);
    if (!dst) {
      if (!base::Is(dst.error(), errUnspecifiedHost)) {
        logf("[unexpected] netns: error parsing address %q: %v", address, dst.error());
      }
    } else {
      if (v4) {
        if (dst->Is4() || dst->Is4In6()) {
          auto r = getInterfaceIndex(dst->Unmap(), idx4);
          if (!r) return base::Errorf("getInterfaceIndex(%v): %w", *dst, r.error());
          idx4 = *r;
        } else {
          idx4 = 0;
        }
      }
      if (v6) {
        if (dst->Is6() && !dst->Is4In6()) {
          auto r = getInterfaceIndex(*dst, idx6);
          if (!r) return base::Errorf("getInterfaceIndex(%v): %w", *dst, r.error());
          idx6 = *r;
        } else {
          idx6 = 0;
        }
      }
    }
  }
  if (v4) {
    if (base::Error err = bindSocket4(fd, idx4))
      return base::Errorf("bindSocket4(%d): %w", idx4, err);
  }
  if (v6) {
    if (base::Error err = bindSocket6(fd, idx6))
      return base::Errorf("bindSocket6(%d): %w", idx6, err);
  }
  return {};
}

}  // namespace

base::net::ControlFunc Control(types::logger::Logf logf,
                               std::shared_ptr<net::netmon::Monitor> netMon) {
  return [logf = std::move(logf), netMon = std::move(netMon)](std::string_view network,
                                                              std::string_view address, int fd) {
    return controlC(logf, *netMon, network, address, fd);
  };
}

base::net::ListenConfig Listener(types::logger::Logf logf,
                                 std::shared_ptr<net::netmon::Monitor> netMon) {
  if (!netMon) base::Fatal("netns.Listener called with nil netMon");
  base::net::ListenConfig lc;
  if (disabled.load()) return lc;
  lc.Control = Control(std::move(logf), std::move(netMon));
  return lc;
}

std::shared_ptr<Dialer> FromDialer(types::logger::Logf logf,
                                   std::shared_ptr<net::netmon::Monitor> netMon,
                                   base::net::Dialer d) {
  if (!netMon) base::Fatal("netns.FromDialer called with nil netMon");
  if (disabled.load()) return std::make_shared<SystemDialer>(std::move(d));
  d.Control = Control(std::move(logf), std::move(netMon));
  return wrapSocks(std::make_shared<SystemDialer>(std::move(d)));
}

std::shared_ptr<Dialer> NewDialer(types::logger::Logf logf,
                                  std::shared_ptr<net::netmon::Monitor> netMon) {
  if (!netMon) base::Fatal("netns.NewDialer called with nil netMon");
  base::net::Dialer d;
  d.KeepAlive = 30 * base::Second;
  return FromDialer(std::move(logf), std::move(netMon), std::move(d));
}

bool IsSOCKSDialer(const std::shared_ptr<Dialer>& d) {
  return d && dynamic_cast<const SystemDialer*>(d.get()) == nullptr;
}

void SetEnabled(bool on) { disabled.store(!on); }
bool Enabled() { return !disabled.load(); }

void SetBindToInterfaceByRoute(types::logger::Logf logf, bool v) {
  if (bindToInterfaceByRoute.exchange(v) != v) {
    logf("netns: bindToInterfaceByRoute changed to %v", v);
  }
}

void SetDisableBindConnToInterface(types::logger::Logf logf, bool v) {
  if (disableBindConnToInterface.exchange(v) != v) {
    logf("netns: disableBindConnToInterface changed to %v", v);
  }
}

}  // namespace net::netns
