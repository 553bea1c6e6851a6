/*
 * Turns DNS configuration records into log text and JSON, answers questions about a Config's
 * routes and hosts, and packs host names into a sorted, read-only map. The map's builder gathers
 * names and addresses in flat arrays with one op per call; Build sorts the ops, replays them name
 * by name and leaves the builder ready for reuse. Lookup and comparison of maps rely on the order
 * and uniqueness that Build establishes. The rest is a configurator that does nothing and two text
 * helpers, one for INI text and one for UTF-16 output.
 */
#include "net/dns/config.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/dns/text_internal.h"
#include "net/lkaddr/lkaddr.h"

namespace net::dns {

bool Equal(const ConfigView& a, const ConfigView& b) { return a.Equal(b); }

std::shared_ptr<Config> Clone(const Config* c) { return c ? c->Clone() : nullptr; }

// The view holds a fresh copy, so later changes to this record do not show through it.
ConfigView Config::View() const { return ConfigView(std::shared_ptr<const Config>(Clone())); }

namespace {

// A resolver's log form: its address, then its bootstrap addresses in parentheses.
void writeDNSResolver(std::string& w, const types::dnstype::Resolver& r) {
  w += r.Addr;
  if (r.BootstrapResolution.empty()) return;
  w += '(';
  for (size_t i = 0; i < r.BootstrapResolution.size(); i++) {
    if (i) w += ' ';
    w += r.BootstrapResolution[i].String();
  }
  w += ')';
}

void writeDNSResolvers(std::string& w, const std::vector<types::dnstype::Resolver>& rs) {
  w += '[';
  for (size_t i = 0; i < rs.size(); i++) {
    if (i) w += ' ';
    writeDNSResolver(w, rs[i]);
  }
  w += ']';
}

// The leading dot is part of the test: "64.100.in-addr.arpa." matches, the bare name "arpa." does
// not.
bool isArpa(std::string_view name) { return name.ends_with(".arpa."); }

// Writes open, the items whose name (nameOf) does not end in ".arpa." through put, separated by
// single blanks, and close; then "+%darpa" with the number left out, when there are any.
template <class Items, class NameOf, class Put>
void writeSkippingArpa(std::string& w, std::string_view open, std::string_view close,
                       const Items& items, NameOf nameOf, Put put) {
  int arpa = 0;
  // The blank hangs on the first item written, not the first item seen, so skipped names at the
  // front leave no stray blank.
  bool first = true;
  w += open;
  for (const auto& item : items) {
    if (isArpa(nameOf(item))) {
      arpa++;
      continue;
    }
    if (!first) w += ' ';
    first = false;
    put(item);
  }
  w += close;
  // With corp.example., local.mesh. and two reverse suffixes, the routes end as
  // "{corp.example.:[..] local.mesh.:[]}+2arpa".
  if (arpa > 0) w += base::Sprintf("+%darpa", arpa);
}

// The routes' log form: "{suffix:[..] ..}" in ascending byte order (std::map's), the reverse
// lookup suffixes only counted.
void writeRoutes(std::string& w,
                 const std::map<std::string, std::vector<types::dnstype::Resolver>>& routes) {
  writeSkippingArpa(
      w, "{", "}", routes, [](const auto& r) -> std::string_view { return r.first; },
      [&](const auto& r) {
        w += r.first;
        w += ':';
        writeDNSResolvers(w, r.second);
      });
}

// Whether the route suffix covers name: equal, or name ends in "." + suffix; "." covers all.
bool routeCovers(std::string_view suffix, std::string_view name) {
  if (suffix == ".") return true;
  if (name == suffix) return true;
  // The strict size test keeps the index below from wrapping under zero. For suffix "b.c.", the
  // name "a.b.c." has a dot at index 1 and is covered; "xb.c." has an x at index 0 and is not.
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

void Config::WriteToBufioWriter(std::string& w) const {
  w += "{DefaultResolvers:";
  writeDNSResolvers(w, DefaultResolvers);
  w += " Routes:";
  writeRoutes(w, Routes);
  w += base::Sprintf(" SearchDomains:%v", SearchDomains);
  w += base::Sprintf(" Hosts:%v", Hosts.size());
  w += '}';
}

std::vector<base::netip::Addr> Config::serviceIPs(
    const control::controlknobs::Knobs* knobs) const {
  // Tested first, so an IPv6-only configuration gets the IPv6 address alone whatever the
  // environment or the knobs say.
  if (OnlyIPv6) return {net::lkaddr::LarkspireServiceIPv6()};
  // Registered once, on the first call that gets here; its value is asked for again on each later
  // call.
  static const envknob::Knob<bool> dualStack =
      envknob::RegisterBool("LK_DEBUG_MAGIC_DNS_DUAL_STACK");
  // IPv4 alone needs all three: dual stack not forced, knobs present, and the IPv4-only knob on.
  // The null test must stay ahead of the load.
  if (dualStack() || knobs == nullptr || !knobs->ForceRegisterRurerUZOIPv4Only.load()) {
    return {net::lkaddr::LarkspireServiceIP(), net::lkaddr::LarkspireServiceIPv6()};
  }
  return {net::lkaddr::LarkspireServiceIP()};
}

bool Config::hasDefaultIPResolversOnly() const {
  // Without the empty test, a configuration with no resolvers would pass the loop untouched and
  // count as true.
  if (DefaultResolvers.empty() || !Routes.empty()) return false;
  for (const auto& r : DefaultResolvers) {
    auto ap = r.IPPort();
    // A resolver that yields no address and port, such as a DoH URL, fails here; a bare address
    // passes as port 53.
    if (!ap || ap->Port() != 53) return false;
    // The predicate is a replaceable hook; while it is unset, no address is ruled out on this
    // ground.
    if (ipIsDoHOnlyServer && ipIsDoHOnlyServer(ap->Addr())) return false;
  }
  return true;
}

bool Config::hasHostsWithoutSplitDNSRoutes() const {
  // The flag decides alone, even when there are no hosts.
  if (RurerUZOHostsUnrouted) return true;
  for (const auto& [name, _] : Hosts) {
    // Each host is tried against the routes until one covers it, and the first uncovered host
    // settles the answer. With no hosts the result is false.
    bool covered = false;
    for (const auto& [suffix, _] : Routes) {
      if (routeCovers(suffix, name)) {
        covered = true;
        break;
      }
    }
    if (!covered) return true;
  }
  return false;
}

std::vector<std::string> Config::matchDomains() const {
  std::vector<std::string> out;
  out.reserve(Routes.size());
  for (const auto& [suffix, _] : Routes) out.push_back(suffix);  // std::map: already sorted
  return out;
}

bool OSConfig::Equal(const OSConfig& o) const {
  return Hosts == o.Hosts && Nameservers == o.Nameservers && SearchDomains == o.SearchDomains &&
         MatchDomains == o.MatchDomains;
}

void OSConfig::WriteToBufioWriter(std::string& w) const { dns::WriteToBufioWriter(w, this); }

void WriteToBufioWriter(std::string& w, const OSConfig* c) {
  if (!c) {
    w += "<nil>";
    return;
  }
  w += '{';
  // Each of these three parts brings its own trailing blank, which separates it from the part that
  // follows.
  if (!c->Hosts.empty()) w += base::Sprintf("Hosts:%v ", c->Hosts);
  if (!c->Nameservers.empty()) w += base::Sprintf("Nameservers:%v ", c->Nameservers);
  if (!c->SearchDomains.empty()) w += base::Sprintf("SearchDomains:%v ", c->SearchDomains);
  if (!c->MatchDomains.empty()) {
    writeSkippingArpa(
        w, "MatchDomains:[", "]", c->MatchDomains,
        [](const std::string& d) -> std::string_view { return d; },
        [&](const std::string& d) { w += d; });
  }
  w += '}';
}

void OSConfig::Format(base::FmtState& f, char32_t) const {
  // Each opening text also closes the list before it, so the order of the calls below is part of
  // the format; the final write closes the last list and the brace.
  auto list = [&](std::string_view open, const auto& v) {
    f.Write(open);
    for (size_t i = 0; i < v.size(); i++) {
      if (i) f.Write(" ");
      f.Write(base::Sprintf("%+v", v[i]));
    }
  };
  list("{Nameservers:[", Nameservers);
  list("] SearchDomains:[", SearchDomains);
  list("] MatchDomains:[", MatchDomains);
  list("] Hosts:[", Hosts);
  f.Write("]}");
}

void HostMap::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  for (const auto& [name, addrs] : *this) {
    w.Key(name);
    w.BeginArray();
    for (const auto& a : addrs) w.String(a.String());
    w.EndArray();
  }
  w.EndObject();
}

base::Error HostMap::UnmarshalJSON(std::string_view raw) {
  std::map<std::string, std::vector<Addr>> m;
  // Decoding goes into a local map first, so on an error this map keeps its old contents.
  if (base::Error err = base::json::Unmarshal(raw, m)) return err;
  Builder b;
  // The std::map hands over its names once each and in byte order, the order Build wants, so its
  // check passes and no sort is needed.
  for (const auto& [name, addrs] : m) b.Set(name, addrs);
  *this = b.Build();
  return nullptr;
}

// A binary search over the slots, which Build leaves in ascending byte order. lower_bound yields
// the first name not less than the one sought, so a second comparison must tell a hit from the
// next larger name.
HostMap::const_iterator HostMap::find(std::string_view name) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), name, [&](const Slot& s, auto n) {
    return std::string_view(names_).substr(s.nameAt, s.nameLen) < n;
  });
  size_t i = size_t(it - slots_.begin());
  if (i == slots_.size() || entry(i).first != name) return end();
  return {this, i};
}

// The span points into this map's own storage and must not outlive it. An absent name throws
// std::out_of_range.
std::span<const base::netip::Addr> HostMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("HostMap::at: no such name");
  return (*it).second;
}

// Both maps hold their names sorted and once each, so comparing entry by entry in step is enough.
// Addresses must agree in number and order.
bool operator==(const HostMap& a, const HostMap& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto [an, aa] = a.entry(i);
    auto [bn, ba] = b.entry(i);
    if (an != bn || !std::equal(aa.begin(), aa.end(), ba.begin(), ba.end())) return false;
  }
  return true;
}

void HostMap::Builder::push(std::string_view name, std::span<const Addr> addrs, bool replace) {
  // Offsets and lengths are kept in 32 bits. The check comes before anything is stored, so a throw
  // leaves the builder as it was.
  if (names_.size() + name.size() > UINT32_MAX || addrs_.size() + addrs.size() > UINT32_MAX) {
    throw std::length_error("HostMap::Builder: too many names");
  }
  // The op must be recorded before the appends below: the current sizes are the offsets where this
  // name and its addresses will begin.
  ops_.push_back(Op{uint32_t(names_.size()), uint32_t(name.size()), uint32_t(addrs_.size()),
                    uint32_t(addrs.size()), replace});
  names_.append(name);
  addrs_.insert(addrs_.end(), addrs.begin(), addrs.end());
}

// An empty addrs is valid: the name is then kept with no addresses unless a later Add gives it
// some.
void HostMap::Builder::Set(std::string_view name, std::span<const Addr> addrs) {
  push(name, addrs, true);
}

void HostMap::Builder::Add(std::string_view name, const Addr& a) {
  push(name, std::span<const Addr>(&a, 1), false);
}

namespace {

// The bytes of s from at on, up to 8, as a big-endian word padded with zeros: words compare as
// the bytes do.
uint64_t wordAt(std::string_view s, size_t at) {
  // "b.c." gives 0x622e632e00000000. An at beyond the end gives 0, and the buffer's zeros fill
  // whatever the name does not reach.
  unsigned char b[8] = {};
  if (at < s.size()) std::memcpy(b, s.data() + at, std::min<size_t>(8, s.size() - at));
  uint64_t w;
  std::memcpy(&w, b, 8);
  // The first byte has to be the most significant for integer order to match byte order, hence the
  // swap on little-endian machines.
  return std::endian::native == std::endian::little ? std::byteswap(w) : w;
}

}  // namespace

void HostMap::Builder::Reserve(size_t n) {
  // Sized for 32 bytes of name and two addresses per op; names beyond that still fit, at the cost
  // of regrowth.
  ops_.reserve(n);
  order_.reserve(n);
  addrs_.reserve(2 * n);
  names_.reserve(32 * n);
}

// Sorts small keys rather than the names themselves, then copies each name once into the new map
// with the addresses that survive its Sets. The views taken by nameOf point into names_, which
// therefore stays untouched until the clearing at the end.
HostMap HostMap::Builder::Build() {
  auto nameOf = [&](uint32_t i) {
    return std::string_view(names_).substr(ops_[i].nameAt, ops_[i].nameLen);
  };
  auto sameName = [&](const Sorted& x, const Sorted& y) {
    // Equal words do not prove equal names: "a" and "a" followed by a zero byte pad to the same
    // words, so the full names are compared as well.
    return x.head == y.head && x.next == y.next && nameOf(x.op) == nameOf(y.op);
  };
  // By name, and in the order given within one name.
  auto before = [&](const Sorted& x, const Sorted& y) {
    if (x.head != y.head) return x.head < y.head;
    if (x.next != y.next) return x.next < y.next;
    std::string_view xn = nameOf(x.op), yn = nameOf(y.op);
    // Equal words pad a shorter name with zeros, so only names of 16 bytes or more share them.
    if (xn.size() >= 16 && yn.size() >= 16) xn.remove_prefix(16), yn.remove_prefix(16);
    const int c = xn.compare(yn);
    // The op index breaks ties because std::sort does not keep equal elements in order, and
    // replaying a name's Sets and Adds depends on the order of the calls.
    return c < 0 || (c == 0 && x.op < y.op);
  };
  // The names are laid out in the order the last build sorted its names to, when it had as
  // many (a steady network gives the same names in the same order), else in the order given;
  // either way, already in order they need no sort.
  const uint32_t n = uint32_t(ops_.size());
  // last_ holds each index from 0 to its size less one exactly once, so with equal sizes every
  // index taken from it is a valid op. It is only a guess at the order; the check in the loop
  // decides.
  const bool hinted = last_.size() == n;
  order_.resize(n);
  bool inOrder = true;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t op = hinted ? last_[i] : i;
    const std::string_view name = nameOf(op);
    order_[i] = Sorted{wordAt(name, 0), wordAt(name, 8), op};
    // Comparing neighbours is enough to prove the whole sequence sorted. After the first pair out
    // of order the comparisons stop, but the keys are still filled in for the sort.
    inOrder = inOrder && (i == 0 || before(order_[i - 1], order_[i]));
  }
  if (!inOrder) std::sort(order_.begin(), order_.end(), before);
  last_.resize(n);
  for (uint32_t i = 0; i < n; i++) last_[i] = order_[i].op;
  // Each name's run counts from its last Set on; the builder's totals bound the map's.
  HostMap out;
  out.names_.reserve(names_.size());
  out.addrs_.reserve(addrs_.size());
  out.slots_.reserve(order_.size());
  // One round per distinct name: from to to spans its ops, and start moves to its latest Set. For
  // Add x, Set y, Add z, start lands on the Set and the name gets y and z.
  for (size_t from = 0, to; from < order_.size(); from = to) {
    size_t start = from;
    for (to = from + 1; to < order_.size() && sameName(order_[to], order_[from]); to++) {
      if (ops_[order_[to].op].replace) start = to;
    }
    const std::string_view name = nameOf(order_[from].op);
    // The reference stays valid through the round, as no further slot is added before the next
    // one.
    Slot& s = out.slots_.emplace_back();
    s.nameAt = uint32_t(out.names_.size());
    s.nameLen = uint32_t(name.size());
    s.addrAt = uint32_t(out.addrs_.size());
    out.names_.append(name);
    for (size_t k = start; k < to; k++) {
      const Op& op = ops_[order_[k].op];
      out.addrs_.insert(out.addrs_.end(), addrs_.begin() + op.addrAt,
                        addrs_.begin() + op.addrAt + op.addrLen);
    }
    // Known only now, since a run may join the addresses of several ops.
    s.addrLen = uint32_t(out.addrs_.size() - s.addrAt);
  }
  // Clearing keeps the capacity for the next round. last_ is left alone on purpose: it is the hint
  // for the next build.
  names_.clear();
  addrs_.clear();
  ops_.clear();
  order_.clear();
  return out;
}

namespace {

// Reports success for settings it ignores, but an error for the base configuration, so a caller
// cannot mistake an empty one for the real one.
class noopManager final : public OSConfigurator {
 public:
  base::Error SetDNS(const OSConfig&) override { return nullptr; }
  bool SupportsSplitDNS() override { return false; }
  base::Result<OSConfig> GetBaseConfig() override {
    return std::unexpected(ErrBaseConfigNotSupported);
  }
  base::Error Close() override { return nullptr; }
};

}  // namespace

std::shared_ptr<OSConfigurator> NewNoopManager() { return std::make_shared<noopManager>(); }

namespace {

// White space as the INI patterns know it: \t \n \f \r and blank.
bool isIniSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::map<std::string, std::map<std::string, std::string>> parseIni(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::map<std::string, std::string>* section = nullptr;
  // from moves one past each newline; a last line without one sets it to size + 1, which ends the
  // loop.
  for (size_t from = 0; from <= text.size();) {
    size_t to = std::min(text.find('\n', from), text.size());
    std::string_view line = text.substr(from, to - from);
    from = to + 1;
    // "[name]" at the start of the line, name at least one byte without "]".
    if (line.size() >= 3 && line[0] == '[') {
      size_t close = line.find(']', 1);
      // "[]" fails the close > 1 test and falls through to the key parser, which drops it because
      // "[" is no word character.
      if (close != std::string_view::npos && close > 1) {
        // The pointer stays good while other sections are added, since std::map does not move its
        // elements.
        section = &ini[std::string(line.substr(1, close - 1))];
        section->clear();
        continue;
      }
    }
    // "key = value": optional space, a word, optional space, "=", the value up to "#".
    size_t i = 0;
    while (i < line.size() && isIniSpace(line[i])) i++;
    size_t keyAt = i;
    while (i < line.size() && isWordChar(line[i])) i++;
    if (i == keyAt) continue;
    std::string_view key = line.substr(keyAt, i - keyAt);
    while (i < line.size() && isIniSpace(line[i])) i++;
    // Anything but "=" after the key and its space drops the line, so "k-v = 1" stores nothing
    // under k.
    if (i == line.size() || line[i] != '=') continue;
    std::string_view value = line.substr(i + 1);
    // Without a "#" the find yields npos and the whole rest is kept. Later "=" signs belong to the
    // value.
    value = value.substr(0, value.find('#'));
    // A key line outside any section belongs nowhere.
    if (section) (*section)[std::string(key)] = std::string(trimSpace(value));
  }
  return ini;
}

std::string maybeUnUTF16(std::string_view b) {
  // UTF-16 comes in two-byte units, so an odd length rules it out; it also lets unit read i + 1
  // without a bounds test.
  if (b.size() % 2 != 0) return std::string(b);
  const size_t firstZero = b.substr(0, 20).find('\0');
  if (firstZero == std::string_view::npos) return std::string(b);
  // For ASCII text the high byte is the zero one: "h" is 68 00 in little-endian, zero at odd index
  // 1, and 00 68 in big-endian, zero at even index 0.
  const bool little = firstZero % 2 == 1;
  auto unit = [&](size_t i) -> char32_t {
    const auto lo = uint8_t(b[i]), hi = uint8_t(b[i + 1]);
    return little ? char32_t(lo | hi << 8) : char32_t(hi | lo << 8);
  };
  std::string out;
  out.reserve(b.size() / 2);
  for (size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate needs a low one after it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, and the extra step of 2 skips the second unit.
    if (u >= 0xD800 && u < 0xDC00 && i + 2 < b.size()) {
      const char32_t next = unit(i + 2);
      if (next >= 0xDC00 && next < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner has no code point of its own and becomes U+FFFD.
    base::AppendRune(out, u >= 0xD800 && u < 0xE000 ? char32_t(0xFFFD) : u);
  }
  return out;
}

}  // namespace net::dns
