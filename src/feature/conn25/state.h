// The conn25 feature's live state as one JSON document: the client's assignments by app and
// domain with the pools' use, and the connector's transit mappings by client and app.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "feature/conn25/conn25.h"

namespace feature::conn25 {

// clientState fills this by position, and three strings stand in a row: reordering the fields
// would still compile but put addresses under the wrong names.
struct Conn25ClientAddressState {
  // Sort key of the enclosing list, highest first. It has no omit option, so an idle assignment
  // still shows its 0.
  int64_t ActiveFlowCount = 0;
  std::string DestinationIP;
  std::string MagicIP;
  std::string TransitIP;
  // Copied from the record without a check against the clock.
  base::Time ExpiresAt;
  LK_RECORD(Conn25ClientAddressState, LK_FIELD(ActiveFlowCount, "activeFlowCount"),
            LK_FIELD(DestinationIP, "destinationIP,omitempty"),
            LK_FIELD(MagicIP, "magicIP,omitempty"), LK_FIELD(TransitIP, "transitIP,omitempty"),
            LK_FIELD(ExpiresAt, "expiresAt,omitzero"));
};
// clientState makes an entry only when it meets an assignment for the domain, so Addresses has at
// least one element there.
struct Conn25ClientDomainState {
  // Ends in a dot as compareFQDNHierarchical requires, since the sort runs on this very text.
  std::string Domain;
  std::vector<Conn25ClientAddressState> Addresses;
  LK_RECORD(Conn25ClientDomainState, LK_FIELD(Domain, "domain"),
            LK_FIELD(Addresses, "addresses,omitempty"));
};
// An app without assignments gets no entry at all.
struct Conn25ClientAppState {
  std::string App;
  std::vector<Conn25ClientDomainState> Domains;
  LK_RECORD(Conn25ClientAppState, LK_FIELD(App, "app,omitempty"),
            LK_FIELD(Domains, "domains,omitempty"));
};
// Read under the same lock as the assignments, so the counts and the listed addresses belong
// together. A capacity of 0 can mean that the pool does not exist.
struct Conn25ClientIPPoolStats {
  int64_t IPv4MagicIPsInUse = 0, IPv4MagicIPsCapacity = 0, IPv6MagicIPsInUse = 0,
          IPv6MagicIPsCapacity = 0, IPv4TransitIPsInUse = 0, IPv4TransitIPsCapacity = 0,
          IPv6TransitIPsInUse = 0, IPv6TransitIPsCapacity = 0;
  LK_RECORD(Conn25ClientIPPoolStats, LK_FIELD(IPv4MagicIPsInUse, "ipv4MagicIPsInUse"),
            LK_FIELD(IPv4MagicIPsCapacity, "ipv4MagicIPsCapacity"),
            LK_FIELD(IPv6MagicIPsInUse, "ipv6MagicIPsInUse"),
            LK_FIELD(IPv6MagicIPsCapacity, "ipv6MagicIPsCapacity"),
            LK_FIELD(IPv4TransitIPsInUse, "ipv4TransitIPsInUse"),
            LK_FIELD(IPv4TransitIPsCapacity, "ipv4TransitIPsCapacity"),
            LK_FIELD(IPv6TransitIPsInUse, "ipv6TransitIPsInUse"),
            LK_FIELD(IPv6TransitIPsCapacity, "ipv6TransitIPsCapacity"));
};
// The pool numbers are filled in even when Apps is empty.
struct Conn25ClientState {
  std::vector<Conn25ClientAppState> Apps;
  Conn25ClientIPPoolStats IPPoolStats;
  LK_RECORD(Conn25ClientState, LK_FIELD(Apps, "apps,omitempty"),
            LK_FIELD(IPPoolStats, "ipPoolStats,omitzero"));
};
// Also filled by position, destination before transit.
struct Conn25ConnectorAddressState {
  std::string DestinationIP;
  std::string TransitIP;
  LK_RECORD(Conn25ConnectorAddressState, LK_FIELD(DestinationIP, "destinationIP,omitempty"),
            LK_FIELD(TransitIP, "transitIP,omitempty"));
};
// Addresses keep the ascending transit order of connectorState's sort, unlike the client's lists,
// which go by flow count.
struct Conn25ConnectorAppState {
  std::string App;
  std::vector<Conn25ConnectorAddressState> Addresses;
  LK_RECORD(Conn25ConnectorAppState, LK_FIELD(App, "app,omitempty"),
            LK_FIELD(Addresses, "addresses,omitempty"));
};
// One entry for each distinct peer, with that peer's mappings from all apps gathered beneath it.
struct Conn25ConnectorPeerState {
  // Peers are ordered by comparing the addresses themselves, before this text is made.
  std::string ClientIP;
  std::vector<Conn25ConnectorAppState> Apps;
  LK_RECORD(Conn25ConnectorPeerState, LK_FIELD(ClientIP, "clientIP,omitempty"),
            LK_FIELD(Apps, "apps,omitempty"));
};
struct Conn25ConnectorState {
  std::vector<Conn25ConnectorPeerState> Peers;
  LK_RECORD(Conn25ConnectorState, LK_FIELD(Peers, "peers,omitempty"));
};
// GetActiveState names these members in its initializer, and C++ wants such names in declaration
// order, so moving a member here means changing it there too.
struct Conn25ActiveState {
  // Written even when false, which tells a feature that is not configured from one that is
  // configured but has nothing assigned.
  bool Configured = false;
  Conn25ClientState Client;
  Conn25ConnectorState Connector;
  LK_RECORD(Conn25ActiveState, LK_FIELD(Configured, "configured"),
            LK_FIELD(Client, "client,omitzero"), LK_FIELD(Connector, "connector,omitzero"));
};

// The order of domain names from the top-level label down; a parent before its children.
int compareFQDNHierarchical(std::string_view a, std::string_view b);

// The result owns its strings and lists, so it stays valid after the assignments change. Building
// the client part takes the client's lock.
Conn25ActiveState GetActiveState(Conn25& c);

}  // namespace feature::conn25
