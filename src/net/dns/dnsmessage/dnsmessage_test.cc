/*
 * Round-trips messages between Builder and Parser, cross-checks them against ldns and pins down
 * which input is refused. BuildAll writes one message holding every record type, and the
 * round-trip test reads it back field by field in both name modes. A second test goes the other
 * way, with ldns writing and Parser reading. The remaining tests work on hand-made bytes and
 * texts: malformed messages, the text form of names, the builder's section order and lasting
 * errors, and the exact offsets that compression produces.
 */
#include "net/dns/dnsmessage/dnsmessage.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/dns/dnsmessage/ldns_compare.h"

namespace net::dns::dnsmessage {
namespace {

// The text must be a valid name ending in a dot, since value() is taken without a check.
Name N(std::string_view s) { return Name::FromText(s).value(); }
// The result is a view into s, so the string has to outlive every parser and record body that
// reads through it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Narrows each int to one byte, which lets callers list plain numbers without a cast for each.
std::vector<uint8_t> Hex(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// One message with every record type the codec knows.
std::string BuildAll(bool compress) {
  std::string buf;
  Header h;
  // The two bytes differ, so an ID written in the wrong byte order would not read back equal.
  h.ID = 0xBEEF;
  // Truncated and AuthenticData stay false, so the reader can also tell when a flag lands on the
  // wrong bit.
  h.Response = h.Authoritative = h.RecursionDesired = h.RecursionAvailable = true;
  h.OpCode = 2;
  h.CheckingDisabled = true;
  h.RCode = kRCodeNameError;
  Builder b(buf, h, compress);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({N("Host.Example.COM."), kTypeA, kClassINET}));
  EXPECT_FALSE(b.StartAnswers());
  ResourceHeader rh{N("Host.Example.COM."), kTypeA, kClassINET, 300, 0};
  EXPECT_FALSE(b.AResource(rh, {1, 2, 3, 4}));
  rh.Type = kTypeAAAA;
  EXPECT_FALSE(b.AAAAResource(rh, {0xfd, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}));
  rh.Type = kTypeCNAME;
  EXPECT_FALSE(b.CNAMEResource(rh, N("alias.example.com.")));
  rh.Type = kTypePTR;
  EXPECT_FALSE(b.PTRResource(rh, N("ptr.example.com.")));
  rh.Type = kTypeTXT;
  // The empty middle entry checks that a character-string of length zero is kept and not dropped.
  std::string_view txt[] = {"one", "", "three"};
  EXPECT_FALSE(b.TXTResource(rh, txt));
  rh.Type = kTypeSRV;
  EXPECT_FALSE(b.SRVResource(rh, {10, 20, 443, N("srv.example.com.")}));
  EXPECT_FALSE(b.StartAuthorities());
  rh = {N("example.com."), kTypeNS, kClassINET, 10, 0};
  EXPECT_FALSE(b.NSResource(rh, N("ns.example.com.")));
  rh.Type = kTypeSOA;
  EXPECT_FALSE(b.SOAResource(rh, {N("example.com."), N("example.com."), 7, 8, 9, 10, 11}));
  EXPECT_FALSE(b.StartAdditionals());
  rh = {N("."), kTypeOPT, 1232, 0, 0};
  // One option: two bytes of code, two bytes of length (2) and two bytes of data, six bytes in
  // all.
  EXPECT_FALSE(b.OPTResource(rh, Hex({0, 10, 0, 2, 0xab, 0xcd})));
  // Type 99 has no constant in the codec, so this record takes the path for raw data.
  rh = {N("x.example.com."), 99, kClassINET, 1, 0};
  EXPECT_FALSE(b.UnknownResource(rh, Hex({1, 2, 3})));
  EXPECT_FALSE(b.Finish());
  return buf;
}

TEST(DNSMessage, RoundTripEveryType) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    std::string msg = BuildAll(compress);
    Parser p;
    Header h;
    ASSERT_FALSE(p.Start(Bytes(msg), h));
    EXPECT_EQ(h.ID, 0xBEEF);
    EXPECT_TRUE(h.Response && h.Authoritative && h.RecursionDesired && h.RecursionAvailable &&
                h.CheckingDisabled && !h.Truncated && !h.AuthenticData);
    EXPECT_EQ(h.OpCode, 2);
    EXPECT_EQ(h.RCode, kRCodeNameError);
    Question q;
    ASSERT_FALSE(p.NextQuestion(q));
    EXPECT_EQ(q.Name.String(), "Host.Example.COM.");  // case kept
    EXPECT_EQ(p.NextQuestion(q), ErrSectionDone);

    std::vector<std::pair<Section, ResourceHeader>> got;
    std::vector<ResourceBody> bodies;
    ResourceHeader rh;
    // The loop stops on any error, not just at the end of the sections, so the count checked after
    // it is what shows that no record failed early.
    for (base::Error err; !(err = p.NextResource(rh));) {
      // A fresh body per record keeps one record's fields from showing up in the next. Its Data is
      // a view into msg, which outlives the stored bodies.
      ResourceBody body;
      ASSERT_FALSE(p.Body(rh, body));
      got.push_back({p.RecordSection(), rh});
      bodies.push_back(body);
    }
    // Six answers, two authorities and two additionals, so indexes 0-5, 6-7 and 8-9 belong to the
    // three sections.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].first, Section::Answers);
    EXPECT_EQ(got[0].second.TTL, 300u);
    EXPECT_EQ(bodies[0].Addr[3], 4);
    EXPECT_EQ(bodies[1].Addr[15], 0x53);
    EXPECT_EQ(bodies[2].Target.String(), "alias.example.com.");
    EXPECT_EQ(bodies[3].Target.String(), "ptr.example.com.");
    // The length is given because the data holds a zero byte: 1+3 for "one", 1 for the empty
    // string and 1+5 for "three" make 11.
    EXPECT_EQ(std::string(bodies[4].Data.begin(), bodies[4].Data.end()),
              std::string("\3one\0\5three", 11));
    EXPECT_EQ(bodies[5].SRV.Port, 443);
    EXPECT_EQ(bodies[5].SRV.Target.String(), "srv.example.com.");
    EXPECT_EQ(got[6].first, Section::Authorities);
    EXPECT_EQ(bodies[6].Target.String(), "ns.example.com.");
    EXPECT_EQ(bodies[7].SOA.MBox.String(), "example.com.");
    EXPECT_EQ(bodies[7].SOA.MinTTL, 11u);
    EXPECT_EQ(got[8].first, Section::Additionals);
    EXPECT_EQ(got[8].second.Class, 1232);
    EXPECT_EQ(bodies[8].Data.size(), 6u);
    EXPECT_EQ(got[9].second.Type, 99);
    EXPECT_EQ(testing::CompareWithLdns(Bytes(msg)), "");
  }
  EXPECT_LT(BuildAll(true).size(), BuildAll(false).size());
}

// ldns builds a compressed message from presentation text; ours reads the same records.
TEST(DNSMessage, ReadsWhatLdnsWrites) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, 77);
  ldns_pkt_set_qr(pkt, true);
  const char* rrs[] = {
      "www.example.org. 60 IN CNAME web.example.org.",
      "web.example.org. 60 IN A 192.0.2.7",
      "example.org. 60 IN SOA ns.example.org. admin.example.org. 1 2 3 4 5",
  };
  ldns_rr* q = nullptr;
  ASSERT_EQ(ldns_rr_new_question_frm_str(&q, "www.example.org. IN A", nullptr, nullptr),
            LDNS_STATUS_OK);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, q);
  for (const char* s : rrs) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, s, 0, nullptr, nullptr), LDNS_STATUS_OK) << s;
    // Only the SOA line starts with 'e', so the first letter is enough to send it to the authority
    // section and the others to the answers.
    ldns_pkt_push_rr(pkt, s[0] == 'e' ? LDNS_SECTION_AUTHORITY : LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t len = 0;
  ASSERT_EQ(ldns_pkt2wire(&wire, pkt, &len), LDNS_STATUS_OK);
  // The wire bytes are a separate buffer, so the packet can go now, while wire must stay until the
  // last read through msg.
  ldns_pkt_free(pkt);
  std::span<const uint8_t> msg(wire, len);

  EXPECT_EQ(testing::CompareWithLdns(msg), "");
  Parser p;
  Header h;
  ASSERT_FALSE(p.Start(msg, h));
  ResourceHeader rh;
  ResourceBody body;
  std::vector<std::string> seen;
  // The question is not read first, so this also relies on NextResource getting past unread
  // questions by itself.
  while (!p.NextResource(rh)) {
    ASSERT_FALSE(p.Body(rh, body));
    std::string s = rh.Name.String() + " ";
    if (rh.Type == kTypeCNAME) s += body.Target.String();
    if (rh.Type == kTypeA) s += std::to_string(body.Addr[3]);
    if (rh.Type == kTypeSOA) s += body.SOA.NS.String() + body.SOA.MBox.String();
    seen.push_back(s);
  }
  // The strings in seen are copies, so they can still be compared after the buffer is gone.
  std::free(wire);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"www.example.org. web.example.org.", "web.example.org. 7",
                                      "example.org. ns.example.org.admin.example.org."}));
}

TEST(DNSMessage, MalformedRefused) {
  // Header: id 1, one question unless said otherwise.
  auto hdr = [](int qd, int an) {
    // Each count goes into the low byte of its field, so it must stay under 256; the authority and
    // additional counts are zero.
    return std::vector<uint8_t>{
        0, 1, 0, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
  };
  auto cat = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Five labels of 63 bytes, each with its length byte, and the final zero make 5*64+1 = 321
  // bytes, while no single label is too long.
  std::vector<uint8_t> long_name;
  for (int i = 0; i < 5; i++) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  // The first byte after the header is at offset 12, so C0 0C there points at itself and C0 0E
  // points just past itself. In the CNAME case the name needs three bytes, all present in the
  // message, but the record claims two, so names must be held to the record's length too. The SOA
  // case has room for two root names and one more byte, not the 20 bytes of numbers.
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"short header", {0, 1, 0, 0, 0, 1}},
      {"question missing", hdr(1, 0)},
      {"label past the end", cat(hdr(1, 0), {5, 'a', 'b'})},
      {"no type and class", cat(hdr(1, 0), {1, 'a', 0, 0, 1})},
      {"pointer to itself", cat(hdr(1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", cat(hdr(1, 0), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})},
      {"pointer loop", cat(hdr(2, 0), {1, 'a', 0xC0, 18, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1})},
      {"reserved label bits", cat(hdr(1, 0), {0x40, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 bytes", cat(cat(hdr(1, 0), long_name), {0, 1, 0, 1})},
      {"two questions, one sent", cat(hdr(2, 0), {0, 0, 1, 0, 1})},
      {"record data past the end", cat(hdr(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2})},
      {"A of 3 bytes", cat(hdr(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
      {"TXT string past its data", cat(hdr(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'})},
      {"CNAME name past its data", cat(hdr(0, 1), {0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 1, 'a', 0})},
      {"SOA too short", cat(hdr(0, 1), {0, 0, 6, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"OPT option past its data", cat(hdr(0, 1), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 9})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(testing::ParseOurs(c.msg).ok) << c.name;
  }
}

TEST(DNSMessage, NameText) {
  // A null err means the text must be accepted. The 256 letters without a final dot expect
  // ErrCalcLen, so the length is judged before the missing dot.
  struct Case {
    std::string text;
    base::Error err;
  } cases[] = {
      {".", nullptr},
      {"a.b.", nullptr},
      {std::string(63, 'x') + ".", nullptr},
      {"", ErrNonCanonicalName},
      {"a.b", ErrNonCanonicalName},
      {std::string(64, 'x') + ".", ErrCalcLen},
      {"a..b.", ErrCalcLen},
      {std::string(256, 'a'), ErrCalcLen},
      // 255 text bytes are 256 on the wire.
      {[] {
         std::string s;
         // Four rounds of 62 letters and a dot give 252 characters and the last label adds 8, so
         // the text is 260 long. Each label is within 63, which leaves the total length as the
         // only reason to refuse it.
         for (int i = 0; i < 4; i++) s += std::string(62, 'a') + ".";
         return s + "bbbbbbb.";
       }(),
       ErrCalcLen},
  };
  for (const auto& c : cases) {
    auto n = Name::FromText(c.text);
    if (!c.err) {
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->String(), c.text);
    } else {
      EXPECT_EQ(n.error(), c.err) << c.text;
    }
  }
  // A dot inside a label reads back escaped, never as two labels.
  std::vector<uint8_t> msg = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  auto r = testing::ParseOurs(msg);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.q0.Name.String(), "a\\.b.");
  // Equality compares wire bytes, so this shows that the escaped text becomes one three-byte label
  // again.
  EXPECT_EQ(Name::FromText("a\\.b.").value(), r.q0.Name);
}

TEST(DNSMessage, BuilderOrderAndStickyErrors) {
  std::string buf;
  {
    Builder b(buf, {}, false);
    EXPECT_EQ(b.AddQuestion({N("a."), kTypeA, kClassINET}), ErrNotStarted);
    // Finish reports the error of the earlier AddQuestion, which shows that the first error
    // sticks.
    EXPECT_EQ(b.Finish(), ErrNotStarted);
  }
  {
    Builder b(buf, {}, false);
    ASSERT_FALSE(b.StartAnswers());
    EXPECT_EQ(b.StartQuestions(), ErrSectionDone);
  }
  {
    Builder b(buf, {}, false);
    ASSERT_FALSE(b.StartAnswers());
    // A default-constructed Name has no wire bytes at all, not even the root's zero byte, so it
    // cannot be written.
    EXPECT_EQ(b.PTRResource({N("a."), kTypePTR, kClassINET, 5, 0}, Name()), ErrNonCanonicalName);
    std::string big(256, 'x');
    std::string_view txt[] = {big};
    // A new builder is needed because the error above sticks to b. Sharing buf is fine, as b is
    // not used again.
    Builder b2(buf, {}, false);
    ASSERT_FALSE(b2.StartAnswers());
    EXPECT_EQ(b2.TXTResource({N("a."), kTypeTXT, kClassINET, 5, 0}, txt), ErrCalcLen);
  }
}

// Compression points repeated names at their first copy: the answers' owners become pointers
// to the question name at offset 12.
TEST(DNSMessage, CompressionPointsBack) {
  std::string buf;
  Builder b(buf, {}, true);
  ASSERT_FALSE(b.StartQuestions());
  ASSERT_FALSE(b.AddQuestion({N("a.example."), kTypeA, kClassINET}));
  ASSERT_FALSE(b.StartAnswers());
  ResourceHeader rh{N("a.example."), kTypeA, kClassINET, 5, 0};
  ASSERT_FALSE(b.AResource(rh, {1, 1, 1, 1}));
  rh.Name = N("b.example.");
  ASSERT_FALSE(b.AResource(rh, {2, 2, 2, 2}));
  ASSERT_FALSE(b.Finish());
  // header 12, question 11+4, answer 1: pointer 2 + 10 + 4, answer 2: "b" 2 + pointer 2 + 14.
  ASSERT_EQ(buf.size(), 12u + 15 + 16 + 18);
  // The first answer starts at 12+15 = 27. The two top bits mark a pointer and the rest is the
  // offset, here 12. The cast is needed because a signed char holding 0xC0 would compare as
  // negative.
  EXPECT_EQ(static_cast<uint8_t>(buf[27]), 0xC0);
  EXPECT_EQ(buf[28], 12);
  // The second answer starts at 27+16 = 43; its label "b" takes two bytes, so the pointer sits at
  // 45.
  EXPECT_EQ(static_cast<uint8_t>(buf[45]), 0xC0);
  EXPECT_EQ(buf[46], 14);  // "example." inside the question name
  EXPECT_EQ(testing::CompareWithLdns(Bytes(buf)), "");
}

}  // namespace
}  // namespace net::dns::dnsmessage
