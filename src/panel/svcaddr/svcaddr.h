// TCP Services on Service addresses: the table of current TCP Services, the decision for each
// new TCP flow to a Service address, and the splice of an accepted flow to its target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "panel/svctarget/svctarget.h"
#include "syncs/syncs.h"

namespace panel::svcaddr {

// One TCP Service.
struct Service {
  std::string ID;                 // the Panel's identifier, used in health reports
  base::netip::Addr Address;      // the Service address clients connect to
  std::vector<uint16_t> Ports;    // accepted ports; empty accepts every port
  std::string Target;             // host with optional port, as svctarget::Split reads it
  std::vector<base::netip::Addr> AllowedSources;  // devices that may connect; empty admits none
};

// Serves an accepted client connection to its end, and closes it.
using ConnHandler = std::function<void(std::unique_ptr<base::net::Conn>)>;

// The decision for one new TCP flow. Intercept false: not a Service's flow. Intercept true
// without a handler: answer with a reset. With a handler: accept and run it on the connection.
struct FlowDecision {
  ConnHandler Handler;
  bool Intercept = false;
};

class Table {
 public:
  explicit Table(std::shared_ptr<const svctarget::Checker> checker);

  // Replaces the Services; an empty list removes them all. Spliced connections stay.
  void Update(std::vector<Service> services);
  // Whether addr (unmapped) is the address of a current Service (once per flow; the packet
  // path asks the extension's interception snapshot).
  bool Owns(const base::netip::Addr& addr) const;
  // The current Services, in the order given to Update.
  std::vector<Service> Services() const;
  // One full-length prefix per Service address, in ascending order.
  std::vector<base::netip::Prefix> Prefixes() const;
  // The decision for a new flow from src to dst. The target is dialled here, before the client's
  // handshake completes, so that an unreachable target refuses the flow.
  FlowDecision HandleTCP(const base::netip::AddrPort& src, const base::netip::AddrPort& dst) const;
  // Probes one Service's target; null means healthy.
  base::Error Health(const base::Context& ctx, const Service& svc) const;

 private:
  struct entry {
    Service svc;
    std::unordered_set<base::netip::Addr> allowed;  // unmapped
  };
  struct table {
    std::unordered_map<base::netip::Addr, entry> byAddr;  // by unmapped Service address
    std::vector<Service> services;                        // in the order received
    std::vector<base::netip::Prefix> prefixes;            // sorted
  };

  std::shared_ptr<const svctarget::Checker> checker_;
  syncs::AtomicValue<std::shared_ptr<const table>> cur_;
};

// The target host and port of a Service target; defaultPort when the target names none.
std::pair<std::string, std::string> targetHostPort(std::string_view target, uint16_t defaultPort);

// Copies each direction between the client connection c and the target connection t until it
// ends; a clean end half-closes the receiving side, an error (or a side without half-close)
// closes both. Returns when both directions are done, with both connections closed.
void splice(base::net::Conn& c, base::net::Conn& t);

}  // namespace panel::svcaddr
