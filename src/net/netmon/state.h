// The daemon's picture of the host network at one moment: the interfaces with every address,
// whether usable IPv4 and IPv6 connectivity exists, which interface carries the IPv4 default
// route, and the proxy settings. A State is never changed once made; holders share one record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "winapi/iphlpapi_netlink.h"

namespace net::netmon {

using base::netip::Addr;
using base::netip::Prefix;

// Flags of an OS interface record.
enum : uint32_t {
  FlagUp = 1 << 0,
  FlagBroadcast = 1 << 1,
  FlagLoopback = 1 << 2,
  FlagPointToPoint = 1 << 3,
  FlagMulticast = 1 << 4,
  FlagRunning = 1 << 5,
};

// The text form of interface flags ("up|broadcast|multicast", "0" for none).
std::string FlagsString(uint32_t flags);

// One address of an interface as the OS (or AltAddrs) reports it.
struct NetAddr {
  enum class Kind : uint8_t { IPNet, IPAddr, Other };
  Kind kind = Kind::IPNet;
  Addr ip;           // IPNet and IPAddr
  int bits = -1;     // IPNet: the mask length; -1 when the mask is not a valid prefix mask
  std::string net;   // Other: the network name
  std::string text;  // Other: the text form

  // "ip+net", "ip" or the network name.
  std::string Network() const;
  // "addr/bits", "addr" or the text.
  std::string String() const;
};

// The OS interface record: index, MTU, name, hardware address, flags and addresses.
struct OSInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<NetAddr> Addrs;  // in the OS's order
};

// One network interface.
struct Interface {
  std::optional<OSInterface> OS;
  // When present, replaces the OS's addresses (nothing fills it on this platform).
  std::optional<std::vector<NetAddr>> AltAddrs;
  // The adapter description; only the default-route interface gets one.
  std::string Desc;

  bool IsUp() const { return OS && (OS->Flags & FlagUp); }
  bool IsLoopback() const { return OS && (OS->Flags & FlagLoopback); }
  // AltAddrs when present, else the OS addresses, else none.
  std::vector<NetAddr> Addrs() const;
  const std::string& Name() const;
  bool Equal(const Interface& o) const;
};

using InterfaceList = std::vector<Interface>;

// The prefixes of one interface's addresses, sorted ascending: masked addresses as prefixes
// (IPv4-mapped unmapped), bare ones as /32 or /128; anything else is skipped.
std::vector<Prefix> InterfacePrefixes(const Interface& iface);

// Calls fn(interface, sorted prefixes) once per interface, in list order.
void ForeachInterface(const InterfaceList& ifs,
                      const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn);
// The same over the current OS list; the listing's error is returned.
base::Error ForeachInterface(
    const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn);
// Calls fn(interface, prefix) once per address, in the OS's order.
void ForeachInterfaceAddress(const InterfaceList& ifs,
                             const std::function<void(const Interface&, const Prefix&)>& fn);
base::Error ForeachInterfaceAddress(const std::function<void(const Interface&, const Prefix&)>& fn);

// The OS interface list, each wrapped with no AltAddrs and an empty Desc.
base::Result<InterfaceList> GetInterfaceList();

// One snapshot.
struct State {
  // Interface name to its address prefixes, sorted by address; every interface is present.
  std::map<std::string, std::vector<Prefix>> InterfaceIPs;
  // Interface name to its record; the same names as InterfaceIPs.
  std::map<std::string, ::net::netmon::Interface> Interface;
  // Some up interface other than the node's tunnel has a usable IPv6 (IPv4) address.
  bool HaveV6 = false;
  bool HaveV4 = false;
  // The network is metered; never set on this platform.
  bool IsExpensive = false;
  // The interface carrying the IPv4 default route; empty when none.
  std::string DefaultRouteInterface;
  // The HTTP proxy for ProxyProbeURL, and the PAC file URL found by discovery.
  std::string HTTPProxy;
  std::string PAC;

  // HaveV4 or HaveV6.
  bool AnyInterfaceUp() const { return HaveV4 || HaveV6; }
  bool HasPAC() const { return !PAC.empty(); }
  // Some prefix of some interface has exactly this address, zone included.
  bool HasIP(const Addr& a) const;
  // The text form for logs: "interfaces.State{defaultRoute=eth0 ifs={...} v4=true v6=false}".
  std::string String() const;
};

using StatePtr = std::shared_ptr<const State>;

// Whether two (possibly absent) snapshots are equal.
bool StatesEqual(const State* a, const State* b);
inline bool StatesEqual(const StatePtr& a, const StatePtr& b) {
  return StatesEqual(a.get(), b.get());
}
// The text of what differs between two snapshots, for logs; empty when equal.
std::string InterfaceDiff(const State* old_state, const State* new_state);
// "<nil>" or s->String().
std::string StateString(const State* s);

// The default-route interface of the IPv4 route table.
struct DefaultRouteDetails {
  std::string InterfaceName;  // the adapter's friendly name
  std::string InterfaceDesc;
  uint32_t InterfaceIndex = 0;
};

// The platform seams a snapshot reads. The defaults use the IP Helper stand-in; tests replace
// them with fixed data.
struct StateSources {
  std::function<base::Result<InterfaceList>()> Interfaces;
  std::function<base::Result<DefaultRouteDetails>()> DefaultRoute;
  // The proxy URL for ProxyProbeURL from the proxy component, or "" (may be empty).
  std::function<std::string()> Proxy;
  // The PAC URL, or "".
  std::function<std::string()> PAC;
};
// The sources in use by GetState (the real ones unless replaced).
StateSources& DefaultStateSources();

// Builds a snapshot from an interface list and a default route (the part of GetState that
// reads no OS state), then asks src for the proxy settings when connectivity exists.
base::Result<StatePtr> StateFrom(const InterfaceList& ifs,
                                 const base::Result<DefaultRouteDetails>& route,
                                 const StateSources& src);
// A new snapshot of the host network.
base::Result<StatePtr> GetState();

// The URL whose proxy is looked up by a snapshot; replaceable at program start.
std::string ProxyProbeURL();
void SetProxyProbeURL(std::string url);
// Set by the proxy component: the proxy URL for a GET of url, or "" (error or none).
void SetHookProxyFromEnvironment(std::function<base::Result<std::string>(const std::string& url)>);

// Usable addresses: IPv4 not loopback and not link-local (unless running on Azure App Service
// or AWS Lambda); IPv6 in 2000::/3 or a unique-local address outside the mesh's range.
bool isUsableV4(const Addr& a);
bool isUsableV6(const Addr& a);
// The node's own tunnel, by interface name.
bool isLarkspireInterface(std::string_view name);
// False for a TUN adapter (type 53) whose description names the node's tunnel.
bool notLarkspireInterface(const winapi::IpAdapterAddresses& a);

// The adapter of the best default route of family among routes: up, enabled for the family,
// not loopback and not the node's tunnel; the lowest route plus interface metric, the first
// of equal ones.
std::optional<winapi::IpAdapterAddresses> pickWindowsDefault(
    uint32_t family, const std::vector<winapi::IpAdapterAddresses>& adapters,
    const std::vector<winapi::MibIpForwardRow2>& routes);
// The default-route adapter of AF_INET (2) or AF_INET6 (23), or none.
base::Result<std::optional<winapi::IpAdapterAddresses>> GetWindowsDefault(uint32_t family);
// (friendly name, description, index) of the IPv4 default route; empty with no default route.
base::Result<DefaultRouteDetails> DefaultRoute();
// The PAC URL found by proxy auto-discovery, or "": asks the detector installed with
// SetPACDetector and logs what it cannot use through the default logger.
std::string getPACWindows();
// The auto-proxy URL detection (WinHttpDetectAutoProxyConfigUrl with the given detection
// flags): the URL text, none for a success without one, or the error with its code.
using PACDetector = std::function<base::Result<std::optional<std::string>>(uint32_t flags)>;
// Installs the detector (the proxy component does, at program start); none finds nothing.
void SetPACDetector(PACDetector d);
// getPACWindows over a given detector and logger.
std::string getPACWith(const PACDetector& detect,
                       const std::function<void(const std::string& line)>& log);
// The node's tunnel interface name and index; nothing sets them on this platform.
base::Result<std::string> LarkspireInterfaceName();
base::Result<uint32_t> LarkspireInterfaceIndex();

}  // namespace net::netmon
