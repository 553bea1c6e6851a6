// IP Helper's adapter, route and interface queries and change notifications, backed by
// rtnetlink of the calling thread's network namespace.
//
// Adapters are Linux links: the friendly name is the link name, the description its alias
// (`ip link set X alias ...`), the type 24 for loopback, 53 for TUN and other links without a
// hardware header, 6 for Ethernet; the LUID is built from the type and the link index. Routes
// are the main table; a route's priority is its metric plus the interface metric, which Linux
// lacks: the stand-in keeps what SetIpInterfaceEntry wrote per link and family (0 before).
// The IPv6 MTU is net.ipv6.conf.<link>.mtu, which Linux caps at the link's MTU: the link gets the
// larger of the two families' MTUs, and the IPv4 MTU written is held by its IPv4 routes' mtu.
//
// Records are values (vectors in place of the linked lists and sized buffers of the platform);
// failures keep their Windows codes (ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "winapi/guid.h"
#include "winapi/iphlpapi.h"

namespace winapi {

// Address families, adapter flags and types, operational states.
enum : uint32_t {
  AF_UNSPEC_WIN = 0,
  GAA_FLAG_INCLUDE_ALL_INTERFACES = 0x100,
  IP_ADAPTER_IPV4_ENABLED = 0x80,
  IP_ADAPTER_IPV6_ENABLED = 0x100,
  IF_TYPE_OTHER = 1,
  IF_TYPE_ETHERNET_CSMACD = 6,
  IF_TYPE_SOFTWARE_LOOPBACK = 24,
  IF_TYPE_PROP_VIRTUAL = 53,
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

// The code for a destination with no route.
inline constexpr uint32_t ERROR_NETWORK_UNREACHABLE = 1231;
// The code for an address or route that is already there.
inline constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;

// MIB_NOTIFICATION_TYPE.
enum class MibNotificationType : uint32_t {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
};

// NET_LUID: the interface type in bits 48..63, the link index in bits 24..47.
struct NET_LUID {
  uint64_t Value = 0;
  uint32_t IfType() const { return uint32_t(Value >> 48); }
  bool operator==(const NET_LUID&) const = default;
};
NET_LUID LuidFor(uint32_t ifindex, uint32_t iftype);

// IP_ADAPTER_UNICAST_ADDRESS: an address and its on-link prefix length.
struct IpAdapterUnicastAddress {
  base::netip::Addr Address;
  uint8_t OnLinkPrefixLength = 0;
};

// IP_ADAPTER_ADDRESSES.
struct IpAdapterAddresses {
  uint32_t IfIndex = 0;
  uint32_t Ipv6IfIndex = 0;
  NET_LUID Luid;
  std::string AdapterName;   // the link name
  std::string FriendlyName;  // the link name
  std::string Description;   // the link's alias
  std::vector<uint8_t> PhysicalAddress;
  uint32_t Flags = 0;  // IP_ADAPTER_IPV4_ENABLED, IP_ADAPTER_IPV6_ENABLED
  uint32_t Mtu = 0;
  uint32_t IfType = 0;
  uint32_t OperStatus = 0;
  uint32_t Ipv4Metric = 0;
  uint32_t Ipv6Metric = 0;
  uint32_t LinuxFlags = 0;  // IFF_* of the link (for the OS interface list)
  std::vector<IpAdapterUnicastAddress> UnicastAddresses;  // FirstUnicastAddress, in order
};

// GetAdaptersAddresses: the adapters with their unicast addresses of family (AF_UNSPEC_WIN,
// AF_INET_WIN or AF_INET6_WIN), ordered by index. Any other family: ERROR_INVALID_PARAMETER.
base::Result<std::vector<IpAdapterAddresses>> GetAdaptersAddresses(uint32_t family, uint32_t flags);

// MIB_IPFORWARD_ROW2.
struct MibIpForwardRow2 {
  NET_LUID InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  base::netip::Prefix DestinationPrefix;
  base::netip::Addr NextHop;  // the unspecified address of the family when on-link
  uint32_t Metric = 0;        // the route's priority
  uint32_t Protocol = 0;      // the Linux route protocol
  bool Loopback = false;      // the route goes through a loopback link
  // The kernel's priority of a row read from the table, by which it is deleted.
  std::optional<uint32_t> ReadPriority;
};

// GetIpForwardTable2: the main route table's unicast routes of family, in dump order.
base::Result<std::vector<MibIpForwardRow2>> GetIpForwardTable2(uint32_t family);

// InitializeIpForwardEntry: a row with metric 0 and no destination.
void InitializeIpForwardEntry(MibIpForwardRow2* row);
// CreateIpForwardEntry2: a main-table route of (LUID, destination, next hop, metric). A next hop
// is reached over the interface itself (an on-link gateway), so tunnels need no neighbour. A
// route to the same destination with the same priority on another link does not stop it (IPv4
// puts it first). ERROR_OBJECT_ALREADY_EXISTS when the route is there.
base::Error CreateIpForwardEntry2(const MibIpForwardRow2& row);
// DeleteIpForwardEntry2 of a row read from the table or filled by GetIpForwardEntry2;
// ERROR_NOT_FOUND when no such route exists.
base::Error DeleteIpForwardEntry2(const MibIpForwardRow2& row);
// GetIpForwardEntry2: fills row from the route of (LUID, destination, next hop);
// ERROR_NOT_FOUND when none.
base::Error GetIpForwardEntry2(MibIpForwardRow2* row);

// GetBestInterfaceEx: the index of the interface the kernel would send to dst through.
// ERROR_NETWORK_UNREACHABLE (1231) when no route exists.
base::Result<uint32_t> GetBestInterfaceEx(const base::netip::Addr& dst);

// MIB_IF_ROW2 (the fields callers read).
struct MibIfRow2 {
  NET_LUID InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  std::string Alias;        // the link name
  std::string Description;  // the link's alias
  uint32_t Type = 0;
  uint32_t Mtu = 0;
  uint32_t OperStatus = 0;
  std::vector<uint8_t> PhysicalAddress;
};
// GetIfEntry2 of a LUID; ERROR_FILE_NOT_FOUND when no such interface exists.
base::Result<MibIfRow2> GetIfEntry2(NET_LUID luid);
// ConvertInterfaceIndexToLuid; ERROR_FILE_NOT_FOUND for an unknown index.
base::Result<NET_LUID> ConvertInterfaceIndexToLuid(uint32_t ifindex);

// MIB_IPINTERFACE_ROW (the fields callers read).
struct MibIpInterfaceRow {
  uint32_t Family = 0;
  NET_LUID InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  // The interface metric: Linux has none, so what SetIpInterfaceEntry wrote in this process
  // (0 before).
  uint32_t Metric = 0;
  bool UseAutomaticMetric = true;
  // IPv4: the link's MTU, or the smaller one its routes hold; IPv6: the family's own MTU
  // (net.ipv6.conf.<link>.mtu).
  uint32_t NlMtu = 0;
  bool Connected = false;
  // IPv6 router discovery (net.ipv6.conf.<link>.accept_ra): 0 off, 1 on; IPv4 always 0.
  uint32_t RouterDiscoveryBehavior = 0;
  // Duplicate-address probes (net.ipv6.conf.<link>.dad_transmits); IPv4 always 0.
  uint32_t DadTransmits = 0;
};
// GetIpInterfaceEntry of (family, LUID); ERROR_NOT_FOUND for an unknown interface or a family
// switched off on it.
base::Result<MibIpInterfaceRow> GetIpInterfaceEntry(uint32_t family, NET_LUID luid);
// SetIpInterfaceEntry: writes NlMtu (0 leaves it), the metric fields (the family's routes on the
// link take the new interface metric), and for IPv6 the router discovery and duplicate-address
// settings. Needs CAP_NET_ADMIN.
base::Error SetIpInterfaceEntry(const MibIpInterfaceRow& row);

// MIB_UNICASTIPADDRESS_ROW (the fields callers read).
struct MibUnicastIpAddressRow {
  base::netip::Addr Address;
  NET_LUID InterfaceLuid;
  uint32_t InterfaceIndex = 0;
  uint8_t OnLinkPrefixLength = 0;
  // Never picked as a source address: a deprecated address (preferred lifetime 0) here.
  bool SkipAsSource = false;
  uint32_t ValidLifetime = 0xFFFFFFFF;  // seconds; 0xFFFFFFFF is infinite
};

// InitializeUnicastIpAddressEntry: an entry with infinite lifetimes, in the preferred state.
void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row);
// CreateUnicastIpAddressEntry: adds (LUID, address/OnLinkPrefixLength) without duplicate-address
// detection. ERROR_OBJECT_ALREADY_EXISTS when it is there, ERROR_NOT_FOUND for no interface.
base::Error CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);
// DeleteUnicastIpAddressEntry by (LUID, address, prefix length); ERROR_NOT_FOUND when absent.
base::Error DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);
// GetUnicastIpAddressEntry: fills row from the interface's address row->Address;
// ERROR_NOT_FOUND when the interface does not hold it.
base::Error GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row);
// SetUnicastIpAddressEntry: rewrites the address's SkipAsSource (and lifetimes).
base::Error SetUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);

// ConvertInterfaceLuidToGuid: the GUID a tunnel adapter was created with (kept as the link's
// alternative name); ERROR_NOT_FOUND for a link that has none.
base::Result<GUID> ConvertInterfaceLuidToGuid(NET_LUID luid);
// ConvertInterfaceGuidToLuid: the link that carries that GUID; ERROR_NOT_FOUND when none does.
base::Result<NET_LUID> ConvertInterfaceGuidToLuid(const GUID& guid);
// Gives a link its GUID (the adapter's, as an alternative link name, so every process of the
// network namespace sees it and it goes with the link).
base::Error SetInterfaceGuid(uint32_t ifindex, const GUID& guid);

// A change notification registration. Each notification runs its callback as a job of the
// shared worker pool; CancelMibChangeNotify2 stops delivery and waits until the callbacks
// still running have returned (so it must not be called from inside one).
class MibNotification;
using MibNotificationHandle = std::shared_ptr<MibNotification>;

using UnicastAddressCallback =
    std::function<void(MibNotificationType, const MibUnicastIpAddressRow&)>;
using RouteCallback = std::function<void(MibNotificationType, const MibIpForwardRow2&)>;
using IpInterfaceCallback = std::function<void(MibNotificationType, const MibIpInterfaceRow&)>;

// NotifyUnicastIpAddressChange: address additions and removals of family (the netlink address
// groups); with initial set, one MibInitialNotification with an empty row first.
base::Result<MibNotificationHandle> NotifyUnicastIpAddressChange(uint32_t family,
                                                                 UnicastAddressCallback cb,
                                                                 bool initial);
// NotifyRouteChange2: route additions and removals of family (the route groups).
base::Result<MibNotificationHandle> NotifyRouteChange2(uint32_t family, RouteCallback cb,
                                                       bool initial);
// NotifyIpInterfaceChange: link changes (the link group).
base::Result<MibNotificationHandle> NotifyIpInterfaceChange(uint32_t family, IpInterfaceCallback cb,
                                                            bool initial);
// CancelMibChangeNotify2. A null or already cancelled handle: ERROR_INVALID_HANDLE.
base::Error CancelMibChangeNotify2(const MibNotificationHandle& h);

namespace nl_detail {

// One decoded rtnetlink message of a dump or a notification.
struct LinkMsg {
  bool del = false;  // RTM_DELLINK
  uint32_t index = 0;
  uint16_t arphrd = 0;
  uint32_t flags = 0;  // IFF_*
  std::string name;
  std::string alias;
  std::string kind;  // IFLA_INFO_KIND ("veth", "tun", ...)
  uint32_t mtu = 0;
  uint8_t operstate = 0;
  bool ipv6_disabled = false;
  std::vector<uint8_t> hwaddr;
  std::vector<std::string> altnames;  // IFLA_PROP_LIST's IFLA_ALT_IFNAME entries
};
struct AddrMsg {
  bool del = false;
  uint32_t index = 0;
  uint8_t family = 0;  // Linux AF_INET / AF_INET6
  uint8_t prefixlen = 0;
  base::netip::Addr addr;
  uint32_t flags = 0;               // IFA_F_* (IFA_FLAGS when present)
  uint32_t preferred = 0xFFFFFFFF;  // IFA_CACHEINFO lifetimes, seconds
  uint32_t valid = 0xFFFFFFFF;
};
struct RouteMsg {
  bool del = false;
  uint8_t family = 0;
  uint8_t dst_len = 0;
  uint8_t table = 0;
  uint8_t type = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint32_t flags = 0;       // RTNH_F_* of rtm_flags
  uint32_t table_attr = 0;  // RTA_TABLE when present
  base::netip::Addr dst;    // absent: the unspecified address
  base::netip::Addr gateway;
  base::netip::Addr prefsrc;
  uint32_t oif = 0;
  uint32_t priority = 0;
  uint32_t mtu = 0;  // RTA_METRICS' RTAX_MTU, 0 for none
};

// What one receive buffer held.
struct Batch {
  std::vector<LinkMsg> links;
  std::vector<AddrMsg> addrs;
  std::vector<RouteMsg> routes;
  bool done = false;  // NLMSG_DONE, or an NLMSG_ERROR (acknowledgement or failure)
  int32_t error = 0;  // the errno of an NLMSG_ERROR, 0 for none
};

// Decodes the rtnetlink messages of one receive buffer. Malformed lengths fail; unknown
// messages and attributes are skipped.
base::Result<Batch> Parse(std::span<const uint8_t> buf);

}  // namespace nl_detail

}  // namespace winapi
