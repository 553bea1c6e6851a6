/*
 * Encodes replies and reads them back to check the sections, header flags, SOA and encoding errors
 * of the reply writer, with ldns as a second reader for the answer cases. Further tests cover the
 * reused query parser and the EDNS helpers that find, clamp and enforce the UDP size. Most reply
 * cases start from baseResponse and change only the fields under test.
 */
#include "net/dns/resolver/reply.h"

#include <gtest/gtest.h>

#include <ctime>

#include "net/dns/resolver/edns.h"
#include "net/dns/resolver/testutil_test.h"

// Last: ldns defines macros that clash with libstdc++ internals.
#include "net/dns/dnsmessage/ldns_compare.h"

namespace net::dns::resolver {
namespace {

namespace dm = dnsmessage;

using base::netip::MustParseAddr;
using testutil::Bytes;
using testutil::ReadReply;

// The mixed-case name lets a test see that the question is echoed in the case it was received in.
response baseResponse(uint16_t type, bool rd = true) {
  response r;
  r.Header.ID = 7;
  r.Header.RecursionDesired = rd;
  r.Question = {dm::Name::FromText("Host.Mesh.Test.").value(), type, dm::kClassINET};
  return r;
}

TEST(Reply, AnswersBySection) {
  struct Case {
    const char* name;
    response resp;
    std::vector<std::string> answers;
  };
  auto withIPs = baseResponse(dm::kTypeAAAA);
  withIPs.IP = MustParseAddr("100.64.0.1");  // an IPv4 address in an AAAA answer: an A record
  // The second address is IPv4-mapped and must stay an AAAA record; only a plain IPv4 address
  // becomes an A record.
  withIPs.IPs = {MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("::ffff:1.2.3.4")};
  auto txt = baseResponse(dm::kTypeTXT);
  txt.TXT = {"a", "b", "c"};
  auto ptr = baseResponse(dm::kTypePTR);
  ptr.Name = "node.mesh.test.";
  auto mx = baseResponse(dm::kTypeMX);
  // Set although the type is MX, to show that a filled address is left out when the question type
  // does not call for it.
  mx.IP = MustParseAddr("100.64.0.1");
  Case cases[] = {
      {"addresses", withIPs,
       {"A 5 100.64.0.1", "AAAA 5 fd7a:115c:a1e0:0:0:0:0:1", "AAAA 5 0:0:0:0:0:ffff:102:304"}},
      {"three TXT strings", txt, {"TXT 5 a", "TXT 5 b", "TXT 5 c"}},
      {"PTR", ptr, {"PTR 5 node.mesh.test."}},
      {"other types get no answer", mx, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = marshalResponse(c.resp);
    ASSERT_TRUE(out.has_value()) << out.error().String();
    auto r = ReadReply(Bytes(*out));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_EQ(r.qname, "Host.Mesh.Test.");
    EXPECT_EQ(dm::testing::CompareWithLdns(Bytes(*out)), "");
  }
  // Several addresses switch compression on: the owners point at the question name.
  auto out = marshalResponse(withIPs).value();
  // The first answer starts after the 12-byte header, the 16-byte name (5 + 5 + 5 + 1) and 4 bytes
  // of type and class, at offset 32. A byte with its top two bits set begins a compression
  // pointer.
  EXPECT_EQ(static_cast<uint8_t>(out[12 + 16 + 4]), 0xC0);
  auto one = baseResponse(dm::kTypeA);
  one.IP = MustParseAddr("100.64.0.1");
  auto single = marshalResponse(one).value();
  // Header 12, question 16 + 4, owner 16, then 10 fixed record bytes and a 4-byte address: 62 in
  // all. A compressed owner would take 2 bytes instead of 16.
  EXPECT_EQ(single.size(), 12u + 20 + 16 + 14);  // the owner name repeated in full
}

TEST(Reply, HeaderBits) {
  struct Case {
    // The third case has recursion available on input without recursion desired: the writer must
    // keep the flag, not clear it.
    bool rd, raIn, tc, cd;
  } cases[] = {{true, false, false, false}, {false, false, true, true}, {false, true, false, false}};
  for (const auto& c : cases) {
    auto resp = baseResponse(dm::kTypeA, c.rd);
    resp.Header.RecursionAvailable = c.raIn;
    resp.Header.Truncated = c.tc;
    resp.Header.CheckingDisabled = c.cd;
    resp.Header.OpCode = 0;
    auto r = ReadReply(Bytes(marshalResponse(resp).value()));
    EXPECT_TRUE(r.h.Response && r.h.Authoritative);
    EXPECT_EQ(r.h.RecursionAvailable, c.rd || c.raIn);
    EXPECT_EQ(r.h.Truncated, c.tc);
    EXPECT_EQ(r.h.CheckingDisabled, c.cd);
    EXPECT_EQ(r.h.ID, 7);
  }
}

TEST(Reply, NXDomainCarriesOneSOA) {
  auto resp = baseResponse(dm::kTypeA);
  resp.Header.RCode = dm::kRCodeNameError;
  resp.IP = MustParseAddr("100.64.0.1");  // ignored: no answers on an error
  resp.SOAZone = "mesh.test.";
  // Taken before the reply is built, so it is a lower bound for the serial; the upper bound allows
  // 5 seconds for a slow run.
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  auto out = marshalResponse(resp).value();
  auto r = ReadReply(Bytes(out));
  EXPECT_EQ(r.h.RCode, dm::kRCodeNameError);
  EXPECT_EQ(r.questions, 1);
  EXPECT_TRUE(r.answers.empty());
  // The text form leaves out the serial, which depends on the clock; the parser below reads it
  // from the record body.
  EXPECT_EQ(r.authority,
            std::vector<std::string>{"SOA 10 mesh.test. mesh.test. mesh.test. 10 10 10 10"});
  dm::Parser p;
  dm::Header h;
  ASSERT_FALSE(p.Start(Bytes(out), h));
  dm::ResourceHeader rh;
  dm::ResourceBody body;
  // With no answers in the reply, the first resource after the question is the SOA.
  ASSERT_FALSE(p.NextResource(rh));
  ASSERT_FALSE(p.Body(rh, body));
  EXPECT_GE(body.SOA.Serial, before);
  EXPECT_LE(body.SOA.Serial, before + 5);
}

TEST(Reply, EncodeErrors) {
  auto ptr = baseResponse(dm::kTypePTR);
  ptr.Name = "";
  EXPECT_EQ(marshalResponse(ptr).error(), dm::ErrNonCanonicalName);
  ptr.Name = "no-dot";
  EXPECT_EQ(marshalResponse(ptr).error(), dm::ErrNonCanonicalName);
  // Grows by ten bytes a round and stops at 260, over the 255 bytes a DNS name may take on the
  // wire.
  std::string longName;
  while (longName.size() < 256) longName += "abcdefghi.";
  ptr.Name = longName;
  EXPECT_EQ(marshalResponse(ptr).error().String(), "insufficient data for calculated length type");
  auto soa = baseResponse(dm::kTypeA);
  soa.Header.RCode = dm::kRCodeNameError;
  // The zone is encoded even though the reply is an error, so its failure must surface too.
  soa.SOAZone = longName;
  EXPECT_EQ(marshalResponse(soa).error(), dm::ErrCalcLen);
  // An error whose question was never parsed: a header only.
  response bare;
  bare.Header.RCode = dm::kRCodeFormatError;
  auto r = ReadReply(Bytes(marshalResponse(bare).value()));
  EXPECT_EQ(r.questions, 0);
  EXPECT_EQ(r.h.RCode, dm::kRCodeFormatError);
}

// Runs three messages through one parser, since a pooled parser must show nothing of the message
// before.
TEST(Reply, PooledParserKeepsNothing) {
  pooledParser p;
  auto q = testutil::MakeQuery("node.mesh.test.", dm::kTypeAAAA);
  ASSERT_FALSE(p->parseQuery(Bytes(q)));
  EXPECT_EQ(p->Question.Type, dm::kTypeAAAA);
  EXPECT_EQ(p->Question.Name.String(), "node.mesh.test.");
  // Twelve zero bytes are a complete header that announces no questions, so the header parses and
  // the question step fails.
  std::string empty(12, '\0');
  EXPECT_EQ(p->parseQuery(Bytes(empty)), dm::ErrSectionDone);
  EXPECT_EQ(p->Question.Type, 0);
  EXPECT_TRUE(p->Question.Name.Empty());
  // An offset of 0 shows that the parser was reset after the failure as well.
  EXPECT_EQ(p->parser.Offset(), 0u);
  auto resp = testutil::MakeQuery("x.", dm::kTypeA, {.response = true});
  EXPECT_EQ(p->parseQuery(Bytes(resp)), errNotQuery);
  EXPECT_EQ(rawNameToLower("AbC.\xC4Z."), "abc.\xC4z.");
}

TEST(EDNS, FindClampAndTC) {
  auto q = testutil::MakeQuery("a.test.", dm::kTypeA, {.udpSize = 4096});
  auto opt = findOPTRecord(Bytes(q));
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->udpSize, 4096);
  clampEDNSSize(std::span(reinterpret_cast<uint8_t*>(q.data()), q.size()), 4095);
  EXPECT_EQ(findOPTRecord(Bytes(q))->udpSize, 4095);
  EXPECT_FALSE(findOPTRecord(Bytes(testutil::MakeQuery("a.test.", dm::kTypeA))));

  // The limit is 512 bytes without an OPT record and the advertised size with one; an answer of
  // exactly that length passes.
  struct Case {
    const char* name;
    int udpSize;  // of the query; -1: no OPT
    size_t answerLen;
    std::string family;
    bool tc;
  } cases[] = {
      {"513 bytes without OPT", -1, 513, "udp", true},
      {"512 bytes without OPT", -1, 512, "udp", false},
      {"over the OPT size", 1232, 1233, "udp", true},
      {"within the OPT size", 1232, 1232, "udp", false},
      {"tcp is never cut", -1, 4000, "tcp", false},
  };
  for (const auto& c : cases) {
    auto query = testutil::MakeQuery("a.test.", dm::kTypeA, {.udpSize = c.udpSize});
    std::string ans(c.answerLen, '\0');
    checkResponseSizeAndSetTC(std::span(reinterpret_cast<uint8_t*>(ans.data()), ans.size()),
                              Bytes(query), c.family);
    // Bit 0x02 of the third header byte is the truncation flag.
    EXPECT_EQ((static_cast<uint8_t>(ans[2]) & 0x02) != 0, c.tc) << c.name;
    // The helper only flags the answer; it does not shorten it.
    EXPECT_EQ(ans.size(), c.answerLen) << c.name;
  }
}

}  // namespace
}  // namespace net::dns::resolver
