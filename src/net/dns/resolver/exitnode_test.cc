#include "net/dns/resolver/exitnode.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "health/tracker.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/testutil_test.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"

namespace net::dns::resolver {
namespace {

namespace dm = dnsmessage;
using base::netip::Addr;
using base::netip::MustParseAddr;
using testutil::Bytes;
using testutil::MakeQuery;
using testutil::ReadReply;

base::Error notFound() { return base::MakeError<hostLookupError>("lookup: no such host", true); }

// Answers from a table; records every lookup as "KIND arg".
class fakeHost final : public hostResolver {
 public:
  base::Result<std::vector<Addr>> LookupIP(const base::Context&, std::string_view network,
                                           std::string_view name) override {
    calls.push_back(std::string(network) + " " + std::string(name));
    if (err) return std::unexpected(err);
    return ips;
  }
  base::Result<std::vector<std::string>> LookupNS(const base::Context&,
                                                  std::string_view name) override {
    return strs("NS", name);
  }
  base::Result<std::string> LookupCNAME(const base::Context&, std::string_view name) override {
    auto v = strs("CNAME", name);
    if (!v) return std::unexpected(v.error());
    return v->front();
  }
  base::Result<std::vector<std::string>> LookupAddr(const base::Context&,
                                                    std::string_view addr) override {
    return strs("PTR", addr);
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) override {
    return strs("TXT", name);
  }
  base::Result<std::vector<srvEntry>> LookupSRV(const base::Context&,
                                                std::string_view name) override {
    calls.push_back("SRV " + std::string(name));
    if (err) return std::unexpected(err);
    return std::vector<srvEntry>{{10, 20, 5060, "sip.exit.test."}};
  }

  base::Result<std::vector<std::string>> strs(std::string kind, std::string_view arg) {
    calls.push_back(kind + " " + std::string(arg));
    if (err) return std::unexpected(err);
    return texts;
  }

  std::vector<Addr> ips;
  std::vector<std::string> texts;
  base::Error err;
  std::vector<std::string> calls;
};

std::string QueryOfClass(std::string_view name, uint16_t type, uint16_t cls) {
  std::string buf;
  dm::Header h;
  h.ID = 7;
  h.RecursionDesired = true;
  dm::Builder b(buf, h, false);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::FromText(name).value(), type, cls}));
  EXPECT_FALSE(b.Finish());
  return buf;
}

TEST(ExitNodeDNS, AnswersThroughHostResolver) {
  const std::string v6ptr =
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  struct Case {
    std::string name{};
    std::string qname{};
    uint16_t type{};
    std::vector<std::string> ips{}, texts{};
    base::Error err{};
    std::string wantCall{};
    int wantRCode = 0;
    std::vector<std::string> wantAnswers{};
    std::string wantErr{};  // an error instead of a reply
  };
  std::vector<Case> cases = {
      {.name = "A: every address, mapped ones as IPv4, TTL 5",
       .qname = "Two.Exit.Test.",
       .type = dm::kTypeA,
       .ips = {"192.0.2.1", "::ffff:192.0.2.2"},
       .wantCall = "ip4 Two.Exit.Test.",
       .wantAnswers = {"A 5 192.0.2.1", "A 5 192.0.2.2"}},
      {.name = "AAAA",
       .qname = "six.exit.test.",
       .type = dm::kTypeAAAA,
       .ips = {"2001:db8::6"},
       .wantCall = "ip6 six.exit.test.",
       .wantAnswers = {"AAAA 5 2001:db8:0:0:0:0:0:6"}},
      {.name = "PTR under in-addr.arpa looks up the address",
       .qname = "1.0.0.10.in-addr.arpa.",
       .type = dm::kTypePTR,
       .texts = {"host.exit.test"},
       .wantCall = "PTR 10.0.0.1",
       .wantAnswers = {"PTR 5 host.exit.test."}},
      {.name = "PTR under ip6.arpa",
       .qname = v6ptr,
       .type = dm::kTypePTR,
       .texts = {"v6.exit.test."},
       .wantCall = "PTR 2001:db8::1",
       .wantAnswers = {"PTR 5 v6.exit.test."}},
      {.name = "TXT",
       .qname = "t.exit.test.",
       .type = dm::kTypeTXT,
       .texts = {"hello"},
       .wantCall = "TXT t.exit.test.",
       .wantAnswers = {"TXT 5 hello"}},
      {.name = "NS",
       .qname = "exit.test.",
       .type = dm::kTypeNS,
       .texts = {"ns1.exit.test."},
       .wantCall = "NS exit.test.",
       .wantAnswers = {"2 5 "}},
      {.name = "CNAME",
       .qname = "c.exit.test.",
       .type = dm::kTypeCNAME,
       .texts = {"real.exit.test."},
       .wantCall = "CNAME c.exit.test.",
       .wantAnswers = {"5 5 "}},
      {.name = "SRV of the name itself",
       .qname = "_sip._udp.exit.test.",
       .type = dm::kTypeSRV,
       .wantCall = "SRV _sip._udp.exit.test.",
       .wantAnswers = {"33 5 "}},
      {.name = "not found is NXDOMAIN, not an error",
       .qname = "gone.exit.test.",
       .type = dm::kTypeA,
       .err = notFound(),
       .wantCall = "ip4 gone.exit.test.",
       .wantRCode = 3},
      {.name = "no record of the type is NXDOMAIN too",
       .qname = "t.exit.test.",
       .type = dm::kTypeTXT,
       .err = notFound(),
       .wantCall = "TXT t.exit.test.",
       .wantRCode = 3},
      {.name = "another failure is returned, no reply",
       .qname = "slow.exit.test.",
       .type = dm::kTypeA,
       .err = base::NewError("i/o timeout"),
       .wantCall = "ip4 slow.exit.test.",
       .wantErr = "i/o timeout"},
      {.name = "MX is not served",
       .qname = "m.exit.test.",
       .type = dm::kTypeMX,
       .wantErr = "unsupported record type TypeMX"},
      {.name = "upper-case reverse suffix",
       .qname = "1.0.0.10.IN-ADDR.ARPA.",
       .type = dm::kTypePTR,
       .wantErr = "bogus PTR name"},
      {.name = "PTR of a forward name",
       .qname = "host.exit.test.",
       .type = dm::kTypePTR,
       .wantErr = "bogus PTR name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    for (const auto& ip : c.ips) h.ips.push_back(MustParseAddr(ip));
    h.texts = c.texts;
    h.err = c.err;
    auto q = MakeQuery(c.qname, c.type);
    auto resp = parseExitNodeQuery(Bytes(q));
    ASSERT_TRUE(resp);
    auto out =
        handleExitNodeDNSQueryWithNetPkg(base::Background(), types::logger::Discard, &h, *resp);
    EXPECT_EQ(h.calls, c.wantCall.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.wantCall});
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().String(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(out) << out.error().String();
    auto r = ReadReply(Bytes(*out));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.RCode, c.wantRCode);
    EXPECT_TRUE(r.h.Authoritative);
    EXPECT_TRUE(r.h.RecursionAvailable);
    EXPECT_EQ(r.qname, c.qname);
    EXPECT_EQ(r.answers, c.wantAnswers);
    EXPECT_TRUE(r.authority.empty());
  }
  // A question outside class IN.
  auto ch = parseExitNodeQuery(Bytes(QueryOfClass("x.exit.test.", dm::kTypeA, 3)));
  ASSERT_TRUE(ch);
  fakeHost h;
  auto out = handleExitNodeDNSQueryWithNetPkg(base::Background(), types::logger::Discard, &h, *ch);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().String(), "unsupported class");
  EXPECT_TRUE(h.calls.empty());
}

TEST(ExitNodeDNS, UnARPA) {
  struct Case {
    std::string in{}, want{};
    bool ok{};
  };
  const std::string v6 =
      "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa.";
  std::string mapped = "1.0.0.0.0.0.a.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.";
  std::string badNibble = v6;
  badNibble[0] = 'g';
  std::string badDot = v6;
  badDot[1] = 'x';
  std::vector<Case> cases = {
      {"1.0.0.10.in-addr.arpa.", "10.0.0.1", true},
      {v6, "4321:0:1:2:3:4:567:89ab", true},
      {mapped, "10.0.0.1", true},
      {"1.0.10.in-addr.arpa.", "", false},
      {"x.1.0.0.10.in-addr.arpa.", "", false},
      {"1.0.0.10.IN-ADDR.ARPA.", "", false},
      {badNibble, "", false},
      {badDot, "", false},
      {v6.substr(2), "", false},
      {"example.com.", "", false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = unARPA(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

int64_t MetricValue(std::string_view name) {
  auto m = util::clientmetric::GetOrNew(name, util::clientmetric::Type::Counter);
  return m ? (*m)->Value() : -1;
}

TEST(ExitNodeDNS, HandlePeerDNSQueryFilterAndBadQuery) {
  auto bus = util::eventbus::New();
  auto d = std::make_shared<net::lkdial::Dialer>();
  d->SetNetMon(net::netmon::Monitor::NewStatic());
  auto r = Resolver::New(types::logger::Discard, nullptr, d, health::NewTracker(bus), nullptr);
  const auto from = base::netip::AddrPortFrom(MustParseAddr("100.64.0.2"), 1234);
  const int64_t queries = MetricValue("dns_exit_node_query");
  const int64_t refused = MetricValue("dns_exit_node_error_name");
  std::vector<std::string> asked;
  auto deny = [&](std::string_view name) {
    asked.emplace_back(name);
    return false;
  };
  // Refused whatever the type, even one the service cannot answer.
  for (uint16_t t : {dm::kTypeA, dm::kTypeMX}) {
    auto out =
        r->HandlePeerDNSQuery(base::Background(), Bytes(MakeQuery("Blocked.Test.", t)), from, deny);
    ASSERT_TRUE(out) << out.error().String();
    auto rep = ReadReply(Bytes(*out));
    EXPECT_EQ(rep.h.RCode, 5);
    EXPECT_TRUE(rep.answers.empty());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"Blocked.Test.", "Blocked.Test."}));
  for (const auto& bad :
       {std::string("\x01\x02\x03"), MakeQuery("a.test.", 1, {.response = true})}) {
    auto out = r->HandlePeerDNSQuery(base::Background(), Bytes(bad), from, deny);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().String(), "bad query");
  }
  EXPECT_EQ(MetricValue("dns_exit_node_query"), queries + 4);
  EXPECT_EQ(MetricValue("dns_exit_node_error_name"), refused + 2);
  r->Close();
}

// A UDP socket on a free loopback port.
int LoopbackUDP(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A name server on a loopback UDP port that answers every query with the query's header (as a
// response) and question, then the records of answers; counts the queries it gets.
class stubUpstream {
 public:
  explicit stubUpstream(std::string answers, uint16_t ancount)
      : answers_(std::move(answers)), ancount_(ancount) {
    fd_ = LoopbackUDP(&port_);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~stubUpstream() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  base::netip::AddrPort Addr() const {
    return base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), port_);
  }
  int Queries() const { return queries_.load(); }
  // The reply to query.
  std::string ReplyTo(std::string query) const {
    query[2] = char(uint8_t(query[2]) | 0x80);  // QR
    query[6] = char(ancount_ >> 8);
    query[7] = char(ancount_ & 0xff);
    return query + answers_;
  }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      queries_++;
      const std::string out = ReplyTo(std::string(buf, size_t(n)));
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  const std::string answers_;
  const uint16_t ancount_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// One answer record owned by the question name (a compression pointer to offset 12).
std::string Record(uint16_t type, uint32_t ttl, const std::string& rdata) {
  std::string r = {'\xc0', '\x0c', char(type >> 8), char(type & 0xff), 0, 1};
  for (int sh : {24, 16, 8, 0}) r += char((ttl >> sh) & 0xff);
  r += char(rdata.size() >> 8);
  r += char(rdata.size() & 0xff);
  return r + rdata;
}

TEST(ExitNodeDNS, ForwardedPeerQueriesKeepTheUpstreamReplyAsItIs) {
  // An A answer with the upstream's TTL and an HTTPS record (priority 1, target ".", alpn h2,
  // ipv4hint): the exit-node service would answer the first with TTL 5 and fail the second.
  const std::string a = Record(dm::kTypeA, 3600, std::string("\xc0\x00\x02\x09", 4));
  const std::string https =
      Record(65, 1800,
             std::string("\x00\x01\x00"                       // priority 1, target "."
                         "\x00\x01\x00\x03\x02h2"             // alpn: h2
                         "\x00\x04\x00\x04\xc0\x00\x02\x09",  // ipv4hint: 192.0.2.9
                         18));
  struct Case {
    uint16_t type;
    std::string answers;
  } cases[] = {{dm::kTypeA, a}, {65, https}};
  auto allowUp = [](std::string_view n) { return n.ends_with("up.test."); };
  for (const auto& c : cases) {
    stubUpstream up(c.answers, 1);
    auto raw = newSystemRawResolver({up.Addr()});
    const std::string q = MakeQuery("Www.up.test.", c.type);
    auto out = forwardPeerDNSQuery(base::Background(), Bytes(q), allowUp, raw.get());
    ASSERT_TRUE(out) << c.type << ": " << out.error().String();
    EXPECT_EQ(*out, up.ReplyTo(q)) << c.type;
    EXPECT_EQ(ReadReply(Bytes(*out)).answers,
              std::vector<std::string>{c.type == 65 ? "65 1800 " : "A 3600 192.0.2.9"});
  }

  // A name the filter rejects is REFUSED here; a query that does not parse, or whose records
  // the filter would not all see, fails: none reaches the upstream.
  stubUpstream up(a, 1);
  auto raw = newSystemRawResolver({up.Addr()});
  auto out = forwardPeerDNSQuery(base::Background(), Bytes(MakeQuery("other.test.", 1)), allowUp,
                                 raw.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadReply(Bytes(*out)).h.RCode, dm::kRCodeRefused);
  const std::string ok = MakeQuery("www.up.test.", 1);
  std::string twoQuestions = ok + std::string("\x05other\x04test\x00\x00\x01\x00\x01", 16);
  twoQuestions[5] = 2;
  std::string update = ok;  // opcode 5
  update[2] = char((uint8_t(update[2]) & 0x87) | 5 << 3);
  std::string withAnswer = ok + a;
  withAnswer[7] = 1;
  std::string withAuthority = ok + a;
  withAuthority[9] = 1;
  for (const std::string& bad :
       {std::string("\x01\x02\x03"), twoQuestions, update, withAnswer, withAuthority}) {
    out = forwardPeerDNSQuery(base::Background(), Bytes(bad), allowUp, raw.get());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().String(), "bad query");
  }
  EXPECT_EQ(up.Queries(), 0);
  // An EDNS query (an OPT record among the additional ones) goes out as it came.
  const std::string edns = MakeQuery("www.up.test.", 1, {.udpSize = 1232});
  out = forwardPeerDNSQuery(base::Background(), Bytes(edns), allowUp, raw.get());
  ASSERT_TRUE(out) << out.error().String();
  EXPECT_EQ(*out, up.ReplyTo(edns));

  // An upstream that never answers: the caller's deadline ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  uint16_t quietPort = 0;
  const int quiet = LoopbackUDP(&quietPort);
  auto silent =
      newSystemRawResolver({base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), quietPort)});
  const auto t0 = std::chrono::steady_clock::now();
  out = forwardPeerDNSQuery(ctx, Bytes(MakeQuery("www.up.test.", 1)), allowUp, silent.get());
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded)) << out.error().String();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(quiet);
}

TEST(ExitNodeDNS, LookupThreadsAreBoundedAndKeepTheirSlotAfterTheCallerGivesUp) {
  detail::lookupSlots slots(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  auto blocker = [&]() -> base::Result<int> {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return 7;
  };
  // Two callers give up while their lookups still run; the lookups keep both slots.
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::Millisecond);
    auto r = detail::bounded<int>(ctx, slots, blocker);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().String();
    cancel();
  }
  EXPECT_EQ(slots.InUse(), 2u);
  // A third waits for a slot and gives up without starting a thread.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::Millisecond);
    bool ran = false;
    auto r = detail::bounded<int>(ctx, slots, [&]() -> base::Result<int> {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
    EXPECT_FALSE(ran);
    cancel();
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(started, 2);
    release = true;
  }
  cv.notify_all();
  // The finished lookups give their slots back; the next one runs.
  auto r = detail::bounded<int>(base::Background(), slots, [] { return base::Result<int>(3); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  for (int i = 0; i < 200 && slots.InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slots.InUse(), 0u);
}

// The system's resolver against dnsmasq: the test binary runs itself again in private mount and
// network namespaces whose /etc/resolv.conf points at a dnsmasq serving the records below.
constexpr const char* kInnerEnv = "LK_EXITNODE_DNSMASQ_INNER";

TEST(ExitNodeDNS, DnsmasqRecords) {
  if (getenv(kInnerEnv) == nullptr) {
    LK_NETTEST_REQUIRE_ROOT();
    if (::testing::nettest::Shell("command -v dnsmasq unshare").first != 0) {
      GTEST_SKIP() << "dnsmasq or unshare missing";
    }
    ::testing::TmpName dir("exitdns.XXXXXX");
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string script =
        "ip link set lo up && mount --bind " + d +
        "/resolv.conf /etc/resolv.conf && "
        "dnsmasq --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces "
        "--pid-file=" +
        d +
        "/dnsmasq.pid "
        "--host-record=two.exit.test,192.0.2.1 --host-record=two.exit.test,192.0.2.2 "
        "--host-record=six.exit.test,2001:db8::6 --txt-record=t.exit.test,hello "
        "--srv-host=_sip._udp.exit.test,sip.exit.test,5060,10,20 "
        "--ptr-record=1.0.0.10.in-addr.arpa,host.exit.test "
        "--cname=c.exit.test,two.exit.test --host-record=only4.exit.test,192.0.2.4 "
        "--host-record=cut,192.0.2.9 --txt-record=cut,leak "
        "--local=/exit.test/ && { " +
        kInnerEnv + "=1 timeout 60 " + self +
        " --gtest_filter=ExitNodeDNS.DnsmasqRecords; rc=$?; kill $(cat " + d +
        "/dnsmasq.pid); exit $rc; }";
    auto [rc, out] = ::testing::nettest::Shell(
        "unshare --mount --net --propagation private sh -c '" + script + "' 2>&1");
    ::testing::nettest::Shell("rm -rf " + d);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  struct Case {
    std::string qname{};
    uint16_t type{};
    int wantRCode{};
    std::vector<std::string> wantAnswers{};
  };
  std::vector<Case> cases = {
      {"six.exit.test.", dm::kTypeAAAA, 0, {"AAAA 5 2001:db8:0:0:0:0:0:6"}},
      {"t.exit.test.", dm::kTypeTXT, 0, {"TXT 5 hello"}},
      {"_sip._udp.exit.test.", dm::kTypeSRV, 0, {"33 5 "}},
      {"1.0.0.10.in-addr.arpa.", dm::kTypePTR, 0, {"PTR 5 host.exit.test."}},
      {"c.exit.test.", dm::kTypeCNAME, 0, {"5 5 "}},
      {"gone.exit.test.", dm::kTypeA, 3, {}},      // NXDOMAIN
      {"only4.exit.test.", dm::kTypeAAAA, 3, {}},  // NODATA
      {"six.exit.test.", dm::kTypeTXT, 3, {}},     // NODATA through res_nquery
      // A zero byte must not cut the name short to the existing "cut".
      {std::string("cut\0.exit.test.", 15), dm::kTypeA, 3, {}},
      {std::string("cut\0.exit.test.", 15), dm::kTypeTXT, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
    auto resp = parseExitNodeQuery(Bytes(MakeQuery(c.qname, c.type)));
    ASSERT_TRUE(resp);
    auto out = handleExitNodeDNSQueryWithNetPkg(ctx, types::logger::Discard, nullptr, *resp);
    cancel();
    ASSERT_TRUE(out) << out.error().String();
    auto r = ReadReply(Bytes(*out));
    EXPECT_EQ(r.h.RCode, c.wantRCode);
    EXPECT_EQ(r.answers, c.wantAnswers);
  }
  // Both addresses of a name, in either order.
  auto resp = parseExitNodeQuery(Bytes(MakeQuery("two.exit.test.", dm::kTypeA)));
  ASSERT_TRUE(resp);
  auto out =
      handleExitNodeDNSQueryWithNetPkg(base::Background(), types::logger::Discard, nullptr, *resp);
  ASSERT_TRUE(out) << out.error().String();
  auto r = ReadReply(Bytes(*out));
  std::sort(r.answers.begin(), r.answers.end());
  EXPECT_EQ(r.answers, (std::vector<std::string>{"A 5 192.0.2.1", "A 5 192.0.2.2"}));
}

}  // namespace
}  // namespace net::dns::resolver
