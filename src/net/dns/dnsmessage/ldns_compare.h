// Test-only: parses one message with this codec and with ldns and reports where the two disagree
// on the header, the questions and the section counts. Included by the tests and the fuzzers,
// after every other header (ldns's macros clash with libstdc++ internals).
#pragma once

#include <cstring>
#include <string>

#include "net/dns/dnsmessage/dnsmessage.h"

// After the C++ headers: ldns defines macros that clash with libstdc++ internals.
#include <ldns/ldns.h>

namespace net::dns::dnsmessage::testing {

inline constexpr uint16_t kTypeTSIG = 250;

struct Parsed {
  bool ok = false;
  Header h;
  uint16_t counts[4] = {};  // records read per section (questions, answers, ns, additionals)
  uint16_t opts = 0;        // OPT records among the additionals
  uint16_t tsigs = 0;       // TSIG records among the additionals
  Question q0;              // the first question, when there is one
};

// Reads the whole message with this codec: every question, every record and its data.
inline Parsed ParseOurs(std::span<const uint8_t> msg) {
  Parsed r;
  Parser p;
  if (p.Start(msg, r.h)) return r;
  Question q;
  for (;;) {
    auto err = p.NextQuestion(q);
    if (err == ErrSectionDone) break;
    if (err) return r;
    if (r.counts[0]++ == 0) r.q0 = q;
  }
  ResourceHeader rh;
  ResourceBody body;
  for (;;) {
    auto err = p.NextResource(rh);
    if (err == ErrSectionDone) break;
    if (err || p.Body(rh, body)) return r;
    int idx = static_cast<int>(p.RecordSection()) - static_cast<int>(Section::Questions);
    r.counts[idx]++;
    if (idx == 3 && rh.Type == kTypeOPT) r.opts++;
    if (idx == 3 && rh.Type == kTypeTSIG) r.tsigs++;
  }
  r.ok = true;
  return r;
}

// Empty when both accept and agree, or when either refuses the message; else what differs.
inline std::string CompareWithLdns(std::span<const uint8_t> msg) {
  Parsed ours = ParseOurs(msg);
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, msg.data(), msg.size());
  if (st != LDNS_STATUS_OK || !ours.ok) {
    if (pkt) ldns_pkt_free(pkt);
    return "";
  }
  std::string diff;
  auto check = [&](bool same, const char* what) {
    if (!same) diff += std::string(what) + " ";
  };
  const Header& h = ours.h;
  check(ldns_pkt_id(pkt) == h.ID, "id");
  check(ldns_pkt_qr(pkt) == h.Response, "qr");
  check(ldns_pkt_get_opcode(pkt) == h.OpCode, "opcode");
  check(ldns_pkt_aa(pkt) == h.Authoritative, "aa");
  check(ldns_pkt_tc(pkt) == h.Truncated, "tc");
  check(ldns_pkt_rd(pkt) == h.RecursionDesired, "rd");
  check(ldns_pkt_ra(pkt) == h.RecursionAvailable, "ra");
  check(ldns_pkt_ad(pkt) == h.AuthenticData, "ad");
  check(ldns_pkt_cd(pkt) == h.CheckingDisabled, "cd");
  check((ldns_pkt_get_rcode(pkt) & 0xF) == h.RCode, "rcode");
  check(ldns_pkt_qdcount(pkt) == ours.counts[0], "qdcount");
  check(ldns_pkt_ancount(pkt) == ours.counts[1], "ancount");
  check(ldns_pkt_nscount(pkt) == ours.counts[2], "nscount");
  // ldns takes an OPT record out of the additional section into its EDNS fields; what it
  // counts beside several OPT records or a TSIG record is its own business.
  if (ours.opts <= 1 && ours.tsigs == 0) {
    check(ldns_pkt_arcount(pkt) == ours.counts[3] - ours.opts, "arcount");
  }
  if (ours.counts[0] > 0) {
    ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    ldns_rdf* owner = ldns_rr_owner(q);
    auto wire = ours.q0.Name.Wire();
    check(ldns_rdf_size(owner) == wire.size() &&
              std::memcmp(ldns_rdf_data(owner), wire.data(), wire.size()) == 0,
          "qname");
    check(ldns_rr_get_type(q) == ours.q0.Type, "qtype");
    check(ldns_rr_get_class(q) == ours.q0.Class, "qclass");
  }
  ldns_pkt_free(pkt);
  return diff;
}

}  // namespace net::dns::dnsmessage::testing
