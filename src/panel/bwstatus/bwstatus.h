// The tray program's summary of the daemon's status: who is signed in, this device, the other
// devices with how each is reached, and the network's Services. Pure functions: no state, no I/O.
//
//   auto sum = panel::bwstatus::Build(st, device.signed_in, !prefs.ShieldsUp, base::Now());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "base/time.h"
#include "vav/ipnstate/ipnstate.h"

namespace panel::bwstatus {

// The signed-in user.
struct Member {
  std::string Name;  // display name, else login name
  std::string Email;
  std::string Picture;
  friend bool operator==(const Member&, const Member&) = default;
  LK_RECORD(Member, LK_FIELD(Name, "name"), LK_FIELD(Email, "email"),
            LK_FIELD(Picture, "picture,omitempty"));
};

// One device of the network.
struct Device {
  std::string ID;
  std::string Name;
  std::string DNSName;
  std::string Address;
  std::string OS;
  bool Online = false;
  std::string Connection;  // "direct", "relayed" or ""
  std::string Relay;       // the relay region, only when relayed
  bool ExitNodeOption = false;
  bool ExitNode = false;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  friend bool operator==(const Device&, const Device&) = default;
  LK_RECORD(Device, LK_FIELD(ID, "id,omitempty"), LK_FIELD(Name, "name"),
            LK_FIELD(DNSName, "dns_name"), LK_FIELD(Address, "address"), LK_FIELD(OS, "os"),
            LK_FIELD(Online, "online"), LK_FIELD(Connection, "connection,omitempty"),
            LK_FIELD(Relay, "relay,omitempty"),
            LK_FIELD(ExitNodeOption, "exit_node_option,omitempty"),
            LK_FIELD(ExitNode, "exit_node,omitempty"), LK_FIELD(TxBytes, "tx_bytes,omitempty"),
            LK_FIELD(RxBytes, "rx_bytes,omitempty"));
};

// A Service the network publishes through DNS.
struct Service {
  std::string Name;
  std::string DNSName;
  std::string Address;
  std::string Kind;  // "web" or "tcp"
  std::string URL;   // "http://<name>" for web, empty for tcp
  friend bool operator==(const Service&, const Service&) = default;
  LK_RECORD(Service, LK_FIELD(Name, "name"), LK_FIELD(DNSName, "dns_name"),
            LK_FIELD(Address, "address"), LK_FIELD(Kind, "kind"), LK_FIELD(URL, "url,omitempty"));
};

// What Build makes of one status.
struct StatusSummary {
  std::string BackendState;
  bool SignedIn = false;
  bool AllowIncoming = false;
  std::string NetworkDomain;  // the DNS suffix less one trailing dot
  std::optional<bwstatus::Member> Member;
  std::optional<Device> Self;     // Connection and Relay always empty
  std::vector<Device> Devices;    // online first, then by name
  std::vector<Service> Services;  // by name
};

// Summarises st; signedIn and allowIncoming are passed through, now decides recent activity.
StatusSummary Build(const vav::ipnstate::Status& st, bool signedIn, bool allowIncoming,
                    base::Time now);

// The display record of one node.
Device DeviceOf(const vav::ipnstate::PeerStatus& ps, base::Time now);

}  // namespace panel::bwstatus
