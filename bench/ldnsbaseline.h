// The ldns baseline of the DNS reply benchmarks: parse a query and pack a prepared reply with
// the query's ID, per operation.
#pragma once

#include <cstdint>
#include <string>

#include "bench.h"

// After the C++ headers: ldns defines macros that clash with libstdc++ internals.
#include <ldns/ldns.h>

namespace bench {

// Nanoseconds per ldns parse of query plus pack of reply, the wire message given as a reply.
// Returns a negative number when ldns cannot parse the reply.
inline double LdnsParsePackNsPerOp(const std::string& query, const std::string& replyWire) {
  ldns_pkt* reply = nullptr;
  if (ldns_wire2pkt(&reply, reinterpret_cast<const uint8_t*>(replyWire.data()), replyWire.size()) !=
      LDNS_STATUS_OK) {
    return -1;
  }
  double ns = NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      ldns_pkt* q = nullptr;
      ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size());
      ldns_pkt_set_id(reply, ldns_pkt_id(q));
      uint8_t* wire = nullptr;
      size_t len = 0;
      ldns_pkt2wire(&wire, reply, &len);
      DoNotOptimize(len);
      LDNS_FREE(wire);
      ldns_pkt_free(q);
    }
  });
  ldns_pkt_free(reply);
  return ns;
}

}  // namespace bench
