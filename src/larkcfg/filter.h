// Packet-filter rules with their port ranges and capability grants, the protocol-and-ports
// text form, and the host-and-ports parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/capmap.h"

namespace larkcfg {

// An inclusive port range.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  // The port when First equals Last, "*" for all ports, else "%d-%d".
  std::string String() const;

  friend bool operator==(const PortRange&, const PortRange&) = default;
  LK_RECORD(PortRange, LK_FIELD(First), LK_FIELD(Last));
};

// Every port, 0 to 65535.
inline constexpr PortRange PortRangeAny{0, 65535};

// A destination of a rule: an address form with its ports.
struct NetPortRange {
  std::string IP;           // "*", an address, a prefix, or an address range "a-b"
  std::optional<int> Bits;  // older prefix length; makes the whole rule list be refused
  PortRange Ports;

  LK_RECORD(NetPortRange, LK_FIELD(IP), LK_FIELD(Bits, ",omitempty"), LK_FIELD(Ports));
};

// Peer capabilities granted to a rule's sources towards this node's addresses.
struct CapGrant {
  std::optional<std::vector<base::netip::Prefix>> Dsts;
  std::vector<peercap::Cap> Caps;  // granted without arguments
  PeerCapMap CapMap;               // granted with their arguments

  LK_RECORD(CapGrant, LK_FIELD(Dsts), LK_FIELD(Caps, ",omitempty"),
            LK_FIELD(CapMap, ",omitempty"));
};

// One access rule: traffic from any source to any destination is allowed.
struct FilterRule {
  // "*", an address, a prefix, a range "a-b", or "cap:" and a node capability.
  std::optional<std::vector<std::string>> SrcIPs;
  std::vector<int> SrcBits;  // older prefix lengths; a rule carrying them is refused
  std::vector<NetPortRange> DstPorts;
  std::vector<int> IPProto;  // empty: the filter's default protocols
  std::vector<larkcfg::CapGrant> CapGrant;

  LK_RECORD(FilterRule, LK_FIELD(SrcIPs), LK_FIELD(SrcBits, ",omitempty"),
            LK_FIELD(DstPorts, ",omitempty"), LK_FIELD(IPProto, ",omitempty"),
            LK_FIELD(CapGrant, ",omitempty"));
};

// A protocol (0: any) and a port range; one text in JSON ("*", "443", "tcp:80-90").
struct ProtoPortRange {
  int Proto = 0;
  PortRange Ports;

  // "*" for any protocol on all ports; else the protocol's short text and a colon (when Proto
  // is not 0), then the port range's text.
  std::string String() const;
  // The empty text for the zero value, else String.
  std::string MarshalText() const;
  // The inverse of MarshalText: the empty text gives the zero value, any other text is read by
  // ParseProtoPortRange. On failure the value is left unchanged.
  base::Error UnmarshalText(std::string_view text);

  friend bool operator==(const ProtoPortRange&, const ProtoPortRange&) = default;
};

// Reads "*", "<ports>" or "<proto>:<ports>" (proto a name, a number or "*"). The empty text
// fails with "empty string", an empty protocol with "empty protocol"; errors of the port and
// protocol parsers are returned unchanged.
base::Result<ProtoPortRange> ParseProtoPortRange(std::string_view text);

// A host and its port range, as ParseHostPortRange gives them.
struct HostPortRange {
  std::string Host;  // lower-cased
  PortRange Ports;
};

// Reads "host:ports" (the last colon splits), ports being "*", a port or "first-last", after
// lower-casing. All errors are visible errors.
base::Result<HostPortRange> ParseHostPortRange(std::string_view text);

}  // namespace larkcfg
