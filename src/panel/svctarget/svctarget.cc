/*
 * Cuts a target string into host and port, turns a host into one checked address, and connects to
 * that address. Dial calls Resolve and hands the dialer the numeric address it returned, so the
 * name is not looked up again between check and connection. Resolve puts literals and looked-up
 * addresses through refusedAlways, then holds the non-loopback looked-up ones against
 * hostPrefixes. The two hooks are the only state a Checker has, and its methods are const.
 */
#include "panel/svctarget/svctarget.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <optional>

#include "base/defer.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/strings.h"

namespace panel::svctarget {

using base::netip::Addr;
using base::netip::Prefix;

namespace {

// Link-local (with the cloud metadata addresses), and the mesh's own IPv4 and IPv6 ranges; the
// IPv4 range holds the Service addresses too.
const std::array<Prefix, 5>& refusedPrefixes() {
  static const std::array<Prefix, 5> table = {
      *base::netip::ParsePrefix("169.254.0.0/16"),
      *base::netip::ParsePrefix("fe80::/10"),
      *base::netip::ParsePrefix("fd00:ec2::254/128"),
      *base::netip::ParsePrefix("100.64.0.0/10"),
      *base::netip::ParsePrefix("fd7a:115c:a1e0::/48"),
  };
  return table;
}

// These limits run separately: a Dial by name may spend 3 s on the lookup and then another 5 s
// connecting.
constexpr base::Duration kLookupLimit = 3 * base::Second;
constexpr base::Duration kConnectLimit = 5 * base::Second;
constexpr base::Duration kKeepAlive = 30 * base::Second;

// The number of leading one bits of a netmask, or -1 when the mask is not contiguous.
int maskBits(const uint8_t* mask, size_t len) {
  int bits = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xff; i++) bits += 8;
  if (i < len) {
    uint8_t b = mask[i];
    int ones = std::countl_one(b);
    // The cast drops the bits that integer promotion keeps: 0xf0 << 4 is 0xf00 as an int, but 0 as
    // a byte.
    if (uint8_t(b << ones) != 0) return -1;
    bits += ones;
    for (i++; i < len; i++) {
      if (mask[i] != 0) return -1;
    }
  }
  return bits;
}

}  // namespace

std::pair<std::string, std::string> Split(std::string_view target) {
  std::string_view rest = target;
  // The scheme has to go before the cut below, which would otherwise stop at the slashes of "://"
  // and leave "tcp:" as the host.
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  if (auto cut = rest.find_first_of("/?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  // Fails for a host without a port and for a bare IPv6 address such as fd00::5; those fall
  // through, lose any outer brackets and get an empty port.
  if (auto hp = base::net::SplitHostPort(rest)) return *hp;
  while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
  return {std::string(rest), ""};
}

bool refusedAlways(const Addr& addr) {
  if (!addr.IsValid()) return true;
  // A zone never lets an address past: test the address alone.
  Addr a = addr.HasZone() ? addr.WithZone("") : addr;
  if (a.IsUnspecified() || a.IsMulticast()) return true;
  if (a == base::netip::AddrFrom4({255, 255, 255, 255})) return true;
  for (const Prefix& p : refusedPrefixes()) {
    if (p.Contains(a)) return true;
  }
  return false;
}

base::Result<std::vector<Prefix>> Checker::hostPrefixes() const {
  if (HostPrefixes) return HostPrefixes();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Unexpected(base::Errorf("getifaddrs: %w", base::ErrnoErr(errno)));
  }
  base::Defer release([&] { freeifaddrs(list); });
  std::vector<Prefix> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    int bits = -1;
    Addr addr;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      bits = maskBits(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      addr = base::net::FromSockaddr(i->ifa_addr, sizeof(sockaddr_in)).Addr();
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      bits = maskBits(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      addr = base::net::FromSockaddr(i->ifa_addr, sizeof(sockaddr_in6)).Addr();
    } else {
      continue;
    }
    // Entries with a non-contiguous mask or an unreadable address are left out rather than failing
    // the listing, which can only narrow what Resolve accepts.
    if (bits < 0 || !addr.IsValid()) continue;
    // Resolve compares addresses without their zone, so the networks are kept without one too.
    if (addr.HasZone()) addr = addr.WithZone("");
    out.push_back(base::netip::PrefixFrom(addr, bits).Masked());
  }
  return out;
}

base::Result<Addr> Checker::Resolve(const base::Context& ctx, std::string_view host) const {
  if (auto lit = base::netip::ParseAddr(host)) {
    Addr a = lit->Unmap();
    if (refusedAlways(a)) return base::Unexpected(base::Errorf("%w: %s", ErrRefused, a));
    return a;
  }
  if (base::EqualFoldASCII(host, "localhost")) return base::netip::AddrFrom4({127, 0, 0, 1});

  auto [lctx, cancel] = base::WithTimeout(ctx, kLookupLimit);
  auto found = LookupNetIP ? LookupNetIP(lctx, "ip", host) : base::net::LookupIP(lctx, "ip", host);
  cancel();
  // The resolver's own error is replaced by this text, and ErrRefused is not wrapped: a failed
  // lookup is not a refusal.
  if (!found || found->empty()) {
    return base::Unexpected(base::Errorf("cannot resolve %s", host));
  }
  std::optional<std::vector<Prefix>> nets;  // listed once, when first needed
  // Checks the whole answer although only its first address is returned: one bad address refuses
  // the name, wherever it stands in the list.
  for (const Addr& raw : *found) {
    Addr a = raw.Unmap();
    if (refusedAlways(a)) {
      return base::Unexpected(base::Errorf("%w: %s resolves to %s", ErrRefused, host, a));
    }
    // Loopback passes before the networks are listed, so a name with only loopback addresses never
    // calls hostPrefixes.
    if (a.IsLoopback()) continue;
    if (!nets) {
      auto p = hostPrefixes();
      if (!p) return base::Unexpected(p.error());
      nets = std::move(*p);
    }
    bool inside = false;
    for (const Prefix& p : *nets) {
      if (p.Contains(a.HasZone() ? a.WithZone("") : a)) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return base::Unexpected(base::Errorf("%w: %s resolves to %s, outside this host's networks",
                                           ErrRefused, host, a));
    }
  }
  // The list is known to be non-empty here. The loop unmapped copies, so the first entry is
  // unmapped again.
  return found->front().Unmap();
}

base::Result<std::unique_ptr<base::net::Conn>> Checker::Dial(const base::Context& ctx,
                                                             std::string_view host,
                                                             std::string_view port) const {
  auto addr = Resolve(ctx, host);
  if (!addr) return base::Unexpected(addr.error());
  std::string text = addr->String();
  // Only IPv6 text contains a colon, and it needs brackets to keep the port apart: ::1 with port
  // 22 becomes [::1]:22.
  std::string endpoint = text.find(':') != std::string::npos
                             ? base::Sprintf("[%s]:%s", text, port)
                             : base::Sprintf("%s:%s", text, port);
  base::net::Dialer d;
  d.Timeout = kConnectLimit;
  d.KeepAlive = kKeepAlive;
  return d.Dial(ctx, "tcp", endpoint);
}

}  // namespace panel::svctarget
