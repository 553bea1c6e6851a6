// Fixtures of the netmon tests: interface records from address texts.
#pragma once

#include <string>
#include <vector>

#include "net/netmon/state.h"

namespace net::netmon::testutil {

// An OS interface record with the given addresses ("10.0.0.2/24", "fe80::1/64").
inline Interface If(const std::string& name, int index, bool up,
                    const std::vector<std::string>& cidrs, uint32_t flags = 0) {
  OSInterface os;
  os.Index = index;
  os.MTU = 1500;
  os.Name = name;
  os.Flags = flags | (up ? uint32_t(FlagUp) : 0u);
  for (const auto& c : cidrs) {
    auto p = base::netip::ParsePrefix(c);
    os.Addrs.push_back(NetAddr{NetAddr::Kind::IPNet, p->Addr(), p->Bits(), "", ""});
  }
  return Interface{os, std::nullopt, ""};
}

// A snapshot of ifs with route as the default-route interface and no proxy lookups.
inline StatePtr Snap(const InterfaceList& ifs, const std::string& route = "",
                     const std::string& desc = "") {
  StateSources none;
  base::Result<DefaultRouteDetails> r = DefaultRouteDetails{route, desc, 0};
  return *StateFrom(ifs, r, none);
}

}  // namespace net::netmon::testutil
