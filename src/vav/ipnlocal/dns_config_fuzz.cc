// Hostile network maps through the DNS configuration: a map decoded from the input (odd names,
// extra records, routes, app-connector capability JSON, WireGuard-only exit nodes, filtered
// names) gives a configuration or none, never a crash, with every name of Hosts and Routes
// fully qualified.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "vav/ipnlocal/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  types::netmap::NetworkMap nm;
  if (base::json::Unmarshal(in, nm)) return 0;
  ipnlocal::peerMap peers;
  for (const auto& p : nm.Peers) {
    if (p.Valid()) peers[p->ID] = p;
  }
  auto prefs = vav::NewPrefs();
  prefs->CorpDNS = (flags & 1) != 0;
  prefs->AppConnector.Advertise = (flags & 2) != 0;
  // An exit node named by one of the map's peers, when there is one.
  if ((flags & 4) && !peers.empty()) prefs->ExitNodeID = peers.begin()->second->StableID;
  auto cfg = ipnlocal::dnsConfigForNetmap(
      &nm, peers, prefs->View(), (flags & 8) != 0,
      [](std::string_view, std::span<const types::logger::Arg>) {}, "windows");
  if (!cfg) __builtin_trap();
  for (const auto& [name, _] : cfg->Hosts) {
    if (name.empty() || name.back() != '.') __builtin_trap();
  }
  for (const auto& [name, _] : cfg->Routes) {
    if (name.empty() || name.back() != '.') __builtin_trap();
  }
  if (nm.DNS.ExtraRecords) {
    for (const auto& r : *nm.DNS.ExtraRecords) (void)ipnlocal::exitNodeMayServeName(&nm, r.Name);
  }
  (void)ipnlocal::rurerUZORootDomains(&nm);
  return 0;
}
