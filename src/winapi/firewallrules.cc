/*
 * Parses netsh-style add, delete and show commands for firewall rules, stores the rules as text in
 * the registry and, when enforcement is on, turns them into an nftables table. RunNetsh checks the
 * whole command line through ParseArgs before it touches any state. AddRule, DeleteRules and
 * LoadRules then work on one registry key, where Encode and Decode must agree on the text form.
 * After an add or delete, Enforce reads the stored rules again under a lock and replaces the whole
 * table with the output of Script, so a change has to be stored before Enforce runs.
 */
#include "winapi/firewallrules.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/file.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/rand.h"
#include "base/strings.h"
#include "winapi/errors.h"
#include "winapi/fwpuclnt.h"
#include "winapi/guid.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/netlist.h"
#include "winapi/registry.h"
#include "winapi/unique_fd.h"

namespace winapi::firewall {
namespace {

using base::EqualFoldASCII;
using base::netip::Prefix;

// Delete and show both treat an empty match as a failure: this text and exit code 1.
constexpr std::string_view kNoMatch = "No rules match the specified criteria.";
constexpr std::string_view kTable = "winapi_firewall";

// Folds only ASCII letters, so the result does not depend on the locale and multi-byte UTF-8
// characters stay intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

base::Error Invalid(std::string_view key, std::string_view value) {
  return base::Errorf("A specified value is not valid: %s=%s", key, value);
}

// Gives at least one item: "" yields one empty item, and "a,,b" yields "a", "" and "b". The port
// and profile parsers then refuse the empty item. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(',');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<int> Number(std::string_view s, int max) {
  int v = 0;
  // Five digits are enough for 65535 and keep the value far below the limit of int.
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "80x" fails. from_chars accepts a minus sign, hence the
  // test for negative values.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// Names and paths go into the stored form between '|' separators and into every show: no
// separator, no control character, valid UTF-8.
bool CleanText(std::string_view s) {
  if (s.empty() || !base::ValidUTF8(s)) return false;
  // An '=' is allowed, because Decode splits a field at its first '=' and leaves later ones in the
  // value.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '|') return false;
  }
  return true;
}

// An empty list stands for any address here and in the rest of the code. A bare address becomes a
// full-length prefix, /32 for IPv4 or /128 for IPv6.
base::Result<std::vector<Prefix>> ParseIPs(std::string_view key, std::string_view v) {
  std::vector<Prefix> out;
  if (EqualFoldASCII(v, "any")) return out;
  for (auto item : SplitComma(v)) {
    if (item.find('/') != std::string_view::npos) {
      auto p = base::netip::ParsePrefix(item);
      if (!p) return base::Unexpected(Invalid(key, v));
      out.push_back(p->Masked());
      continue;
    }
    auto a = base::netip::ParseAddr(item);
    if (!a || !a->Zone().empty()) return base::Unexpected(Invalid(key, v));
    out.push_back(base::netip::PrefixFrom(*a, a->BitLen()));
  }
  return out;
}

// "80,1000-2000" gives {80, 80} and {1000, 2000}. Port 0 and a reversed range such as 2000-1000
// are refused, and "any" gives an empty list, meaning no restriction.
base::Result<std::vector<PortRange>> ParsePorts(std::string_view key, std::string_view v) {
  std::vector<PortRange> out;
  if (EqualFoldASCII(v, "any")) return out;
  for (auto item : SplitComma(v)) {
    size_t dash = item.find('-');
    auto lo = Number(item.substr(0, dash), 65535);
    auto hi = dash == std::string_view::npos ? lo : Number(item.substr(dash + 1), 65535);
    if (!lo || !hi || *lo == 0 || *hi < *lo) return base::Unexpected(Invalid(key, v));
    out.push_back({uint16_t(*lo), uint16_t(*hi)});
  }
  return out;
}

// -1 stands for any protocol. A number from 0 to 255 is taken as it is, so "6" and "tcp" mean the
// same.
std::optional<int> ParseProtocol(std::string_view v) {
  static const std::map<std::string, int> kNames = {
      {"any", -1}, {"tcp", 6}, {"udp", 17}, {"icmpv4", 1}, {"icmpv6", 58}};
  if (auto it = kNames.find(Lower(v)); it != kNames.end()) return it->second;
  return Number(v, 255);
}

// The names are combined by OR, so a repeated name does no harm here, whereas Decode refuses a
// repeated profile.
std::optional<uint8_t> ParseProfiles(std::string_view v) {
  uint8_t bits = 0;
  for (auto item : SplitComma(v)) {
    std::string p = Lower(item);
    if (p == "domain") {
      bits |= kProfileDomain;
    } else if (p == "private") {
      bits |= kProfilePrivate;
    } else if (p == "public") {
      bits |= kProfilePublic;
    } else if (p == "any") {
      bits |= kProfileAny;
    } else {
      return std::nullopt;
    }
  }
  return bits;
}

std::optional<Direction> ParseDir(std::string_view v) {
  std::string d = Lower(v);
  if (d == "in") return Direction::kIn;
  if (d == "out") return Direction::kOut;
  return std::nullopt;
}

std::optional<bool> ParseYesNo(std::string_view v) {
  std::string d = Lower(v);
  if (d == "yes") return true;
  if (d == "no") return false;
  return std::nullopt;
}

// The name=value parameters, keys lower-cased; a repeated key or one without a value fails.
base::Result<std::map<std::string, std::string>> Params(std::span<const std::string> args) {
  std::map<std::string, std::string> out;
  for (const auto& a : args) {
    // The split is at the first '=', so name=a=b gives the value "a=b".
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) {
      return base::Unexpected(base::Errorf("A specified value is not valid: %s", a));
    }
    std::string key = Lower(std::string_view(a).substr(0, eq));
    // The key is already lower-cased, so Name=x and name=y count as the same parameter given
    // twice.
    if (!out.emplace(key, a.substr(eq + 1)).second) {
      return base::Unexpected(base::Errorf("The parameter %s is given more than once.", key));
    }
  }
  return out;
}

// ParseAdd passes over a key it has no branch for, so a misspelt parameter is caught here or not
// at all. Exact comparison is enough because Params has lower-cased the keys.
base::Error CheckKeys(const std::map<std::string, std::string>& params,
                      std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : params) {
    bool ok = false;
    for (auto a : allowed) ok = ok || k == a;
    if (!ok) return base::Errorf("The parameter %s is not valid for this command.", k);
  }
  return nullptr;
}

base::Result<Selector> ParseSelector(const std::map<std::string, std::string>& p) {
  if (auto err = CheckKeys(p, {"name", "dir"})) return base::Unexpected(err);
  auto name = p.find("name");
  if (name == p.end()) return base::Unexpected(base::Errorf("The parameter name is required."));
  if (!CleanText(name->second)) return base::Unexpected(Invalid("name", name->second));
  // Without a dir parameter the field stays empty, and the selector then matches rules of both
  // directions.
  Selector s{.name = name->second, .dir = std::nullopt};
  if (auto d = p.find("dir"); d != p.end()) {
    s.dir = ParseDir(d->second);
    if (!s.dir) return base::Unexpected(Invalid("dir", d->second));
  }
  return s;
}

base::Result<Rule> ParseAdd(const std::map<std::string, std::string>& p) {
  if (auto err = CheckKeys(p, {"name", "dir", "action", "program", "enable", "profile", "localip",
                               "remoteip", "localport", "remoteport", "protocol", "edge"})) {
    return base::Unexpected(err);
  }
  for (auto req : {"name", "dir", "action"}) {
    if (!p.contains(req)) return base::Unexpected(base::Errorf("The parameter %s is required.", req));
  }
  Rule r;
  for (const auto& [k, v] : p) {
    if (k == "name") {
      // "all" is reserved: Selector::Matches takes it for every rule, so a rule of that name could
      // not be picked alone.
      if (!CleanText(v) || EqualFoldASCII(v, "all")) return base::Unexpected(Invalid(k, v));
      r.name = v;
    } else if (k == "dir") {
      auto d = ParseDir(v);
      if (!d) return base::Unexpected(Invalid(k, v));
      r.dir = *d;
    } else if (k == "action") {
      std::string a = Lower(v);
      if (a != "allow" && a != "block") return base::Unexpected(Invalid(k, v));
      r.action = a == "allow" ? Action::kAllow : Action::kBlock;
    } else if (k == "program") {
      if (!CleanText(v)) return base::Unexpected(Invalid(k, v));
      r.program = v;
    } else if (k == "enable") {
      auto e = ParseYesNo(v);
      if (!e) return base::Unexpected(Invalid(k, v));
      r.enabled = *e;
    } else if (k == "profile") {
      auto bits = ParseProfiles(v);
      if (!bits) return base::Unexpected(Invalid(k, v));
      r.profiles = *bits;
    } else if (k == "localip" || k == "remoteip") {
      auto ips = ParseIPs(k, v);
      if (!ips) return base::Unexpected(ips.error());
      (k == "localip" ? r.localIPs : r.remoteIPs) = std::move(*ips);
    } else if (k == "localport" || k == "remoteport") {
      auto ports = ParsePorts(k, v);
      if (!ports) return base::Unexpected(ports.error());
      (k == "localport" ? r.localPorts : r.remotePorts) = std::move(*ports);
    } else if (k == "protocol") {
      auto n = ParseProtocol(v);
      if (!n) return base::Unexpected(Invalid(k, v));
      r.protocol = *n;
    } else if (k == "edge") {
      std::string e = Lower(v);
      if (e == "yes") {
        r.edge = Edge::kYes;
      } else if (e == "no") {
        r.edge = Edge::kNo;
      } else if (e == "deferapp") {
        r.edge = Edge::kDeferApp;
      } else if (e == "deferuser") {
        r.edge = Edge::kDeferUser;
      } else {
        return base::Unexpected(Invalid(k, v));
      }
    }
  }
  // This has to wait until the loop is done: the map is sorted by key, so localport comes up
  // before protocol has been read.
  if ((!r.localPorts.empty() || !r.remotePorts.empty()) && r.protocol != 6 && r.protocol != 17) {
    return base::Unexpected(
        base::Errorf("The ports can be given only when protocol is TCP or UDP."));
  }
  // Decode makes the same demand, so a rule accepted here can be read back later.
  if (r.edge != Edge::kNo && r.dir != Direction::kIn) {
    return base::Unexpected(base::Errorf("Edge traversal can be given only for inbound rules."));
  }
  return r;
}

// Keeps only the prefixes of one family. An empty result means the list has none of that family,
// which Show and Matches both test for.
std::string JoinPrefixes(const std::vector<Prefix>& ps, bool v4) {
  std::string out;
  for (const auto& p : ps) {
    if (p.Addr().Is4() != v4) continue;
    if (!out.empty()) out += ',';
    out += p.String();
  }
  return out;
}

// Writes a single port without a dash: {80, 80} and {1000, 2000} become "80,1000-2000", a form
// ParsePorts reads back.
std::string JoinPorts(const std::vector<PortRange>& ps) {
  std::string out;
  for (const auto& p : ps) {
    if (!out.empty()) out += ',';
    out += std::to_string(p.lo);
    if (p.hi != p.lo) out += "-" + std::to_string(p.hi);
  }
  return out;
}

// The order is fixed as Domain, Private, Public, whatever order the user typed them in.
std::string ProfileNames(uint8_t bits) {
  std::string out;
  for (auto [bit, name] : std::array<std::pair<uint8_t, const char*>, 3>{
           {{kProfileDomain, "Domain"}, {kProfilePrivate, "Private"}, {kProfilePublic, "Public"}}}) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::string ProtocolName(int p) {
  switch (p) {
    case -1: return "Any";
    case 1: return "ICMPv4";
    case 6: return "TCP";
    case 17: return "UDP";
    case 58: return "ICMPv6";
    default: return std::to_string(p);
  }
}

// The key of the rules, opened for access (created when writing).
base::Result<Key> RulesKey(uint32_t access) {
  // Reading does not create the key, so LoadRules can take its absence to mean that there are no
  // rules yet.
  if (access == KEY_READ) return Key::Open(HKEY::kLocalMachine, kFirewallRulesKey, access);
  return Key::Create(HKEY::kLocalMachine, kFirewallRulesKey, access);
}

// The rules with their value names.
base::Result<std::vector<std::pair<std::string, Rule>>> LoadNamed(const Key& k) {
  auto names = k.ReadValueNames();
  if (!names) return base::Unexpected(names.error());
  std::vector<std::pair<std::string, Rule>> out;
  for (const auto& n : *names) {
    auto text = k.GetStringValue(n);
    // A value that is not a string or does not decode is passed over instead of failing the whole
    // load. It therefore takes no part in show, delete or enforcement.
    if (!text) continue;
    if (auto r = Decode(*text)) out.emplace_back(n, std::move(*r));
  }
  return out;
}

// What netsh prints for a failure of the machine state.
std::string StateError(const base::Error& err) {
  // base::Is also finds the code inside a wrapped error.
  if (base::Is(err, ErrAccessDenied)) return "The requested operation requires elevation (Run as administrator).";
  return err.String();
}

}  // namespace

// Names compare without regard to ASCII case, and several rules may share one name, so a selector
// can match more than one.
bool Selector::Matches(const Rule& r) const {
  if (!EqualFoldASCII(name, "all") && !EqualFoldASCII(name, r.name)) return false;
  return !dir || *dir == r.dir;
}

base::Result<Command> ParseArgs(std::span<const std::string> args) {
  auto line = [&] {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  // The size test comes first because the words at 0, 1 and 3 are read right after it. The verb
  // sits between them at 2, and parameters start at 4.
  if (args.size() < 4 || !EqualFoldASCII(args[0], "advfirewall") ||
      !EqualFoldASCII(args[1], "firewall") || !EqualFoldASCII(args[3], "rule")) {
    return base::Unexpected(base::Errorf("The following command was not found: %s.", line()));
  }
  Command c;
  std::string verb = Lower(args[2]);
  if (verb == "add") {
    c.verb = Command::Verb::kAdd;
  } else if (verb == "delete") {
    c.verb = Command::Verb::kDelete;
  } else if (verb == "show") {
    c.verb = Command::Verb::kShow;
  } else {
    return base::Unexpected(base::Errorf("The following command was not found: %s.", line()));
  }
  // With exactly four words this span is empty, and the parsers below then report that name is
  // required.
  auto p = Params(args.subspan(4));
  if (!p) return base::Unexpected(p.error());
  if (c.verb == Command::Verb::kAdd) {
    auto r = ParseAdd(*p);
    if (!r) return base::Unexpected(r.error());
    c.rule = std::move(*r);
  } else {
    auto s = ParseSelector(*p);
    if (!s) return base::Unexpected(s.error());
    c.sel = std::move(*s);
  }
  return c;
}

// An enabled inbound allow rule named Web for TCP port 80 on any profile becomes
// "v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=80|Name=Web|". Any protocol, any
// profile, empty lists, no program and no edge traversal are expressed by leaving the field out,
// and Decode fills in the same defaults.
std::string Encode(const Rule& r) {
  std::string out = "v2.30|Action=";
  out += r.action == Action::kAllow ? "Allow" : "Block";
  out += r.enabled ? "|Active=TRUE" : "|Active=FALSE";
  out += r.dir == Direction::kIn ? "|Dir=In" : "|Dir=Out";
  if (r.protocol >= 0) out += "|Protocol=" + std::to_string(r.protocol);
  if (r.profiles != kProfileAny) {
    std::string names = ProfileNames(r.profiles);
    // Each profile gets a field of its own; the views point into names, which is why it is a named
    // local.
    for (auto name : SplitComma(names)) out += "|Profile=" + std::string(name);
  }
  // One field per range, because Decode refuses a port field with more than one item.
  for (const auto& p : r.localPorts) out += "|LPort=" + JoinPorts({p});
  for (const auto& p : r.remotePorts) out += "|RPort=" + JoinPorts({p});
  for (const auto& p : r.localIPs) out += (p.Addr().Is4() ? "|LA4=" : "|LA6=") + p.String();
  for (const auto& p : r.remoteIPs) out += (p.Addr().Is4() ? "|RA4=" : "|RA6=") + p.String();
  if (!r.program.empty()) out += "|App=" + r.program;
  out += "|Name=" + r.name;
  if (r.edge == Edge::kYes) out += "|EdgeTrav=TRUE";
  if (r.edge == Edge::kDeferApp) out += "|Defer=App";
  if (r.edge == Edge::kDeferUser) out += "|Defer=User";
  return out + "|";
}

// Strict by design of its branches: an unknown key, a bad value or a second copy of a
// single-valued field falls through to the last branch and fails the whole rule. Lists such as
// LPort and RA4 may repeat, each field adding one entry.
base::Result<Rule> Decode(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::Errorf("malformed firewall rule %q", text)); };
  if (!text.starts_with("v2.") || !text.ends_with('|')) return bad();
  text.remove_suffix(1);
  text.remove_prefix(text.find('|') + 1);
  Rule r;
  // Starts at zero so the fields can be gathered bit by bit and a repeated one noticed; zero
  // becomes any profile at the end.
  r.profiles = 0;
  bool action = false, active = false, dir = false, name = false;
  // If the text runs out before a name was seen, the loop goes round once more with an empty
  // field, which has no '=' and is refused. This is how a missing name is caught; the other
  // required fields are checked after the loop.
  while (!text.empty() || !name) {
    size_t end = text.find('|');
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return bad();
    std::string_view k = field.substr(0, eq), v = field.substr(eq + 1);
    if (k == "Action" && !action && (v == "Allow" || v == "Block")) {
      r.action = v == "Allow" ? Action::kAllow : Action::kBlock;
      action = true;
    } else if (k == "Active" && !active && (v == "TRUE" || v == "FALSE")) {
      r.enabled = v == "TRUE";
      active = true;
    } else if (k == "Dir" && !dir && (v == "In" || v == "Out")) {
      r.dir = v == "In" ? Direction::kIn : Direction::kOut;
      dir = true;
    } else if (k == "Protocol" && r.protocol < 0 && Number(v, 255)) {
      r.protocol = *Number(v, 255);
    } else if (k == "Profile") {
      auto bits = ParseProfiles(v);
      // Any is written as no field at all, so a stored Any is malformed, as is a profile seen
      // before.
      if (!bits || *bits == kProfileAny || (r.profiles & *bits)) return bad();
      r.profiles |= *bits;
    } else if (k == "LPort" || k == "RPort") {
      auto ports = ParsePorts(k, v);
      // The size test also refuses "any", which ParsePorts turns into an empty list.
      if (!ports || ports->size() != 1) return bad();
      (k == "LPort" ? r.localPorts : r.remotePorts).push_back(ports->front());
    } else if (k == "LA4" || k == "LA6" || k == "RA4" || k == "RA6") {
      auto p = base::netip::ParsePrefix(v);
      // The third character of the key is the family: LA4 must hold an IPv4 prefix and LA6 an IPv6
      // one. A prefix with host bits set is refused as well.
      if (!p || p->Addr().Is4() != (k[2] == '4') || *p != p->Masked()) return bad();
      (k[0] == 'L' ? r.localIPs : r.remoteIPs).push_back(*p);
    } else if (k == "App" && r.program.empty() && CleanText(v)) {
      r.program = v;
    } else if (k == "Name" && !name && CleanText(v)) {
      r.name = v;
      name = true;
    } else if (k == "EdgeTrav" && v == "TRUE" && r.edge == Edge::kNo) {
      r.edge = Edge::kYes;
    } else if (k == "Defer" && (v == "App" || v == "User") && r.edge == Edge::kNo) {
      r.edge = v == "App" ? Edge::kDeferApp : Edge::kDeferUser;
    } else {
      return bad();
    }
  }
  if (!action || !active || !dir) return bad();
  if ((!r.localPorts.empty() || !r.remotePorts.empty()) && r.protocol != 6 && r.protocol != 17) {
    return bad();
  }
  if (r.edge != Edge::kNo && r.dir != Direction::kIn) return bad();
  if (r.profiles == 0) r.profiles = kProfileAny;
  return r;
}

std::string Show(const Rule& r) {
  auto line = [](std::string_view label, std::string_view value) {
    std::string s(label);
    // Pads the label with blanks to 38 columns so that the values line up: "LocalIP:" has 8
    // characters and gets 30 blanks.
    s.resize(38, ' ');
    return s + std::string(value) + "\n";
  };
  auto ips = [](const std::vector<Prefix>& ps) {
    if (ps.empty()) return std::string("Any");
    std::string v4 = JoinPrefixes(ps, true), v6 = JoinPrefixes(ps, false);
    // IPv4 prefixes are listed before IPv6 ones, whatever their order in the rule.
    return v4.empty() ? v6 : v6.empty() ? v4 : v4 + "," + v6;
  };
  auto ports = [](const std::vector<PortRange>& ps) {
    return ps.empty() ? std::string("Any") : JoinPorts(ps);
  };
  // Indexed by the numeric value of Edge, so the order of these texts must follow the enumerators.
  static constexpr std::array<const char*, 4> kEdge = {"No", "Yes", "Defer to application",
                                                       "Defer to user"};
  std::string out = "\n" + line("Rule Name:", r.name) + std::string(70, '-') + "\n";
  out += line("Enabled:", r.enabled ? "Yes" : "No");
  out += line("Direction:", r.dir == Direction::kIn ? "In" : "Out");
  out += line("Profiles:", ProfileNames(r.profiles));
  out += line("Grouping:", "");
  out += line("LocalIP:", ips(r.localIPs));
  out += line("RemoteIP:", ips(r.remoteIPs));
  out += line("Protocol:", ProtocolName(r.protocol));
  // Ports exist only for TCP and UDP; for other protocols the two lines are left out, not shown as
  // Any.
  if (r.protocol == 6 || r.protocol == 17) {
    out += line("LocalPort:", ports(r.localPorts));
    out += line("RemotePort:", ports(r.remotePorts));
  }
  out += line("Edge traversal:", kEdge[size_t(r.edge)]);
  if (!r.program.empty()) out += line("Program:", r.program);
  out += line("Action:", r.action == Action::kAllow ? "Allow" : "Block");
  return out;
}

base::Result<std::vector<Rule>> LoadRules() {
  auto k = RulesKey(KEY_READ);
  if (!k) {
    if (base::Is(k.error(), ErrFileNotFound)) return std::vector<Rule>{};
    return base::Unexpected(k.error());
  }
  auto named = LoadNamed(*k);
  if (!named) return base::Unexpected(named.error());
  std::vector<Rule> out;
  for (auto& [n, r] : *named) out.push_back(std::move(r));
  return out;
}

// Each rule is stored under a fresh random GUID, so adding a rule with a name already in use makes
// a second rule and does not replace the first.
base::Error AddRule(const Rule& r) {
  auto k = RulesKey(KEY_ALL_ACCESS);
  if (!k) return k.error();
  std::array<uint8_t, 16> b;
  base::CryptoRandom(b);
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, the variant of standard GUIDs: 0xff turns into 0xbf and 0x00 into
  // 0x80.
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  return k->SetStringValue(GUID::FromBytes(b).String(), Encode(r));
}

base::Result<int> DeleteRules(const Selector& sel) {
  auto k = RulesKey(KEY_ALL_ACCESS);
  if (!k) return base::Unexpected(k.error());
  auto named = LoadNamed(*k);
  if (!named) return base::Unexpected(named.error());
  int n = 0;
  for (const auto& [name, r] : *named) {
    if (!sel.Matches(r)) continue;
    // A value that has vanished since it was listed, for example through another process, counts
    // as deleted.
    if (auto err = k->DeleteValue(name); err && !base::Is(err, ErrFileNotFound)) {
      return base::Unexpected(err);
    }
    n++;
  }
  return n;
}

// Appends its output to out, leaving what is already there, and returns the exit code: 0 on
// success, 1 on failure.
int RunNetsh(std::span<const std::string> args, std::string& out) {
  auto fail = [&](std::string_view msg) {
    out += std::string(msg) + "\n\n";
    return 1;
  };
  auto c = ParseArgs(args);
  if (!c) return fail(c.error().String());
  switch (c->verb) {
    case Command::Verb::kAdd:
      if (auto err = AddRule(c->rule)) return fail(StateError(err));
      break;
    case Command::Verb::kDelete: {
      auto n = DeleteRules(c->sel);
      if (!n) return fail(StateError(n.error()));
      if (*n == 0) return fail(kNoMatch);
      out += base::Sprintf("\nDeleted %d rule(s).\n", *n);
      break;
    }
    case Command::Verb::kShow: {
      auto rules = LoadRules();
      if (!rules) return fail(StateError(rules.error()));
      std::string shown;
      for (const auto& r : *rules) {
        if (c->sel.Matches(r)) shown += Show(r);
      }
      if (shown.empty()) return fail(kNoMatch);
      out += shown + "\n";
      break;
    }
  }
  // Show changes nothing, so it does not rebuild the table.
  if (c->verb != Command::Verb::kShow) {
    // The change is already in the registry at this point; a failure here gives exit code 1 but
    // does not undo it.
    if (auto err = Enforce()) return fail(base::Sprintf("Enforcing the firewall rules failed: %v", err));
  }
  out += "Ok.\n\n";
  return 0;
}

// Enforcement is off unless the variable is exactly "1"; "true" or "01" leave it off.
bool Enforced() {
  const char* v = std::getenv("LK_WINAPI_FIREWALL_ENFORCE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// A category that is not known counts as public.
uint8_t ProfileOfCategory(int32_t category) {
  switch (category) {
    case NLM_NETWORK_CATEGORY_PRIVATE: return kProfilePrivate;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED: return kProfileDomain;
    default: return kProfilePublic;
  }
}

namespace {

std::string PortSet(const std::vector<PortRange>& ps) {
  std::string out = "{ ";
  for (size_t i = 0; i < ps.size(); i++) {
    out += (i ? ", " : "") + std::to_string(ps[i].lo);
    if (ps[i].hi != ps[i].lo) out += "-" + std::to_string(ps[i].hi);
  }
  return out + " }";
}

// The nftables matches of one rule, one line per address family it needs (an address list of
// only one family rules out the other); none when it can match nothing.
std::vector<std::string> Matches(const Rule& r) {
  // These rules filter incoming packets, so the local side is the destination (dport, daddr) and
  // the remote side the source (sport, saddr).
  std::string common;
  if (r.protocol >= 0) common += " meta l4proto " + std::to_string(r.protocol);
  if (!r.localPorts.empty()) common += " th dport " + PortSet(r.localPorts);
  if (!r.remotePorts.empty()) common += " th sport " + PortSet(r.remotePorts);
  if (!r.program.empty()) {
    auto id = fwp::GetAppIdFromFileName(r.program);
    // An empty list means no line at all. That differs from a list with one empty string, which a
    // rule without restrictions yields and which matches every packet on the adapter.
    if (!id) return {};  // no such program: none of its sockets exist
    common += base::Sprintf(" socket mark & 0x%08x == 0x%08x", fwp::kAppMarkMask, fwp::AppMark(*id));
  }
  if (r.localIPs.empty() && r.remoteIPs.empty()) return {common};
  std::vector<std::string> out;
  for (bool v4 : {true, false}) {
    std::string local = JoinPrefixes(r.localIPs, v4), remote = JoinPrefixes(r.remoteIPs, v4);
    if ((!r.localIPs.empty() && local.empty()) || (!r.remoteIPs.empty() && remote.empty())) continue;
    const char* fam = v4 ? "ip" : "ip6";
    std::string m;
    if (!local.empty()) m += base::Sprintf(" %s daddr { %s }", fam, local);
    if (!remote.empty()) m += base::Sprintf(" %s saddr { %s }", fam, remote);
    out.push_back(m + common);
  }
  return out;
}

}  // namespace

std::string Script(const std::vector<Rule>& rules, const std::vector<AdapterProfile>& adapters) {
  // Adding the table first lets the delete succeed when none exists yet. nft applies the buffer as
  // one transaction, so the old table stays in force until the new one replaces it. Packets of
  // established connections are accepted before the adapter rules, so a new block rule does not
  // cut them.
  std::string s = base::Sprintf(
      "add table inet %s\ndelete table inet %s\ntable inet %s {\n"
      "  chain input {\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    ct state established,related accept\n"
      "    iif lo accept\n"
      // Neighbour discovery, without which no IPv6 peer on the link is reachable.
      "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
      "nd-redirect } accept\n",
      kTable, kTable, kTable);
  for (const auto& a : adapters) {
    // The match is by interface index, so adapters missing from the list fall through to the
    // chain's accept policy.
    std::string iif = "    meta iif " + std::to_string(a.ifindex);
    // Block rules win over allow rules, as the system's firewall orders them.
    for (Action act : {Action::kBlock, Action::kAllow}) {
      for (const auto& r : rules) {
        if (!r.enabled || r.dir != Direction::kIn || r.action != act || !(r.profiles & a.profile)) {
          continue;
        }
        for (const auto& m : Matches(r)) {
          // For interface 3 and an allow rule on TCP port 80 this gives "meta iif 3 meta l4proto 6
          // th dport { 80 } accept".
          s += iif + m + (act == Action::kAllow ? " accept\n" : " drop\n");
        }
      }
    }
    // Whatever no allow rule let in is dropped, so a listed adapter without rules refuses new
    // inbound traffic. It must stay the adapter's last line, or the lines after it would never be
    // reached.
    s += iif + " drop\n";
  }
  return s + "  }\n}\n";
}

base::Error Enforce() {
  // With enforcement off this is a success, and RunNetsh still reports Ok for the stored change.
  if (!Enforced()) return nullptr;
  // One rebuild at a time on the machine, each reading the state after the change that asked
  // for it, so the last table made is never older than the last change.
  auto run = internal::OpenMachineDir(RunDir(), 0755, true);
  if (!run) return base::Errorf("firewall lock: %w", run.error());
  // The lock lasts until this descriptor is closed on return, so it covers both the reading of the
  // rules and the nft run.
  UniqueFd lock(openat(run->get(), ".firewall.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid() || flock(lock.get(), LOCK_EX) != 0) {
    return base::Errorf("firewall lock: %w", MakeLinuxErrno(errno));
  }
  auto rules = LoadRules();
  if (!rules) return base::Errorf("firewall rules: %w", rules.error());
  std::vector<AdapterProfile> adapters;
  for (const auto& a : AdapterCategories()) {
    // The category is turned into a single profile bit, which Script tests against each rule's
    // profile mask.
    adapters.push_back({.ifindex = a.ifindex, .profile = ProfileOfCategory(a.category)});
  }
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return base::Errorf("nftables: no context: %w", MakeErrno(ERROR_NOT_SUPPORTED));
  // Buffering keeps nft from printing to the process's own output and makes its error text
  // available for the message below.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), Script(*rules, adapters).c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // Any nft failure carries the access denied code, so callers that test for it with base::Is
    // see a match whatever the cause; the text from nft tells the cases apart.
    return base::Errorf("nftables: %s: %w", why, MakeErrno(ERROR_ACCESS_DENIED));
  }
  return nullptr;
}

}  // namespace winapi::firewall
