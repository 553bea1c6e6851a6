// Query building and reply reading shared by the resolver's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "types/dnstype/dnstype.h"

namespace net::dns::resolver::testutil {

namespace dm = dnsmessage;

// The defaults give a plain recursive query without an OPT record; a test overrides only the
// fields it is about.
struct QueryOpts {
  uint16_t id = 0x1234;
  bool rd = true;
  bool response = false;
  int udpSize = -1;  // with an OPT record of that size when >= 0
};

// The message has one question of class IN. Sections are opened in wire order, questions before
// additionals, and a builder error fails the test through EXPECT without stopping the build. The
// name must parse, since value() is taken unchecked.
inline std::string MakeQuery(std::string_view name, uint16_t type, QueryOpts o = {}) {
  std::string buf;
  dm::Header h;
  h.ID = o.id;
  h.RecursionDesired = o.rd;
  h.Response = o.response;
  dm::Builder b(buf, h, false);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::FromText(name).value(), type, dm::kClassINET}));
  if (o.udpSize >= 0) {
    EXPECT_FALSE(b.StartAdditionals());
    // OPT reuses the class field for the UDP size and has the root as its owner. The cast keeps 16
    // bits, so 65536 would go out as 0.
    EXPECT_FALSE(b.OPTResource({dm::Name::FromText(".").value(), dm::kTypeOPT,
                                static_cast<uint16_t>(o.udpSize), 0, 0},
                               {}));
  }
  EXPECT_FALSE(b.Finish());
  return buf;
}

// An upstream record.
inline types::dnstype::Resolver upstream(std::string addr,
                                         std::vector<base::netip::Addr> bootstrap = {}) {
  types::dnstype::Resolver r;
  r.Addr = std::move(addr);
  r.BootstrapResolution = std::move(bootstrap);
  return r;
}

// A view, not a copy: s must outlive the span and stay unmodified.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A reply in short text: records as "TYPE TTL data".
struct Reply {
  // Stays false when ReadReply returns early; the other fields then hold what was read up to
  // there.
  bool ok = false;
  dm::Header h;
  int questions = 0;
  std::string qname;
  // Records from any section but the answers land in authority.
  std::vector<std::string> answers, authority;
};

// IPv4 uses the first four bytes. IPv6 is written as eight groups without "::", so
// fd7a:115c:a1e0::1 reads fd7a:115c:a1e0:0:0:0:0:1.
inline std::string AddrText(const std::array<uint8_t, 16>& a, bool v4) {
  char buf[64];
  if (v4) {
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buf;
  }
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", a[i] << 8 | a[i + 1]);
    s += buf;
  }
  return s;
}

inline Reply ReadReply(std::span<const uint8_t> msg) {
  Reply r;
  dm::Parser p;
  if (p.Start(msg, r.h)) return r;
  dm::Question q;
  for (base::Error err; !(err = p.NextQuestion(q));) {
    // Counts every question but keeps the name of the first.
    if (r.questions++ == 0) r.qname = q.Name.String();
  }
  dm::ResourceHeader rh;
  dm::ResourceBody body;
  for (base::Error err; !(err = p.NextResource(rh));) {
    if (p.Body(rh, body)) return r;
    std::string s = std::to_string(rh.TTL) + " ";
    switch (rh.Type) {
      case dm::kTypeA: s = "A " + s + AddrText(body.Addr, true); break;
      case dm::kTypeAAAA: s = "AAAA " + s + AddrText(body.Addr, false); break;
      case dm::kTypePTR: s = "PTR " + s + body.Target.String(); break;
      case dm::kTypeTXT:
        // Skips the length byte that starts TXT data.
        s = "TXT " + s + std::string(body.Data.begin() + 1, body.Data.end());
        break;
      case dm::kTypeSOA:
        // The owner name leads the data, and the serial is left out.
        s = "SOA " + s + rh.Name.String() + " " + body.SOA.NS.String() + " " +
            body.SOA.MBox.String() + " " + std::to_string(body.SOA.Refresh) + " " +
            std::to_string(body.SOA.Retry) + " " + std::to_string(body.SOA.Expire) + " " +
            std::to_string(body.SOA.MinTTL);
        break;
      // Other types show no data and keep the trailing space: type 5 with TTL 60 gives "5 60 ".
      default: s = std::to_string(rh.Type) + " " + s; break;
    }
    (p.RecordSection() == dm::Section::Answers ? r.answers : r.authority).push_back(s);
  }
  r.ok = true;
  return r;
}

}  // namespace net::dns::resolver::testutil
