// Windows Firewall rules: what `netsh advfirewall firewall add|delete|show rule` keeps, shows and
// enforces.
//
// Rules live where Windows keeps them, one REG_SZ per rule under
// HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules,
// named by a fresh {GUID}, in the system's "v2.30|Action=Allow|Dir=In|...|" form; the registry
// gives every process one machine state, writes for LocalSystem only, and creation order for
// `show`.
//
// Enforcement is off unless LK_WINAPI_FIREWALL_ENFORCE=1 (tests). Then every change of the rules
// or of a network category rebuilds the nftables table "inet winapi_firewall" of the caller's
// network namespace: inbound on each up adapter (loopback aside) is dropped unless established,
// IPv6 neighbour discovery, or admitted by an enabled inbound rule whose profiles hold the
// adapter's category (netlist.h); block rules come before allow rules. A program= rule matches
// sockets carrying that program's application mark (fwpuclnt.h AppMark).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace winapi::firewall {

// The key below HKEY_LOCAL_MACHINE that holds the rules.
inline constexpr const char* kFirewallRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// The profile bits; a category picks one (ProfileOfCategory).
enum : uint8_t { kProfileDomain = 1, kProfilePrivate = 2, kProfilePublic = 4, kProfileAny = 7 };

enum class Direction : uint8_t { kIn, kOut };
enum class Action : uint8_t { kAllow, kBlock };
enum class Edge : uint8_t { kNo, kYes, kDeferApp, kDeferUser };

// An inclusive port range.
struct PortRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
  bool operator==(const PortRange&) const = default;
};

struct Rule {
  std::string name;
  bool enabled = true;
  Direction dir = Direction::kIn;
  Action action = Action::kAllow;
  uint8_t profiles = kProfileAny;
  std::vector<base::netip::Prefix> localIPs;   // empty: any
  std::vector<base::netip::Prefix> remoteIPs;  // empty: any
  int protocol = -1;                           // IP protocol number; -1 any
  std::vector<PortRange> localPorts;           // empty: any (TCP and UDP only)
  std::vector<PortRange> remotePorts;
  Edge edge = Edge::kNo;
  std::string program;  // "" for none
  bool operator==(const Rule&) const = default;
};

// What `delete rule` and `show rule` select: a name ("all" for every rule, compared without
// regard to case) and optionally a direction.
struct Selector {
  std::string name;
  std::optional<Direction> dir;
  bool Matches(const Rule& r) const;
};

// One parsed command line.
struct Command {
  enum class Verb { kAdd, kDelete, kShow } verb = Verb::kShow;
  Rule rule;     // kAdd
  Selector sel;  // kDelete, kShow
};

// Parses the arguments after the program name: "advfirewall" "firewall" then add, delete or
// show, "rule" and name=value parameters (keywords and keys in any case). Fails with a message
// for the user.
base::Result<Command> ParseArgs(std::span<const std::string> args);

// The stored form of a rule, and back. Decode fails on text that Encode does not make.
std::string Encode(const Rule& r);
base::Result<Rule> Decode(std::string_view text);

// One rule as `show rule` prints it (a blank line first, no "Ok.").
std::string Show(const Rule& r);

// The machine's rules in creation order; unreadable values are skipped.
base::Result<std::vector<Rule>> LoadRules();
// Adds a rule.
base::Error AddRule(const Rule& r);
// Deletes the rules sel matches; returns how many.
base::Result<int> DeleteRules(const Selector& sel);

// Runs one netsh command line (the arguments after the program name): prints what netsh
// prints to out and returns its exit status, 0 on success and 1 on any failure.
int RunNetsh(std::span<const std::string> args, std::string& out);

// Whether rules are enforced (LK_WINAPI_FIREWALL_ENFORCE=1).
bool Enforced();
// One up adapter as enforcement sees it.
struct AdapterProfile {
  uint32_t ifindex = 0;
  uint8_t profile = kProfilePublic;
};
// The profile bit of an NLM_NETWORK_CATEGORY (public for anything unknown).
uint8_t ProfileOfCategory(int32_t category);
// The nftables script that enforces rules on adapters.
std::string Script(const std::vector<Rule>& rules, const std::vector<AdapterProfile>& adapters);
// Rebuilds the enforcement table from the stored rules and the up adapters' categories, in the
// calling thread's network namespace; does nothing when enforcement is off.
base::Error Enforce();

}  // namespace winapi::firewall
