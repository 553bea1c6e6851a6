/*
 * Parses the header and first question of a query and writes a filled response record as a reply
 * message. marshalResponse drives one Builder through question, answers and authority in wire
 * order; a record writer adds to the section started last, and the first error ends the work.
 * Parsers come from a per-thread cache, so one given back on another thread joins that thread's
 * cache.
 */
#include "net/dns/resolver/reply.h"

#include <array>
#include <ctime>

namespace net::dns::resolver {

namespace dm = dnsmessage;
using base::netip::Addr;

const base::Error& errNotQuery = base::Sentinel("not a DNS query");

namespace {
constexpr uint32_t kAnswerTTL = 5;
constexpr uint32_t kSOATTL = 10;

// The pool: a few parsers per thread, so taking and returning one never locks.
struct parserCache {
  static constexpr size_t kMax = 4;
  // The first n slots own their parsers; pointers left at n and above were handed out and must not
  // be deleted here.
  std::array<dnsParser*, kMax> free{};
  size_t n = 0;
  ~parserCache() {
    for (size_t i = 0; i < n; i++) delete free[i];
  }
};
thread_local parserCache tlsParsers;
}  // namespace

dnsParser* getParser() {
  auto& c = tlsParsers;
  if (c.n > 0) return c.free[--c.n];
  return new dnsParser();
}

void putParser(dnsParser* p) {
  auto& c = tlsParsers;
  // A full cache frees the parser, so a thread holds at most four idle ones.
  if (c.n < parserCache::kMax) {
    c.free[c.n++] = p;
  } else {
    delete p;
  }
}

// Clears the public fields first, so a failure never shows values of an earlier query. A header
// that was read stays in Header even on error, which lets the caller echo its ID. The reset at the
// end drops the reference to msg before the parser goes back to the pool.
base::Error dnsParser::parseQuery(std::span<const uint8_t> msg) {
  Header = {};
  Question = {};
  zeroParser();
  base::Error err = parser.Start(msg, Header);
  if (!err && Header.Response) err = errNotQuery;
  if (!err) err = parser.NextQuestion(Question);
  zeroParser();
  return err;
}

void rawNameToLowerInto(std::string_view name, std::string& out) {
  out.assign(name);
  for (char& c : out) {
    // Maps ASCII by hand, independent of the locale, so bytes from 0x80 up pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

std::string rawNameToLower(std::string_view name) {
  std::string s;
  rawNameToLowerInto(name, s);
  return s;
}

namespace {
dm::ResourceHeader rrHeader(const dm::Name& owner, uint16_t type, uint32_t ttl) {
  return {owner, type, dm::kClassINET, ttl, 0};
}
}  // namespace

base::Error marshalARecord(dm::Builder& b, const dm::Name& owner, const Addr& ip) {
  return b.AResource(rrHeader(owner, dm::kTypeA, kAnswerTTL), ip.As4());
}

base::Error marshalAAAARecord(dm::Builder& b, const dm::Name& owner, const Addr& ip) {
  return b.AAAAResource(rrHeader(owner, dm::kTypeAAAA, kAnswerTTL), ip.As16());
}

base::Error marshalIP(dm::Builder& b, const dm::Name& owner, const Addr& ip) {
  if (!ip.IsValid()) return nullptr;
  if (ip.Is4()) return marshalARecord(b, owner, ip);
  return marshalAAAARecord(b, owner, ip);
}

base::Error marshalPTRRecord(dm::Builder& b, const dm::Name& owner, std::string_view target) {
  // The text must end in a dot; an empty one fails as well, so a successful PTR reply needs a
  // name.
  auto n = dm::Name::FromText(target);
  if (!n) return n.error();
  return b.PTRResource(rrHeader(owner, dm::kTypePTR, kAnswerTTL), *n);
}

base::Error marshalTXT(dm::Builder& b, const dm::Name& owner, std::string_view txt) {
  std::string_view one[] = {txt};
  return b.TXTResource(rrHeader(owner, dm::kTypeTXT, kAnswerTTL), one);
}

base::Error marshalCNAME(dm::Builder& b, const dm::Name& owner, std::string_view cname) {
  auto n = dm::Name::FromText(cname);
  if (!n) return n.error();
  return b.CNAMEResource(rrHeader(owner, dm::kTypeCNAME, kAnswerTTL), *n);
}

base::Error marshalNS(dm::Builder& b, const dm::Name& owner, std::string_view ns) {
  auto n = dm::Name::FromText(ns);
  if (!n) return n.error();
  return b.NSResource(rrHeader(owner, dm::kTypeNS, kAnswerTTL), *n);
}

base::Error marshalSRV(dm::Builder& b, const dm::Name& owner, const srvEntry& srv) {
  auto n = dm::Name::FromText(srv.Target);
  if (!n) return n.error();
  return b.SRVResource(rrHeader(owner, dm::kTypeSRV, kAnswerTTL),
                       {srv.Priority, srv.Weight, srv.Port, *n});
}

base::Error marshalSOA(dm::Builder& b, std::string_view zone) {
  auto n = dm::Name::FromText(zone);
  if (!n) return n.error();
  dm::SOA soa;
  soa.NS = *n;
  soa.MBox = *n;
  // Seconds since the epoch, so the serial grows with time and not with changes to the zone.
  soa.Serial = static_cast<uint32_t>(std::time(nullptr));
  soa.Refresh = soa.Retry = soa.Expire = soa.MinTTL = kSOATTL;
  return b.SOAResource(rrHeader(*n, dm::kTypeSOA, kSOATTL), soa);
}

base::Error marshalResponse(const response& resp, std::string& out) {
  dm::Header h = resp.Header;
  h.Response = true;
  h.Authoritative = true;
  // Only ever raises the flag: one already set in resp.Header stays set when recursion was not
  // asked for.
  if (h.RecursionDesired) h.RecursionAvailable = true;
  // The last argument turns on name compression. It counts IPs alone, so a reply with just resp.IP
  // repeats the owner name in full.
  dm::Builder b(out, h, resp.IPs.size() > 1);
  const dm::Question& q = resp.Question;
  const dm::Name& owner = q.Name;
  base::Error err;
  // A question that was never parsed has type 0, so an error reply to it is a bare header.
  if (q.Type != 0 || h.RCode == dm::kRCodeSuccess) {
    if ((err = b.StartQuestions()) || (err = b.AddQuestion(q))) return err;
  }
  if (h.RCode == dm::kRCodeSuccess) {
    if ((err = b.StartAnswers())) return err;
    switch (q.Type) {
      case dm::kTypeA:
      case dm::kTypeAAAA:
      case dm::kTypeALL:
        if ((err = marshalIP(b, owner, resp.IP))) return err;
        for (const auto& ip : resp.IPs) {
          if ((err = marshalIP(b, owner, ip))) return err;
        }
        break;
      case dm::kTypeNS:
        for (const auto& ns : resp.NSs) {
          if ((err = marshalNS(b, owner, ns))) return err;
        }
        break;
      case dm::kTypeCNAME:
        if (!resp.CNAME.empty() && (err = marshalCNAME(b, owner, resp.CNAME))) return err;
        break;
      case dm::kTypePTR:
        if ((err = marshalPTRRecord(b, owner, resp.Name))) return err;
        break;
      case dm::kTypeTXT:
        for (const auto& t : resp.TXT) {
          if ((err = marshalTXT(b, owner, t))) return err;
        }
        break;
      case dm::kTypeSRV:
        for (const auto& s : resp.SRVs) {
          if ((err = marshalSRV(b, owner, s))) return err;
        }
        break;
      default:
        break;
    }
  }
  // Outside the success branch, since both a name error and an empty success may carry the SOA.
  if (!resp.SOAZone.empty()) {
    if ((err = b.StartAuthorities()) || (err = marshalSOA(b, resp.SOAZone))) return err;
  }
  return b.Finish();
}

base::Result<std::string> marshalResponse(const response& resp) {
  std::string out;
  if (auto err = marshalResponse(resp, out)) return base::Unexpected(err);
  return out;
}

}  // namespace net::dns::resolver
