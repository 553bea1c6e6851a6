// The DNS configuration records that travel from the backend through the engine to the DNS
// manager, and the interface through which the manager applies settings to the OS.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "types/dnstype/dnstype.h"
#include "types/views/record.h"
#include "util/set/set.h"

namespace control::controlknobs {
struct Knobs;
}

namespace net::dns {

// Names and their addresses, in name order, held in three arrays: a configuration of many names
// holds no block per name. Made with a HostMap::Builder; read-only afterwards.
class HostMap {
 public:
  using Addr = base::netip::Addr;
  // An entry: the name and its addresses, both views into the map.
  using value_type = std::pair<std::string_view, std::span<const Addr>>;
  class Builder;

  class const_iterator {
   public:
    using value_type = HostMap::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    value_type operator*() const { return m_->entry(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class HostMap;
    const_iterator(const HostMap* m, size_t i) : m_(m), i_(i) {}
    const HostMap* m_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, slots_.size()}; }
  // The entry of name; end() when absent.
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The addresses of name, which must be present.
  std::span<const Addr> at(std::string_view name) const;

  friend bool operator==(const HostMap& a, const HostMap& b);

  // JSON: an object from name to its list of addresses (always a list, [] when empty).
  void MarshalJSON(base::json::Writer& w) const;
  base::Error UnmarshalJSON(std::string_view raw);

 private:
  // Where an entry's name lies in names_ and its addresses in addrs_.
  struct Slot {
    uint32_t nameAt, nameLen, addrAt, addrLen;
  };
  value_type entry(size_t i) const {
    const Slot& s = slots_[i];
    return {std::string_view(names_).substr(s.nameAt, s.nameLen),
            std::span<const Addr>(addrs_).subspan(s.addrAt, s.addrLen)};
  }

  std::string names_;
  std::vector<Addr> addrs_;
  std::vector<Slot> slots_;  // by name
};

// Collects a HostMap's names in any order: Set replaces a name's addresses, Add appends one.
class HostMap::Builder {
 public:
  // name's addresses become addrs; what an earlier Set or Add gave it is dropped.
  void Set(std::string_view name, std::span<const Addr> addrs);
  // Appends a to name's addresses.
  void Add(std::string_view name, const Addr& a);
  // Room for about n names of two addresses each, so that a large map is collected without
  // growing the builder's storage step by step.
  void Reserve(size_t n);
  // The map of what was given, each name once; the builder is empty again (its storage kept).
  // A builder used again tries the order its last names sorted to first.
  HostMap Build();

 private:
  struct Op {
    uint32_t nameAt, nameLen, addrAt, addrLen;
    bool replace;
  };
  void push(std::string_view name, std::span<const Addr> addrs, bool replace);

  std::string names_;
  std::vector<Addr> addrs_;
  std::vector<Op> ops_;
  // An op in name order: its name's first 16 bytes as two big-endian words, so that most
  // comparisons read no name.
  struct Sorted {
    uint64_t head, next;
    uint32_t op;
  };
  std::vector<Sorted> order_;
  std::vector<uint32_t> last_;  // the ops of the last build, by name
};

class ConfigView;

// The mesh-level DNS configuration. Names are fully qualified (end in ".").
struct Config {
  bool AcceptDNS = false;
  // Upstreams for names no route covers.
  std::vector<types::dnstype::Resolver> DefaultResolvers;
  // Split-DNS routes: suffix → resolvers; an empty list marks a local domain.
  std::map<std::string, std::vector<types::dnstype::Resolver>> Routes;
  std::vector<std::string> SearchDomains;
  HostMap Hosts;
  // Host names whose subdomains answer with the host's own addresses.
  util::set::Set<std::string> SubdomainHosts;
  bool OnlyIPv6 = false;
  bool RurerUZOHostsUnrouted = false;

  LK_RECORD(Config, LK_FIELD(AcceptDNS), LK_FIELD(DefaultResolvers), LK_FIELD(Routes),
            LK_FIELD(SearchDomains), LK_FIELD(Hosts), LK_FIELD(SubdomainHosts), LK_FIELD(OnlyIPv6),
            LK_FIELD(RurerUZOHostsUnrouted));

  // A deep copy.
  std::shared_ptr<Config> Clone() const { return std::make_shared<Config>(*this); }
  // A read-only view of a copy of this record.
  ConfigView View() const;
  // Appends the log form "{DefaultResolvers:[..] Routes:{..} SearchDomains:[..] Hosts:N}".
  void WriteToBufioWriter(std::string& w) const;

  // The addresses at which the OS reaches the quad-100 resolver; knobs may be null.
  std::vector<base::netip::Addr> serviceIPs(const control::controlknobs::Knobs* knobs) const;
  // Whether every upstream is a default resolver at a plain address on port 53 that also
  // answers plain DNS, and there are no routes.
  bool hasDefaultIPResolversOnly() const;
  // Whether some host name is covered by no route (or the backend said so).
  bool hasHostsWithoutSplitDNSRoutes() const;
  // The route suffixes in byte order, local domains included.
  std::vector<std::string> matchDomains() const;
};

// A deep copy of c; absent stays absent.
std::shared_ptr<Config> Clone(const Config* c);

// A read-only view of a Config: the record is shared and never changed afterwards.
class ConfigView : public types::views::RecordView<Config> {
 public:
  ConfigView() = default;
  ConfigView(std::nullptr_t) {}
  // A view of c (null: the empty view).
  template <class P>
  requires std::convertible_to<P, std::shared_ptr<const Config>> ConfigView(P c)
      : RecordView(std::shared_ptr<const Config>(std::move(c))) {}

  explicit operator bool() const { return Valid(); }

  LK_VIEW_FIELD(AcceptDNS)
  LK_VIEW_FIELD(DefaultResolvers)
  LK_VIEW_FIELD(Routes)
  LK_VIEW_FIELD(SearchDomains)
  LK_VIEW_FIELD(Hosts)
  LK_VIEW_FIELD(SubdomainHosts)
  LK_VIEW_FIELD(OnlyIPv6)
  LK_VIEW_FIELD(RurerUZOHostsUnrouted)
};

// Deep equality of two views; two absent ones are equal, one absent equals nothing.
bool Equal(const ConfigView& a, const ConfigView& b);

// One hosts-file line.
struct HostEntry {
  base::netip::Addr Addr;
  std::vector<std::string> Hosts;
  friend bool operator==(const HostEntry&, const HostEntry&) = default;
  LK_RECORD(HostEntry, LK_FIELD(Addr), LK_FIELD(Hosts));
};

// What the manager applies to the OS.
struct OSConfig {
  // Hosts-file entries, by first name.
  std::vector<HostEntry> Hosts;
  std::vector<base::netip::Addr> Nameservers;
  std::vector<std::string> SearchDomains;
  // When present, the name servers serve only names under these suffixes.
  std::vector<std::string> MatchDomains;
  // Upstreams of a base configuration read from the OS; never set in what is applied.
  std::vector<types::dnstype::Resolver> Resolvers;

  // Whether all five lists are empty.
  bool IsZero() const {
    return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty() &&
           Resolvers.empty();
  }
  // Equal hosts, name servers, search and match domains, in order; Resolvers is not compared.
  bool Equal(const OSConfig& o) const;
  // Appends the log form: "{Hosts:[..] Nameservers:[..] SearchDomains:[..] MatchDomains:[..]}",
  // each part only when present, match domains under .arpa. counted rather than listed.
  void WriteToBufioWriter(std::string& w) const;
  // The form of a formatted print: every list, each element in its verbose form.
  void Format(base::FmtState& f, char32_t verb) const;

  LK_RECORD(OSConfig, LK_FIELD(Hosts), LK_FIELD(Nameservers), LK_FIELD(SearchDomains),
            LK_FIELD(MatchDomains), LK_FIELD(Resolvers, ",omitempty"));
};

// The log form of an absent or present OSConfig ("<nil>" for the absent one).
void WriteToBufioWriter(std::string& w, const OSConfig* c);

inline const base::Error& ErrBaseConfigNotSupported =
    base::Sentinel("getting OS base config is not supported");

// Applies DNS settings to the operating system.
class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  // Applies cfg, replacing what was applied before; an empty cfg removes everything.
  virtual base::Error SetDNS(const OSConfig& cfg) = 0;
  // Whether the OS can send only MatchDomains to the name servers.
  virtual bool SupportsSplitDNS() = 0;
  // The OS's own settings, without ours.
  virtual base::Result<OSConfig> GetBaseConfig() = 0;
  // Removes what was applied and releases the configurator.
  virtual base::Error Close() = 0;
};

// A configurator that accepts every setting and changes nothing.
std::shared_ptr<OSConfigurator> NewNoopManager();

// A minimal INI reader: section name → key → value. Lines split at "\n"; "[name]" at a line's
// start opens (and empties) a section; "key = value" stores the trimmed value up to the first
// "#". Other lines, and key lines before any section, are ignored.
std::map<std::string, std::map<std::string, std::string>> parseIni(std::string_view text);

// Output that a Windows tool wrote in UTF-16 (either byte order, found from the first zero byte
// among the first 20) as UTF-8; anything else unchanged.
std::string maybeUnUTF16(std::string_view b);

}  // namespace net::dns
