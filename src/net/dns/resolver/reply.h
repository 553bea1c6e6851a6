// The quad-100 query parser and reply writer: reads the header and first question of a query,
// and turns a filled reply record into a reply message with fixed header flags, sections, TTLs
// and SOA record. Shared by the resolver, the forwarder's local answers and the exit-node service.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "util/dnsname/dnsname.h"

namespace net::dns::resolver {

// A query whose response flag is set: "not a DNS query".
extern const base::Error& errNotQuery;

// A reusable query parser; take one with getParser, give it back with putParser.
struct dnsParser {
  dnsmessage::Header Header;
  dnsmessage::Question Question;
  dnsmessage::Parser parser;
  // Scratch text reused by the resolver, so a pooled parser's query allocates nothing.
  std::string nameText, fqdnText;

  // Parses the header and the first question. Fails with the codec's error, errNotQuery for a
  // response, and dnsmessage::ErrSectionDone when there is no question.
  base::Error parseQuery(std::span<const uint8_t> msg);
  // Drops the reference to the message bytes.
  void zeroParser() { parser.Reset(); }
};

// A parser from the process-wide pool (a new one when the pool is empty).
dnsParser* getParser();
// Returns p to the pool.
void putParser(dnsParser* p);

// Takes a parser from the pool and returns it when it goes out of scope.
class pooledParser {
 public:
  pooledParser() : p_(getParser()) {}
  ~pooledParser() { putParser(p_); }
  pooledParser(const pooledParser&) = delete;
  pooledParser& operator=(const pooledParser&) = delete;
  dnsParser* operator->() const { return p_; }
  dnsParser& operator*() const { return *p_; }

 private:
  dnsParser* p_;
};

// The raw text of a question name with ASCII A-Z mapped to a-z; other bytes unchanged.
std::string rawNameToLower(std::string_view name);
// rawNameToLower into out (replacing what it held), reusing its capacity.
void rawNameToLowerInto(std::string_view name, std::string& out);

struct srvEntry {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  std::string Target;
};

// The reply record callers fill; marshalResponse writes it.
struct response {
  dnsmessage::Header Header;      // copied from the query
  dnsmessage::Question Question;  // the query's question, name in its received case
  std::string_view Name;          // the FQDN a PTR answer points to
  base::netip::Addr IP;           // one address answer; the zero (invalid) address means none
  std::vector<base::netip::Addr> IPs;
  std::vector<std::string> TXT;  // one TXT record per string
  std::string CNAME;             // empty means none
  std::vector<srvEntry> SRVs;
  std::vector<std::string> NSs;
  std::string_view SOAZone;  // zone of the authority section's SOA; empty means none
};

// Writes the reply message for resp into out (cleared; its capacity reused).
base::Error marshalResponse(const response& resp, std::string& out);
// The same, into a new buffer.
base::Result<std::string> marshalResponse(const response& resp);

// Record writers: each adds one record (or none) to the section under construction. The owner
// name is the question name, except for marshalSOA, whose owner is the zone.
base::Error marshalIP(dnsmessage::Builder& b, const dnsmessage::Name& owner,
                      const base::netip::Addr& ip);
base::Error marshalARecord(dnsmessage::Builder& b, const dnsmessage::Name& owner,
                           const base::netip::Addr& ip);
base::Error marshalAAAARecord(dnsmessage::Builder& b, const dnsmessage::Name& owner,
                              const base::netip::Addr& ip);
base::Error marshalPTRRecord(dnsmessage::Builder& b, const dnsmessage::Name& owner,
                             std::string_view target);
base::Error marshalTXT(dnsmessage::Builder& b, const dnsmessage::Name& owner, std::string_view txt);
base::Error marshalCNAME(dnsmessage::Builder& b, const dnsmessage::Name& owner,
                         std::string_view cname);
base::Error marshalNS(dnsmessage::Builder& b, const dnsmessage::Name& owner, std::string_view ns);
base::Error marshalSRV(dnsmessage::Builder& b, const dnsmessage::Name& owner, const srvEntry& srv);
base::Error marshalSOA(dnsmessage::Builder& b, std::string_view zone);

}  // namespace net::dns::resolver
