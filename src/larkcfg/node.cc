/*
 * Works out a node's display names, tells whether it routes prefixes beyond its own addresses, and
 * turns the machine approval state into text and back. InitDisplayNames stores what DisplayName
 * later returns, so it has to run again after Name, Hostinfo or Key changes.
 */
#include "larkcfg/node.h"

#include <algorithm>

#include "base/strings.h"
#include "larkcfg/enum_text.h"
#include "util/dnsname/dnsname.h"

namespace larkcfg {

bool Node::IsRouter() const {
  if (!AllowedIPs) return false;
  for (const base::netip::Prefix& p : *AllowedIPs) {
    // With Addresses absent, a single allowed prefix is enough for true, since there is nothing it
    // could match.
    if (!Addresses || std::find(Addresses->begin(), Addresses->end(), p) == Addresses->end()) {
      return true;
    }
  }
  return false;
}

namespace {}  // namespace

void Node::InitDisplayNames(std::string_view networkDNSSuffix) {
  std::string_view base = util::dnsname::TrimSuffix(Name, networkDNSSuffix);
  if (!base.empty() && base.back() == '.') base.remove_suffix(1);
  std::string baseName(base);

  std::string host;
  if (Hostinfo.Valid()) host = util::dnsname::SanitizeHostname(Hostinfo->Hostname);
  // Letter case of the two names differs often (a server lower-cases); that is not a difference.
  if (base::EqualFoldASCII(host, baseName)) host.clear();

  // Promoting the host name also clears host, or "web" would be shown as "web (web)".
  if (baseName.empty()) {
    if (!host.empty()) {
      baseName = std::move(host);
      host.clear();
    } else {
      baseName = Key.String();
    }
  }

  ComputedName = baseName;
  computedHostIfDifferent = host;
  ComputedNameWithHost = host.empty() ? baseName : baseName + " (" + host + ")";
}

std::string MachineStatus::String() const {
  switch (v_) {
    case 0:
      return "machine-unknown";
    case 1:
      return "machine-unauthorized";
    case 2:
      return "machine-authorized";
    case 3:
      return "machine-invalid";
    default:
      return "machine-unknown(" + std::to_string(v_) + ")";
  }
}

base::Error MachineStatus::UnmarshalText(std::string_view text) {
  static constexpr std::string_view kNames[] = {"machine-unknown", "machine-unauthorized",
                                                "machine-authorized", "machine-invalid"};
  for (int i = 0; i < 4; i++) {
    if (text == kNames[i]) {
      v_ = i;
      return nullptr;
    }
  }
  // Text such as "machine-unknown(7)" reads as 7, so numbers without a name survive a round trip.
  v_ = detail::UnknownNumber(text, "machine-unknown(").value_or(0);
  return nullptr;
}

}  // namespace larkcfg
