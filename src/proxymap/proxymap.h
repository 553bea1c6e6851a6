// The table that tells, for a local connection the daemon opened on a peer's behalf, which
// mesh address the peer has, so a local service can ask who is calling.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"

namespace proxymap {

class Mapper {
 public:
  // Records that (proto, ipport) was opened for the peer meshIP; fails when the key exists,
  // leaving the stored address.
  base::Error RegisterIPPortIdentity(const std::string& proto, base::netip::AddrPort ipport,
                                     base::netip::Addr meshIP);
  // Removes the entry, if any.
  void UnregisterIPPortIdentity(const std::string& proto, base::netip::AddrPort ipport);
  // The peer of (proto, ipport). Retries for a connection registered a moment later: five
  // lookups after sleeps of 0, 10, 20, 50 and 100 ms.
  std::optional<base::netip::Addr> WhoIsIPPort(const std::string& proto,
                                               base::netip::AddrPort ipport);
  // "no mappings", or one "proto/ipport=>meshIP" line per entry.
  std::string String();

 private:
  struct mappingKey {
    std::string proto;
    base::netip::AddrPort ap;
    bool operator<(const mappingKey& o) const {
      if (proto != o.proto) return proto < o.proto;
      return ap.Compare(o.ap) < 0;
    }
  };
  base::Mutex mu_;  // guards m_
  std::map<mappingKey, base::netip::Addr> m_;
};

}  // namespace proxymap
