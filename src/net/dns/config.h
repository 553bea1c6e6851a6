// The DNS configuration records that travel from the backend through the engine to the DNS
// manager, and the interface through which the manager applies settings to the OS.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "types/dnstype/dnstype.h"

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

// The mesh-level DNS configuration. Names are fully qualified (end in ".").
struct Config {
  bool AcceptDNS = false;
  // Upstreams for names no route covers.
  std::vector<types::dnstype::Resolver> DefaultResolvers;
  // Split-DNS routes: suffix → resolvers; an empty list marks a local domain.
  std::map<std::string, std::vector<types::dnstype::Resolver>> Routes;
  std::vector<std::string> SearchDomains;
  HostMap Hosts;
  std::set<std::string> SubdomainHosts;
  bool OnlyIPv6 = false;
  bool RurerUZOHostsUnrouted = false;

  LK_RECORD(Config, LK_FIELD(AcceptDNS), LK_FIELD(DefaultResolvers), LK_FIELD(Routes),
            LK_FIELD(SearchDomains), LK_FIELD(Hosts), LK_FIELD(SubdomainHosts), LK_FIELD(OnlyIPv6),
            LK_FIELD(RurerUZOHostsUnrouted));
};

// A read-only view of a Config: the caller's record, shared, never changed afterwards.
using ConfigView = std::shared_ptr<const Config>;

// Deep equality of two views; two absent ones are equal, one absent equals nothing.
bool Equal(const ConfigView& a, const ConfigView& b);

// One hosts-file line.
struct HostEntry {
  base::netip::Addr Addr;
  std::vector<std::string> Hosts;
  LK_RECORD(HostEntry, LK_FIELD(Addr), LK_FIELD(Hosts));
};

// What the manager applies to the OS.
struct OSConfig {
  std::vector<HostEntry> Hosts;
  std::vector<base::netip::Addr> Nameservers;
  std::vector<std::string> SearchDomains;
  // When present, the name servers serve only names under these suffixes.
  std::vector<std::string> MatchDomains;

  bool IsZero() const {
    return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty();
  }
  LK_RECORD(OSConfig, LK_FIELD(Hosts), LK_FIELD(Nameservers), LK_FIELD(SearchDomains),
            LK_FIELD(MatchDomains));
};

inline const base::Error ErrBaseConfigNotSupported =
    base::NewError("getting OS base config is not supported");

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

}  // namespace net::dns
