/*
 * Tests the cache with messages built in memory and a clock the fixture controls, then once with
 * real DNS programs. Message and its wrappers Query and AResponse produce wire bytes, StringWriter
 * collects what the cache writes, and Parse turns that back into fields to compare. An error
 * converts to true, so EXPECT_FALSE around a call means that it must succeed. The last test runs
 * dig against a small relay thread and is skipped when dig is not installed.
 */
#include "net/dnscache/msgcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dnscache/testutil_test.h"

namespace net::dnscache {
namespace {

using ::testing::HasSubstr;

namespace dm = net::dns::dnsmessage;

struct Answer {
  std::string name;
  uint16_t type, cls;
  uint32_t ttl;
  std::string rdata;
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// flags is the raw second word of the header, so a test can set any bit, such as 0x8180 for a
// response with RD and RA. All questions share qclass, while each answer carries its own class.
std::string Message(uint16_t id, uint16_t flags, std::vector<std::pair<std::string, uint16_t>> qs,
                    const std::vector<Answer>& ans = {}, uint16_t qclass = dm::kClassINET) {
  std::string out;
  dm::Builder b(out, dm::Header::FromBits(id, flags), false);
  EXPECT_FALSE(b.StartQuestions());
  for (const auto& [n, t] : qs)
    EXPECT_FALSE(b.AddQuestion({dm::Name::FromText(n).value(), t, qclass}));
  EXPECT_FALSE(b.StartAnswers());
  for (const auto& a : ans) {
    EXPECT_FALSE(b.UnknownResource({dm::Name::FromText(a.name).value(), a.type, a.cls, a.ttl},
                                   Bytes(a.rdata)));
  }
  EXPECT_FALSE(b.Finish());
  return out;
}

std::string Query(const std::string& name, uint16_t id = 7, uint16_t flags = 0x0100) {
  return Message(id, flags, {{name, dm::kTypeA}});
}

std::string AResponse(const std::string& name, uint16_t id, std::vector<uint32_t> ttls) {
  std::vector<Answer> ans;
  for (size_t i = 0; i < ttls.size(); i++) {
    ans.push_back({name, dm::kTypeA, dm::kClassINET, ttls[i],
                   std::string("\xC0\x00\x02", 3) + static_cast<char>(i + 1)});
  }
  return Message(id, 0x8180, {{name, dm::kTypeA}}, ans);
}

class StringWriter : public base::io::Writer {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    writes++;
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
  int writes = 0;
};

struct Reply {
  dm::Header h;
  std::string qname;
  struct Record {
    std::string Name;
    uint32_t TTL;
  };
  std::vector<Record> answers;
};
// Expects exactly one question. The loop also ends when a record header fails to parse, so damage
// there shows up as too few answers, and a test has to check the count or the entries it needs.
Reply Parse(const std::string& m) {
  Reply r;
  dm::Parser p;
  EXPECT_FALSE(p.Start(Bytes(m), r.h));
  dm::Question q;
  EXPECT_FALSE(p.NextQuestion(q));
  r.qname = q.Name.String();
  EXPECT_TRUE(base::Is(p.NextQuestion(q), dm::ErrSectionDone));
  dm::ResourceHeader rh;
  while (!p.NextResource(rh) && p.RecordSection() == dm::Section::Answers) {
    r.answers.push_back({rh.Name.String(), rh.TTL});
    EXPECT_FALSE(p.SkipBody());
  }
  return r;
}

class MessageCacheTest : public ::testing::Test {
 protected:
  MessageCacheTest() {
    // The lambda reads now_ at each call, so a test moves time just by assigning to it.
    c_.Clock = [this] { return now_; };
  }
  base::Error Reply(const std::string& q, StringWriter& w) { return c_.ReplyFromCache(w, q); }
  MessageCache c_;
  base::Time now_ = base::Time::Unix(1700000000, 0);
};

TEST_F(MessageCacheTest, UncacheableQueries) {
  std::string twoQ =
      Message(7, 0x0100, {{"example.com.", dm::kTypeA}, {"example.org.", dm::kTypeA}});
  std::string tc = Message(7, 0x0300, {{"example.com.", dm::kTypeA}});
  std::string ch = Message(7, 0x0100, {{"example.com.", dm::kTypeA}}, {}, 3);
  std::string resp = AResponse("example.com.", 7, {60});
  // These fail KeyOf on, in order: two questions, the TC bit (0x0200 within 0x0300), class 3, a
  // length below the header size, and being a response. Adding names the reason, whereas a lookup
  // reports a plain miss.
  for (const std::string& q : {twoQ, tc, ch, std::string("short"), resp}) {
    EXPECT_EQ(c_.AddCacheEntry(q, resp).String(), "question not cacheable");
    StringWriter w;
    EXPECT_EQ(Reply(q, w).String(), "cache miss");
  }
  EXPECT_EQ(c_.Len(), 0u);
}

// Case-insensitive key, TTL of the earliest answer counted down in whole seconds, RD not
// copied, one write per reply.
TEST_F(MessageCacheTest, ReplyFromStoredAnswers) {
  ASSERT_FALSE(c_.AddCacheEntry(Query("Example.COM.", 9), AResponse("Example.COM.", 9, {300, 60})));
  // The 60 s answer sets the expiry, so 49.5 s remain and both records, even the one stored with
  // 300, must show 49.
  now_ = now_.Add(10500 * base::Millisecond);
  StringWriter w;
  ASSERT_FALSE(Reply(Query("example.com.", 0x4242), w));
  EXPECT_EQ(w.writes, 1);
  auto r = Parse(w.out);
  EXPECT_EQ(r.h.ID, 0x4242);
  EXPECT_EQ(r.h.Bits(), 0x8000);  // QR only: RD, RA, AA all clear
  EXPECT_EQ(r.qname, "example.com.");
  ASSERT_EQ(r.answers.size(), 2u);
  for (const auto& a : r.answers) {
    EXPECT_EQ(a.TTL, 49u);
    EXPECT_EQ(a.Name, "Example.COM.");  // owner names keep their case
  }
  now_ = now_.Add(49500 * base::Millisecond);  // exactly at expiry: still served, TTL 0
  StringWriter w2;
  ASSERT_FALSE(Reply(Query("example.com."), w2));
  EXPECT_EQ(Parse(w2.out).answers[0].TTL, 0u);
  now_ = now_.Add(base::Millisecond);
  StringWriter w3;
  EXPECT_EQ(Reply(Query("example.com."), w3).String(), "cache miss");
  EXPECT_EQ(c_.Len(), 0u);  // the expired entry was removed
}

// A compressed CNAME chain as servers send it: the second target points into the first
// target's data, and the owner names point at earlier names. The cached reply is written
// uncompressed, so every name must come out whole, not as a pointer into the old message.
TEST_F(MessageCacheTest, CompressedCNAMEChainRepliesWithWholeNames) {
  auto name = [](const char* t) { return dm::Name::FromText(t).value(); };
  std::string resp;
  // The last argument turns on name compression, which Message leaves off; without it the answers
  // would hold no pointers and the test would prove nothing about them.
  dm::Builder b(resp, dm::Header{.ID = 9, .Response = true, .RecursionAvailable = true}, true);
  ASSERT_FALSE(b.StartQuestions());
  ASSERT_FALSE(b.AddQuestion({name("www.chain.example."), dm::kTypeA, dm::kClassINET}));
  ASSERT_FALSE(b.StartAnswers());
  ASSERT_FALSE(b.CNAMEResource({name("www.chain.example."), dm::kTypeCNAME, dm::kClassINET, 60},
                               name("edge.cdn.example.")));
  ASSERT_FALSE(b.CNAMEResource({name("edge.cdn.example."), dm::kTypeCNAME, dm::kClassINET, 60},
                               name("node7.edge.cdn.example.")));
  ASSERT_FALSE(b.AResource({name("node7.edge.cdn.example."), dm::kTypeA, dm::kClassINET, 60},
                           {192, 0, 2, 7}));
  ASSERT_FALSE(b.Finish());
  ASSERT_FALSE(c_.AddCacheEntry(Query("www.chain.example.", 9), resp));

  StringWriter w;
  ASSERT_FALSE(Reply(Query("www.chain.example.", 3), w));
  dm::Parser p;
  dm::Header h;
  ASSERT_FALSE(p.Start(Bytes(w.out), h));
  std::vector<std::string> got;
  dm::ResourceHeader rh;
  dm::ResourceBody body;
  // Runs until NextResource returns an error, which includes the normal end of the records. An A
  // record is reduced to the last byte of its address, 7 here.
  for (base::Error e; !(e = p.NextResource(rh));) {
    ASSERT_FALSE(p.Body(rh, body));
    got.push_back(
        rh.Name.String() + " " +
        (rh.Type == dm::kTypeCNAME ? body.Target.String() : std::to_string(body.Addr[3])));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("www.chain.example. edge.cdn.example.",
                                          "edge.cdn.example. node7.edge.cdn.example.",
                                          "node7.edge.cdn.example. 7"));
}

TEST_F(MessageCacheTest, RefusedResponses) {
  // The query used below has ID 7 and asks for example.com. In the last case the header takes 12
  // bytes and the question 17, so the answer begins at byte 29; its uncompressed owner name needs
  // 13 more, up to 42, and the cut at 40 falls inside it. The error is therefore about the
  // answer's header, not its body.
  struct Case {
    std::string resp;
    const char* err;
  } cases[] = {
      {AResponse("example.com.", 8, {60}), "response ID doesn't match query ID"},
      {"abc", "reading header in response: "},
      {Message(7, 0x8180, {}), "reading 1st question in response: "},
      {Message(7, 0x8180, {{"example.com.", 1}, {"example.com.", 28}}),
       "unexpected 2nd question in response"},
      {AResponse("example.net.", 7, {60}),
       "response question name \"example.net.\" != question name \"example.com.\""},
      {AResponse("example.com.", 7, {60}).substr(0, 40), "reading answer: "},
  };
  for (const auto& c : cases) {
    base::Error err = c_.AddCacheEntry(Query("example.com."), c.resp);
    ASSERT_TRUE(err) << c.err;
    EXPECT_THAT(err.String(), HasSubstr(c.err));
  }
  EXPECT_EQ(c_.Len(), 0u);
}

TEST_F(MessageCacheTest, NegativeAnswersAreNeverServed) {
  // 0x8183 carries RCODE 3 (NXDOMAIN), and there are no answers to take a TTL from, so the stored
  // expiry stays zero. Adding succeeds and Len is 1 until the first lookup finds the entry expired
  // and removes it.
  std::string nx = Message(7, 0x8183, {{"gone.example.", dm::kTypeA}});
  ASSERT_FALSE(c_.AddCacheEntry(Query("gone.example."), nx));
  EXPECT_EQ(c_.Len(), 1u);
  StringWriter w;
  EXPECT_EQ(Reply(Query("gone.example."), w).String(), "cache miss");
  EXPECT_EQ(c_.Len(), 0u);
}

TEST_F(MessageCacheTest, LeastRecentlyUsedEvicted) {
  // 501 entries are one more than the default limit. After i = 1 the order is h0, h1; later
  // additions go in front of both, so adding h500 pushes out h1 at the tail while h0 stays.
  for (int i = 0; i < 501; i++) {
    std::string n = base::Sprintf("h%d.example.", i);
    ASSERT_FALSE(c_.AddCacheEntry(Query(n), AResponse(n, 7, {60})));
    if (i == 0) {
      StringWriter w;
      ASSERT_FALSE(Reply(Query(n), w));
    }
    if (i == 1) {  // touch h0 so that h1 is the oldest
      StringWriter w;
      ASSERT_FALSE(Reply(Query("h0.example."), w));
    }
  }
  EXPECT_EQ(c_.Len(), 500u);
  StringWriter w;
  EXPECT_TRUE(Reply(Query("h1.example."), w));
  EXPECT_FALSE(Reply(Query("h0.example."), w));
  EXPECT_FALSE(Reply(Query("h500.example."), w));
  c_.Flush();
  EXPECT_EQ(c_.Len(), 0u);
}

// dig's queries (with EDNS), unbound's answers: the second dig is answered from the cache and
// dig reads the reply.
TEST(MessageCachePeer, DigThroughCachingRelay) {
  testing::Unbound u({"multi.dial.test. 300 IN A 192.0.2.1", "multi.dial.test. 300 IN A 192.0.2.2",
                      "multi.dial.test. 300 IN A 192.0.2.3"});
  LK_REQUIRE_UNBOUND(u);
  // The skip and the ASSERT that can leave the test must come before the thread starts, because
  // destroying a std::thread that has not been joined ends the program.
  if (std::system("command -v dig >/dev/null") != 0) GTEST_SKIP() << "dig is not installed";
  auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  int port = (*pc)->LocalAddr().IP.Port();
  MessageCache cache;
  std::atomic<int> hits{0};
  std::thread relay([&] {
    auto up = base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto server = base::netip::ParseAddrPort(u.Addr());
    // Two rounds match the two dig runs, each limited to one try. The deadline makes the thread
    // return if a query never comes, so that join does not wait forever.
    for (int i = 0; i < 2; i++) {
      uint8_t buf[1500];
      (*pc)->SetDeadline(base::Now().Add(10 * base::Second));
      auto r = (*pc)->ReadFrom(buf);
      if (!r) return;
      // Copied out because buf is reused for the upstream answer while q is still needed to store
      // it.
      std::string q(reinterpret_cast<char*>(buf), r->first);
      StringWriter w;
      if (!cache.ReplyFromCache(w, q)) {
        hits++;
        (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(w.out.data()), w.out.size()),
                       r->second);
        continue;
      }
      (*up)->SetDeadline(base::Now().Add(5 * base::Second));
      (*up)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), *server);
      auto a = (*up)->ReadFrom(buf);
      if (!a) return;
      std::string resp(reinterpret_cast<char*>(buf), a->first);
      EXPECT_FALSE(cache.AddCacheEntry(q, resp));
      (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()),
                     r->second);
    }
  });
  std::string dig =
      base::Sprintf("dig @127.0.0.1 -p %d MULTI.dial.test A +tries=1 +time=3 2>&1", port);
  std::string first = testing::Output(dig);
  std::string second = testing::Output(dig);
  relay.join();
  EXPECT_EQ(hits, 1);
  EXPECT_THAT(first, HasSubstr("status: NOERROR"));
  EXPECT_THAT(second, HasSubstr("status: NOERROR"));
  EXPECT_THAT(second, HasSubstr("ANSWER: 3"));
  EXPECT_THAT(second, HasSubstr("192.0.2.3"));
  // The cached reply sets QR alone, so dig lists no other flag. Together with the single upstream
  // query this shows that the second answer came from the cache.
  EXPECT_THAT(second, HasSubstr("flags: qr;"));
  EXPECT_EQ(u.Queries(), 1);
}

}  // namespace
}  // namespace net::dnscache
