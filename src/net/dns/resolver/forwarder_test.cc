/*
 * Runs the forwarder against faked transports, scripted loopback sockets and a real unbound, and
 * checks the answers by bytes, size, flags or error text. FwdFixture puts a forwarder on a fake
 * clock and sends a query through forwardWithDestChan; the routing, stagger and failure tests
 * replace the transport with a lambda there. The plain-DNS tests mostly go one layer lower: they
 * build a forwardQuery with Query, call send or sendTCP against scriptedUpstream, and then close
 * the query's pool themselves. Answer turns a query into its reply, and serves both as what an
 * upstream sends and as what the client must get. A test that moves the fake clock first waits
 * with BlockUntil for the delayed tasks to sleep on it, or the delay would be measured from a
 * later time.
 */
#include "net/dns/resolver/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/http/client_testutil.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "control/controlknobs/controlknobs.h"
#include "health/tracker.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/fwdlog/fwdlog.h"
#include "net/dns/resolver/testutil_test.h"
#include "net/dnscache/testutil_test.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "tempfork/httprec/httprec.h"
#include "testing/tmpdir.h"
#include "util/eventbus/eventbus.h"

namespace net::dns::resolver {
namespace {

namespace dm = dnsmessage;
using testutil::MakeQuery;
using testutil::QueryOpts;
using testutil::ReadReply;
using testutil::upstream;
using util::dnsname::FQDN;

// f is declared last so that it is destroyed first. Its destructor waits for the tasks of ended
// queries, and those can still use the clock, the knobs, mu and logs, so a new member that the
// forwarder points to belongs above f.
struct FwdFixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<health::Tracker> health = health::NewTracker(bus);
  control::controlknobs::Knobs knobs;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<forwarder> f;
  FwdFixture() {
    auto d = std::make_shared<net::lkdial::Dialer>();
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    // The forwarder keeps this lambda, and it holds the fixture's address; the mutex member keeps
    // the fixture from being copied or moved. The lock is needed because concurrent queries and
    // their upstream tasks can log at the same time.
    types::logger::Logf logf = [this](std::string_view fm, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      logs.push_back(types::logger::FormatLine(fm, a));
    };
    f = std::make_unique<forwarder>(logf, net::netmon::Monitor::NewStatic(), nullptr, d, health,
                                    &knobs);
    // Must come before the first query. From here on the start delays and the 2 s TCP start pass
    // only when a test calls Advance, while the timeout in Forward is not tied to this clock.
    f->setClockForTest(&clock);
  }
  // Forwards q on a capacity-1 queue; the answer, or the error.
  base::Result<std::string> Forward(const std::string& q, std::span<const resolverAndDelay> rr = {},
                                    base::Duration timeout = 5 * base::Second,
                                    std::string family = "udp") {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    // Nobody reads until forwardWithDestChan has returned on this same thread, so the answer needs
    // a free slot; without one the hand-over would wait until the timeout.
    base::Chan<packet> ch(1);
    auto err = f->forwardWithDestChan(ctx, ch, {q, family, {}}, rr);
    cancel();
    if (err) return base::Unexpected(err);
    // Success promises one queued answer. TryRecv turns a broken promise into an error the test
    // can print, where a blocking read would hang.
    auto p = ch.TryRecv();
    if (!p) return base::Unexpected(base::NewError("no answer queued"));
    return p->bs;
  }
};

// The query's bytes as an answer: response bit, rcode, optional TC, padded with zeros to size.
std::string Answer(std::string_view q, int rcode = 0, size_t size = 0, bool tc = false) {
  // q must hold at least the four bytes touched below.
  std::string a(q);
  // Byte 2 of a DNS header carries the response bit (0x80), TC (0x02) and recursion-desired
  // (0x01). Or-ing keeps the query's own bits: 0x01 becomes 0x81, or 0x83 with tc.
  a[2] = static_cast<char>(a[2] | 0x80 | (tc ? 0x02 : 0));
  // The rcode is the low four bits of byte 3; the upper four stay as the query had them, so 0x20
  // with rcode 2 gives 0x22.
  a[3] = static_cast<char>((a[3] & 0xf0) | rcode);
  // A size up to the query's length, such as the default 0, leaves the length alone. The header's
  // record counts are not touched, so the padding is trailing bytes and not records; a test can
  // ask for any length at or above the query's.
  if (a.size() < size) a.resize(size, '\0');
  return a;
}

// The cast avoids sign extension: where char is signed, 0x81 would widen to a negative int.
uint8_t Flags2(std::string_view a) { return static_cast<uint8_t>(a[2]); }
bool TC(std::string_view a) { return (Flags2(a) & 0x02) != 0; }

// The scheme handlers are registered after setRoutes and still take effect, so they are applied at
// lookup and not baked into the route table.
TEST(Forwarder, RouteLookupAndUpgrade) {
  FwdFixture fx;
  std::map<FQDN, std::vector<types::dnstype::Resolver>> routes;
  routes[FQDN("corp.example.")] = {upstream("192.0.2.10")};
  routes[FQDN(".")] = {upstream("1.1.1.1"), upstream("1.0.0.1"), upstream("2606:4700:4700::1111"),
                       upstream("1.1.1.1")};
  routes[FQDN("only.test.")] = {upstream("2a07:a8c0::ab:c123"), upstream("192.0.2.7:5353")};
  routes[FQDN("schemed.corp.example.")] = {upstream("drop:x"), upstream("err:y")};
  fx.f->setRoutes(routes, true);
  // Two ways for a handler to drop an upstream: an empty address drops it, and an error drops it
  // with a log line, which is looked for at the end of the test.
  ASSERT_FALSE(fx.f->RegisterCustomScheme(
      "drop", [](std::string_view) { return base::Result<std::string>(std::string()); }));
  ASSERT_FALSE(fx.f->RegisterCustomScheme("err", [](std::string_view) {
    return base::Result<std::string>(base::Unexpected(base::NewError("nope")));
  }));
  // The name is already taken, so this fails whatever handler it brings. The first handler stays
  // in place, as the "nope" log line checked below shows.
  EXPECT_EQ(fx.f->RegisterCustomScheme("err", nullptr).String(),
            "scheme \"err\" already registered");

  // Renders a lookup as "address@delay in ms", separated by spaces, so that order, delays and the
  // number of entries can be compared as one string.
  auto text = [&](const char* name) {
    std::string s;
    for (const auto& r : fx.f->resolvers(FQDN(name))) {
      if (!s.empty()) s += " ";
      s += r.name.Addr + "@" + std::to_string(r.startDelay.Milliseconds());
    }
    return s;
  };
  const std::string root = text("other.org.");
  EXPECT_EQ(root.substr(0, 8), "https://") << root;
  EXPECT_NE(root.find("@0 1.1.1.1@500 1.0.0.1@700 2606:4700:4700::1111@500 1.1.1.1@700"),
            std::string::npos)
      << root;
  // Four separators mean five entries: the DoH URL and the four plain upstreams.
  EXPECT_EQ(std::count(root.begin(), root.end(), ' '), 4) << "one DoH entry: " << root;
  struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"corp.example.", "192.0.2.10@0"},
      {"a.b.corp.example.", "192.0.2.10@0"},
      {"xcorp.example.", root},                   // no dot before the suffix
      {"schemed.corp.example.", "192.0.2.10@0"},  // every upstream dropped: falls through
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.name), c.want) << c.name;
  // A DoH-only provider's plain address is dropped; its DoH URL stays first.
  auto only = fx.f->resolvers(FQDN("x.only.test."));
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0].name.Addr.substr(0, 8), "https://");
  EXPECT_EQ(only[1].name.Addr, "192.0.2.7:5353");
  std::lock_guard lk(fx.mu);
  EXPECT_NE(std::find(fx.logs.begin(), fx.logs.end(),
                      "forward: error from custom scheme handler, skipping resolver : nope"),
            fx.logs.end());
}

// Public-provider upstreams start over DoH at once and over plain DNS only 500 ms (first of a
// family) or 700 ms (further ones) later.
TEST(Forwarder, StaggerOnFakeClock) {
  FwdFixture fx;
  fx.f->setRoutes({{FQDN("."), {upstream("1.1.1.1"), upstream("1.0.0.1")}}}, true);
  std::mutex mu;
  std::vector<std::string> started;
  fx.f->setSendFuncForTest([&](const base::Context&, const packet& q, const resolverAndDelay& up) {
    std::lock_guard lk(mu);
    started.push_back(up.name.Addr);
    if (up.name.Addr == "1.0.0.1") return base::Result<std::string>(Answer(q.bs));
    return base::Result<std::string>(base::Unexpected(base::NewError("down")));
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return started.size();
  };
  // Polls in real time for up to about a second, because Advance wakes tasks that run on other
  // threads. It returns the count so that a failed expectation shows how far the race got.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 500 && count() < n; i++) usleep(2000);
    return count();
  };
  std::string q = MakeQuery("www.example.com.", dm::kTypeA);
  base::Result<std::string> res;
  std::thread t([&] { res = fx.Forward(q); });
  // Must precede the first Advance: a task that began its wait after it would measure its delay
  // from the moved clock and start too late.
  ASSERT_TRUE(fx.clock.BlockUntil(2));  // the two delayed upstreams wait
  EXPECT_EQ(waitFor(1), 1u);
  fx.clock.Advance(499 * base::Millisecond);
  // Real time in which an upstream that starts too early at 499 ms would show up in the count.
  usleep(20000);
  EXPECT_EQ(count(), 1u);
  fx.clock.Advance(base::Millisecond);
  EXPECT_EQ(waitFor(2), 2u);
  // The clock stands at 499 + 1 = 500 ms, so another 200 reaches the 700 ms start of 1.0.0.1.
  fx.clock.Advance(200 * base::Millisecond);
  EXPECT_EQ(waitFor(3), 3u);
  t.join();
  ASSERT_TRUE(res) << res.error().String();
  EXPECT_EQ(*res, Answer(q));
  std::lock_guard lk(mu);
  EXPECT_EQ(started[0].substr(0, 8), "https://");
  EXPECT_EQ(started[1], "1.1.1.1");
  EXPECT_EQ(started[2], "1.0.0.1");
}

// When every upstream fails, the first error decides the answer.
TEST(Forwarder, AllFailedAnswerOrder) {
  std::string q = MakeQuery("www.example.com.", dm::kTypeA);
  // The marker is one byte beyond the query's length. A relayed upstream answer is thus q.size() +
  // 1 bytes long and ends in the marker, which tells it from an answer the forwarder builds
  // itself.
  auto rc = [&](int code, char marker) {
    std::string a = Answer(q, code, q.size() + 1);
    a.back() = marker;
    return base::Error(std::make_shared<rcodeResponseError>(code, a));
  };
  auto connFail = base::NewError("connection refused");
  // A leading SERVFAIL is relayed even when a connection error follows. REFUSED is relayed when
  // both upstreams refuse, but followed by a connection error it gives way to a built SERVFAIL,
  // hence rcode 2 in the last row.
  struct {
    const char* name;
    base::Error first, second;
    int wantRcode;
    char wantMarker;  // 0: a built answer
  } cases[] = {
      {"servfail then conn", rc(2, 'a'), connFail, 2, 'a'},
      {"conn then servfail", connFail, rc(2, 'b'), 2, 0},
      {"refused twice", rc(5, 'a'), rc(5, 'b'), 5, 'a'},
      {"refused then conn", rc(5, 'a'), connFail, 2, 0},
  };
  for (const auto& c : cases) {
    FwdFixture fx;
    std::atomic<bool> firstDone{false};
    fx.f->setSendFuncForTest([&](const base::Context&, const packet&, const resolverAndDelay& up) {
      if (up.name.Addr == "192.0.2.1") {
        firstDone = true;
        return base::Result<std::string>(base::Unexpected(c.first));
      }
      usleep(50000);  // lets the first error reach the forwarder first
      return base::Result<std::string>(base::Unexpected(c.second));
    });
    // The 10 ms delay is on the fake clock, so the second upstream cannot start until the first
    // has been seen to run; this fixes which error is first.
    resolverAndDelay rr[] = {{upstream("192.0.2.1"), base::Duration()},
                             {upstream("192.0.2.2"), 10 * base::Millisecond}};
    base::Result<std::string> res;
    std::thread t([&] { res = fx.Forward(q, rr); });
    // One waiter is expected, the second upstream; the first has no delay and does not sleep on
    // the clock.
    ASSERT_TRUE(fx.clock.BlockUntil(1));
    for (int i = 0; i < 500 && !firstDone; i++) usleep(2000);
    fx.clock.Advance(10 * base::Millisecond);
    t.join();
    ASSERT_TRUE(res) << c.name << ": " << res.error().String();
    EXPECT_EQ(res->at(3) & 0x0f, c.wantRcode) << c.name;
    if (c.wantMarker) {
      EXPECT_EQ(res->back(), c.wantMarker) << c.name << ": relayed byte for byte";
    } else {
      // A built answer holds just the header and the question, the same parts the query has, so
      // the lengths match; a relayed one would be a byte longer.
      EXPECT_EQ(res->size(), q.size()) << c.name << ": built";
      EXPECT_TRUE(Flags2(*res) & 0x04) << c.name << ": built SERVFAIL is authoritative";
    }
  }
}

// The two Forward calls share one fixture because the health state must carry over: the timeout
// raises the warning and the following answer clears it.
TEST(Forwarder, HealthWarningAndLocalAnswers) {
  FwdFixture fx;
  fx.f->setRoutes({{FQDN("example.com."), {upstream("192.0.2.1")}}}, true);
  // The lambda below runs on the forwarder's upstream tasks while this thread reads and sets
  // these, hence the atomics.
  std::atomic<bool> answer{false};
  std::atomic<int> sends{0};
  fx.f->setSendFuncForTest([&](const base::Context& ctx, const packet& q, const resolverAndDelay&) {
    sends++;
    if (answer) return base::Result<std::string>(Answer(q.bs));
    // Blocks until the query's context ends, like an upstream that says nothing. The 100 ms below
    // are real time, not fake-clock time.
    base::Select(base::OnDone(ctx, [] {}));
    return base::Result<std::string>(base::Unexpected(ctx.Err()));
  });
  std::string q = MakeQuery("www.example.com.", dm::kTypeA);
  auto res = fx.Forward(q, {}, 100 * base::Millisecond);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().String(),
            "waiting for response or error from [192.0.2.1]: context deadline exceeded");
  EXPECT_TRUE(fx.health->IsUnhealthy(dnsForwarderFailing));
  answer = true;
  ASSERT_TRUE(fx.Forward(q));
  EXPECT_FALSE(fx.health->IsUnhealthy(dnsForwarderFailing));

  // Local answers: no upstream, a DNS-SD browse name, a response.
  int before = sends;
  // The table has just the example.com. route and no root route, so this name has no upstream and
  // gets a built SERVFAIL rather than an error.
  auto none = fx.Forward(MakeQuery("www.other.org.", dm::kTypeA));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at(3) & 0x0f, dm::kRCodeServerFailure);
  // This name does lie under example.com., so the NXDOMAIN comes from the rule for DNS-SD names
  // and not from a missing route.
  auto sd = fx.Forward(MakeQuery("lb._dns-sd._udp.example.com.", dm::kTypePTR));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->at(3) & 0x0f, dm::kRCodeNameError);
  auto resp = fx.Forward(MakeQuery("www.example.com.", dm::kTypeA, QueryOpts{.response = true}));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().String().find("not a DNS query"), std::string::npos);
  // An unchanged count shows that none of the three queries reached the transport.
  EXPECT_EQ(sends, before);
}

TEST(Forwarder, ForwardedNamesOnDebugPage) {
  FwdFixture fx;
  auto log = std::make_shared<fwdlog::fwdLog>(3);
  // activeForwardLog is shared by the whole process, so it is cleared again below before later
  // tests run; the local pointer keeps the log alive for the page request.
  fwdlog::activeForwardLog.Store(log);
  fx.f->setSendFuncForTest([](const base::Context&, const packet& q, const resolverAndDelay&) {
    return base::Result<std::string>(Answer(q.bs));
  });
  resolverAndDelay rr[] = {{upstream("192.0.2.1"), base::Duration()}};
  // The mixed-case name must appear on the page in lower case. Passing rr replaces the route
  // lookup, so the test needs no route table.
  ASSERT_TRUE(fx.Forward(MakeQuery("Fwd.Example.com.", dm::kTypeA), rr));
  fwdlog::activeForwardLog.Store(nullptr);
  auto req = base::http::NewRequest(base::Background(), "GET", "http://node/v0/dnsfwd");
  ASSERT_TRUE(req);
  auto rec = tempfork::httprec::NewRecorder();
  log->ServeHTTP(rec, *req);
  EXPECT_NE(rec.Body->find("fwd.example.com.<br>"), std::string::npos) << *rec.Body;
}

// ---- Plain DNS against a scripted upstream on loopback ----

// A UDP socket and a TCP listener on one loopback port, each answering by script; a second
// UDP socket sends from another port (a spoofed source).
class scriptedUpstream {
 public:
  // Answers one UDP query: the datagrams to send, each from the upstream (false: spoofed).
  using UDPScript = std::function<std::vector<std::pair<bool, std::string>>(const std::string& q)>;
  // The framed bytes to write for one TCP query; empty closes the connection.
  using TCPScript = std::function<std::string(const std::string& q)>;

  scriptedUpstream(UDPScript u, TCPScript t) : udpScript_(std::move(u)), tcpScript_(std::move(t)) {
    spoof_ = socket(AF_INET, SOCK_DGRAM, 0);
    // UDP and TCP on one port: the UDP socket picks it, and the TCP bind can find it taken by
    // another program's connection, so a few ports are tried.
    bool bound = false;
    // Both sockets are made anew for each try, since a bound socket cannot be bound to a second
    // port; those of a failed try are closed at the top of the next.
    for (int attempt = 0; attempt < 20 && !bound; attempt++) {
      if (udp_ >= 0) close(udp_);
      if (tcp_ >= 0) close(tcp_);
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel choose. getsockname then writes the chosen port back into a, and
      // the TCP bind below uses that same address.
      if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      socklen_t len = sizeof a;
      getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bound = bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    EXPECT_TRUE(bound) << "no loopback port free for both UDP and TCP";
    EXPECT_EQ(listen(tcp_, 8), 0);
    // The threads start last, once the sockets, the port and the listener they use are ready.
    ut_ = std::thread([this] { serveUDP(); });
    tt_ = std::thread([this] { serveTCP(); });
  }
  ~scriptedUpstream() {
    // The order matters: stop, join, then close. Closing a descriptor while a thread still polls
    // it could let its number be reused for another socket under that thread.
    stop_ = true;
    ut_.join();
    tt_.join();
    close(udp_);
    close(spoof_);
    close(tcp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int tcpQueries() const { return tcpQueries_; }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit lets the serving loops look at stop_ regularly, so an idle upstream shuts
    // down promptly. A timeout and a poll error both count as not readable.
    return poll(&p, 1, 20) == 1;
  }
  void serveUDP() {
    std::string buf(65536, '\0');
    while (!stop_) {
      if (!readable(udp_)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n =
          recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // With a null script the query is read and dropped, which makes the upstream silent over
      // UDP.
      if (n <= 0 || !udpScript_) continue;
      for (const auto& [real, d] : udpScript_(buf.substr(0, static_cast<size_t>(n)))) {
        // spoof_ is not bound by hand, so the system gives it a port of its own on first use. Its
        // datagrams come from the right host but the wrong port, and the forwarder has to tell
        // them apart by source.
        sendto(real ? udp_ : spoof_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  // Serves one connection at a time and one query per connection; others wait in the listen
  // backlog.
  void serveTCP() {
    while (!stop_) {
      if (!readable(tcp_)) continue;
      int c = accept(tcp_, nullptr, nullptr);
      if (c < 0) continue;
      uint8_t hdr[2];
      std::string q;
      if (recv(c, hdr, 2, MSG_WAITALL) == 2) {
        // DNS over TCP puts a two-byte big-endian length before the message: 0x01 0x2c announces
        // 300 bytes. MSG_WAITALL collects that many even when they arrive in pieces, and returns
        // fewer if the peer closes first.
        q.resize(static_cast<size_t>(hdr[0] << 8 | hdr[1]));
        if (recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
          // Counted before the script runs, so a query that is read and then left unanswered still
          // counts as a TCP attempt.
          tcpQueries_++;
          std::string out = tcpScript_ ? tcpScript_(q) : std::string();
          // The forwarder may already have closed this connection; without MSG_NOSIGNAL the write
          // could raise SIGPIPE and end the whole test process.
          if (!out.empty()) send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
      close(c);
    }
  }

  UDPScript udpScript_;
  TCPScript tcpScript_;
  int udp_ = -1, spoof_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tcpQueries_{0};
  std::thread ut_, tt_;
};

// m may be at most 65,535 bytes, the most the length prefix can express. An empty m gives two zero
// bytes, which is not an empty string, so serveTCP sends it as a frame of length 0 instead of just
// closing.
std::string Framed(const std::string& m) {
  std::string out{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)};
  return out + m;
}

// The ID is the first two bytes in big-endian order, so 0x12 0x34 gives 0x1234, the form the
// answer checks compare with. The caller stands in for the end of the query and must call
// closeOnCtxDone->Close() when done.
std::shared_ptr<forwardQuery> Query(const std::string& q, std::string family) {
  auto fq = std::make_shared<forwardQuery>();
  fq->txid = static_cast<uint64_t>(static_cast<uint8_t>(q[0]) << 8 | static_cast<uint8_t>(q[1]));
  fq->packet = q;
  fq->family = std::move(family);
  fq->closeOnCtxDone = std::make_shared<closePool>();
  return fq;
}

TEST(ForwarderPlain, MisbehavingUpstream) {
  using Datagrams = std::vector<std::pair<bool, std::string>>;
  // Wraps a reply function as a script that sends one datagram from the upstream's real port.
  auto one = [](std::function<std::string(const std::string&)> f) {
    return [f](const std::string& q) { return Datagrams{{true, f(q)}}; };
  };
  // An empty result makes serveTCP close the connection without an answer.
  auto noTCP = [](const std::string&) { return std::string(); };
  // The defaults describe a UDP client without OPT and no TCP attempt. An empty wantErr means that
  // an answer is expected, and then wantLen and wantTC apply.
  struct Case {
    const char* name;
    std::string family = "udp";
    int udpSize = -1;  // OPT size of the query
    scriptedUpstream::UDPScript udp;
    scriptedUpstream::TCPScript tcp = nullptr;
    bool skipTCPKnob = false;
    size_t wantLen = 0;
    bool wantTC = false;
    int wantTCP = 0;
    std::string wantErr = {};
  };
  // Over UDP, an answer larger than the client's limit (its OPT size, or 512 without OPT) is
  // passed on whole with TC set: 1300 bytes for a limit of 1232, or 600 without OPT. A datagram of
  // 4096 bytes or more is the exception and comes back cut to 4095. An answer fetched over TCP
  // after SERVFAIL gets no TC, even at 1300 bytes for that same 1232-byte client.
  std::vector<Case> cases = {
      {.name = "spoofed, short and wrong-ID datagrams are ignored",
       .udp =
           [](const std::string& q) {
             // Each datagram in this script has its own length (200, 5000, 5, 300 and 100), so the
             // length of the result tells which one was accepted. Xor with a non-zero value is
             // sure to change the ID byte.
             std::string wrongID = Answer(q, 0, 300);
             wrongID[0] = static_cast<char>(wrongID[0] ^ 0x55);
             return Datagrams{{false, Answer(q, 0, 200)},
                              {false, Answer(q, 0, 5000)},  // cut, and still from elsewhere
                              {true, "short"},
                              {true, wrongID},
                              {true, Answer(q, 0, 100)}};
           },
       .wantLen = 100},
      {.name = "4096 bytes fill the buffer",
       .udpSize = 4096,
       .udp = one([](const std::string& q) { return Answer(q, 0, 4096); }),
       .wantLen = 4095,
       .wantTC = true},
      {.name = "a cut datagram",
       .udpSize = 4096,
       .udp = one([](const std::string& q) { return Answer(q, 0, 5000); }),
       .wantLen = 4095,
       .wantTC = true},
      {.name = "1300 bytes for a 1232-byte client",
       .udpSize = 1232,
       .udp = one([](const std::string& q) { return Answer(q, 0, 1300); }),
       .wantLen = 1300,
       .wantTC = true},
      {.name = "600 bytes without OPT",
       .udp = one([](const std::string& q) { return Answer(q, 0, 600); }),
       .wantLen = 600,
       .wantTC = true},
      {.name = "UDP client takes TC itself",
       .udp = one([](const std::string& q) { return Answer(q, 0, 100, true); }),
       .tcp = [](const std::string& q) { return Framed(Answer(q, 0, 200)); },
       .wantLen = 100,
       .wantTC = true},
      {.name = "TCP client: TCP wins over TC",
       .family = "tcp",
       .udp = one([](const std::string& q) { return Answer(q, 0, 100, true); }),
       .tcp = [](const std::string& q) { return Framed(Answer(q, 0, 2000)); },
       .wantLen = 2000,
       .wantTCP = 1},
      {.name = "TCP client: TCP fails, TC answer returned",
       .family = "tcp",
       .udp = one([](const std::string& q) { return Answer(q, 0, 100, true); }),
       .tcp = noTCP,
       .wantLen = 100,
       .wantTC = true,
       .wantTCP = 1},
      {.name = "TCP client, retries off: TC answer at once",
       .family = "tcp",
       .udp = one([](const std::string& q) { return Answer(q, 0, 100, true); }),
       .tcp = [](const std::string& q) { return Framed(Answer(q, 0, 2000)); },
       .skipTCPKnob = true,
       .wantLen = 100,
       .wantTC = true},
      {.name = "UDP SERVFAIL: TCP answer returned unchanged to the UDP client",
       .udpSize = 1232,
       .udp = one([](const std::string& q) { return Answer(q, 2); }),
       .tcp = [](const std::string& q) { return Framed(Answer(q, 0, 1300)); },
       .wantLen = 1300,
       .wantTC = false,
       .wantTCP = 1},
      {.name = "REFUSED over both",
       .udp = one([](const std::string& q) { return Answer(q, 5); }),
       .tcp = [](const std::string& q) { return Framed(Answer(q, 5)); },
       .wantTCP = 1,
       .wantErr = "response code indicates refusal\nresponse code indicates refusal"},
      {.name = "TCP answer with another ID",
       .family = "tcp",
       .udp = one([](const std::string& q) { return Answer(q, 0, 100, true); }),
       .tcp =
           [](const std::string& q) {
             // Flipping one bit changes the ID, for example 0x1234 to 0x1235, so the TCP attempt
             // fails and the truncated UDP answer is what remains to return.
             std::string a = Answer(q);
             a[1] = static_cast<char>(a[1] ^ 1);
             return Framed(a);
           },
       .wantLen = 100,
       .wantTC = true,
       .wantTCP = 1},
  };
  for (const auto& c : cases) {
    FwdFixture fx;
    fx.knobs.DisableDNSForwarderTCPRetries = c.skipTCPKnob;
    // A new upstream per case starts the TCP count at zero.
    scriptedUpstream up(c.udp, c.tcp);
    auto fq =
        Query(MakeQuery("www.example.com.", dm::kTypeA, QueryOpts{.udpSize = c.udpSize}), c.family);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    std::optional<base::Result<std::string>> res;
    std::thread t([&] { res = fx.f->send(ctx, fq, {upstream(up.Addr()), base::Duration()}); });
    t.join();  // none of these needs the 2 s TCP start of a UDP query
    // The losing transport may still be blocked in a read. Closing the pool makes that read
    // return, so the forwarder's destructor does not have to wait long for its task.
    fq->closeOnCtxDone->Close();
    cancel();
    ASSERT_TRUE(res.has_value());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(*res) << c.name;
      // When both transports fail, the error joins their messages with a newline, one for each.
      EXPECT_EQ(res->error().String(), c.wantErr) << c.name;
      // The sentinel must be found through the joined error and through rcodeResponseError, which
      // unwraps to it.
      EXPECT_TRUE(base::Is(res->error(), errRefused)) << c.name;
    } else {
      ASSERT_TRUE(*res) << c.name << ": " << res->error().String();
      EXPECT_EQ((*res)->size(), c.wantLen) << c.name;
      EXPECT_EQ(TC(**res), c.wantTC) << c.name;
      EXPECT_EQ((**res)[0], fq->packet[0]) << c.name;
    }
    EXPECT_EQ(up.tcpQueries(), c.wantTCP) << c.name;
  }
}

// A UDP query whose upstream stays silent for 2 s (on the fake clock) also goes over TCP.
TEST(ForwarderPlain, TCPStartsAfterTwoSeconds) {
  FwdFixture fx;
  // The UDP script reads the query and sends nothing, so the 300-byte answer can come only from
  // TCP.
  scriptedUpstream up(
      [](const std::string&) { return std::vector<std::pair<bool, std::string>>{}; },
      [](const std::string& q) { return Framed(Answer(q, 0, 300)); });
  auto fq = Query(MakeQuery("www.example.com.", dm::kTypeA, QueryOpts{.udpSize = 1232}), "udp");
  std::optional<base::Result<std::string>> res;
  std::thread t([&] {
    res = fx.f->send(base::Background(), fq, {upstream(up.Addr()), base::Duration()});
  });
  // Waits until the delayed TCP start sleeps on the fake clock; an Advance before that would be
  // lost on it.
  ASSERT_TRUE(fx.clock.BlockUntil(1));
  // Real time for a TCP attempt that ignores the delay to reach the upstream, so that the zero
  // below means something.
  usleep(50000);
  EXPECT_EQ(up.tcpQueries(), 0);
  fx.clock.Advance(2 * base::Second);
  t.join();
  fq->closeOnCtxDone->Close();
  ASSERT_TRUE(res.has_value() && *res) << (res ? res->error().String() : "");
  EXPECT_EQ((*res)->size(), 300u);
  EXPECT_EQ(up.tcpQueries(), 1);
}

// A TCP answer shorter than a DNS header has ID 0 and counts as REFUSED, relayed unchanged.
TEST(ForwarderPlain, ShortTCPAnswer) {
  // The ID is checked before the refusal. A short answer counts as ID 0, so it matches a query
  // with ID 0 and becomes REFUSED. In the third row the bytes 0x12 0x12 are not read as an ID: 0
  // is compared with 0x1234 and the mismatch is reported.
  struct {
    const char* name;
    uint16_t id;
    std::string answer;
    std::string wantErr;
  } cases[] = {
      {"five bytes, query ID 0", 0, "abcde", "response code indicates refusal"},
      {"empty, query ID 0", 0, "", "response code indicates refusal"},
      {"eleven bytes, query ID 0x1234", 0x1234, std::string(11, '\x12'), "txid doesn't match"},
  };
  for (const auto& c : cases) {
    FwdFixture fx;
    // The UDP side gets no script, since sendTCP is called directly and takes part without the UDP
    // race.
    scriptedUpstream up(nullptr, [&](const std::string&) { return Framed(c.answer); });
    auto fq = Query(MakeQuery("www.example.com.", dm::kTypeA, QueryOpts{.id = c.id}), "tcp");
    auto res = fx.f->sendTCP(base::Background(), *fq, upstream(up.Addr()));
    fq->closeOnCtxDone->Close();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().String(), c.wantErr) << c.name;
    const auto* rc = base::As<rcodeResponseError>(res.error());
    EXPECT_EQ(rc != nullptr, c.id == 0) << c.name;
    if (rc) {
      EXPECT_EQ(rc->rcode, 5) << c.name;
      // Even an answer too short for a header is kept unchanged in the error, so it can still be
      // relayed.
      EXPECT_EQ(rc->res, c.answer) << c.name;
    }
  }
}

// A UDP upstream that answers every query after a fixed delay, many at once.
class slowUpstream {
 public:
  explicit slowUpstream(base::Duration delay) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  ~slowUpstream() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  struct pending {
    base::Time due;
    sockaddr_in to;
    std::string answer;
  };
  // One thread serves many clients by queueing replies with a due time. Sleeping for each query
  // instead would add the delays up: 128 queries at 300 ms would take 38.4 s.
  void serve() {
    std::deque<pending> q;  // in arrival order, so in due order
    std::string buf(4096, '\0');
    while (!stop_) {
      while (!q.empty() && !base::Now().Before(q.front().due)) {
        const auto& p = q.front();
        sendto(fd_, p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
               sizeof p.to);
        q.pop_front();
      }
      pollfd pf{fd_, POLLIN, 0};
      // The short poll doubles as the timer for due replies: with no new query arriving, a reply
      // leaves about 5 ms late at most, plus scheduling.
      if (poll(&pf, 1, 5) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Anything shorter than the 12-byte DNS header is dropped, which also satisfies Answer's
      // need for four bytes.
      if (n >= 12) q.push_back({base::Now().Add(delay_), from, Answer(buf.substr(0, size_t(n)))});
    }
  }
  base::Duration delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Many queries in flight to one slow upstream must not wait for one another: a query that ties
// up pool workers while it waits starves the others until the pool has grown.
TEST(ForwarderPlain, ConcurrentQueriesToSlowUpstream) {
  // The fake clock stands still throughout, so the 2 s TCP start does not come, and a query has to
  // get its answer over UDP within Forward's 5 s.
  FwdFixture fx;
  slowUpstream up(300 * base::Millisecond);
  const resolverAndDelay rr[] = {{upstream(up.Addr()), base::Duration()}};
  constexpr int kQueries = 128;
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  std::mutex errMu;
  std::string firstErr;
  base::Time start = base::Now();
  for (int i = 0; i < kQueries; i++) {
    ts.emplace_back([&, i] {
      // A distinct name and ID (1 to 128) for each query let the thread notice an answer that
      // belongs to another one.
      std::string q = MakeQuery(base::Sprintf("h%d.example.com.", i), dm::kTypeA,
                                QueryOpts{.id = uint16_t(i + 1)});
      auto res = fx.Forward(q, rr, 5 * base::Second);
      if (res && res->substr(0, 2) == q.substr(0, 2)) {
        answered++;
      } else {
        std::lock_guard lk(errMu);
        if (firstErr.empty()) firstErr = res ? "another query's answer" : res.error().String();
      }
    });
  }
  for (auto& t : ts) t.join();
  const base::Duration took = base::Since(start);
  EXPECT_EQ(answered, kQueries) << firstErr;
  // Answers waited for in parallel need little more than 300 ms. The bound leaves room for a slow
  // machine, yet fails once about nine rounds of waiting follow one another (9 x 300 = 2700).
  EXPECT_LT(took.Milliseconds(), 2500) << "answers 300 ms late took " << took.String();
}

// ---- DNS over HTTPS against a loopback HTTP server ----

TEST(ForwarderDoH, AnswersAndFailures) {
  // Set by the test before each request and read by the handler on a server thread.
  std::atomic<int> mode{0};
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto q = base::io::ReadAll(*r.Body);
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/dns-message");
    EXPECT_EQ(r.Header.Get("Accept"), "application/dns-message");
    EXPECT_EQ(r.Header.Get("User-Agent").rfind("larkspired/", 0), 0u);
    switch (mode.load()) {
      case 0:
        w.Header().Set("Content-Type", "application/dns-message");
        // TC is set in this answer to show that sendDoH hands the body on as received, flags
        // included.
        w.WriteString(Answer(*q, 0, 100, true));
        break;
      case 1:
        w.WriteHeader(503);
        break;
      case 2:
        w.Header().Set("Content-Type", "text/plain");
        w.WriteString("x");
        break;
      case 3:
        w.Header().Set("Content-Type", "application/dns-message");
        // 70,000 bytes exceed the 65,535 that a DNS message may have, so the read must fail
        // instead of returning a cut answer.
        w.WriteString(Answer(*q, 0, 70000));
        break;
      case 4:
        w.WriteHeader(404);
        break;
    }
  };
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread st([&] { srv.Serve(**ln); });
  FwdFixture fx;
  base::http::Client c;
  std::string url = "http://" + (*ln)->LocalAddr().String() + "/dns-query";
  std::string q = MakeQuery("www.example.com.", dm::kTypeA);
  struct {
    int mode;
    std::string wantErr;
  } cases[] = {
      {0, ""},
      {1, "response code indicates server issue: 503 Service Unavailable"},
      {2, "unexpected response Content-Type \"text/plain\""},
      {3, "io: read limit exceeded"},
      {4, "404 Not Found"},
  };
  for (const auto& cs : cases) {
    mode = cs.mode;
    // Called directly with a plain http URL and its own client, so neither TLS nor the client
    // cache is involved.
    auto res = fx.f->sendDoH(base::Background(), url, c, q);
    if (cs.wantErr.empty()) {
      ASSERT_TRUE(res) << res.error().String();
      EXPECT_EQ(*res, Answer(q, 0, 100, true));
      continue;
    }
    ASSERT_FALSE(res) << cs.mode;
    EXPECT_EQ(res.error().String(), cs.wantErr);
    // Of these failures just the 503 counts as a server failure; the 404, the wrong content type
    // and the oversized body stay ordinary errors.
    EXPECT_EQ(base::Is(res.error(), errServerFailure), cs.mode == 1);
  }
  // Close has to come before the join, because Serve keeps running until the server is closed.
  srv.Close();
  st.join();
}

TEST(ForwarderDoH, ClientCache) {
  FwdFixture fx;
  auto A = base::netip::MustParseAddr("192.0.2.1"), B = base::netip::MustParseAddr("192.0.2.2");
  // A public table's URL is cached under the URL alone, bootstrap addresses or not.
  auto base = net::dns::publicdns::DoHEndpointFromIP(base::netip::MustParseAddr("1.1.1.1")).Base;
  auto pub = fx.f->getDoHClientForResolver(upstream(base));
  EXPECT_TRUE(pub);
  EXPECT_EQ(pub, fx.f->getDoHClientForResolver(upstream(base, {A})));
  // For a URL outside the public table the bootstrap addresses are part of the cache key: {A, B}
  // and {A} give two clients, and {A, B} asked for again gives the first one back.
  auto custom1 = fx.f->getDoHClientForResolver(upstream("https://doh.test/q", {A, B}));
  auto custom2 = fx.f->getDoHClientForResolver(upstream("https://doh.test/q", {A}));
  // The host is itself an address, so it can be dialled without bootstrap addresses; the named
  // host below has none and gets null.
  auto literal = fx.f->getDoHClientForResolver(upstream("https://192.0.2.9/q"));
  EXPECT_TRUE(custom1 && custom2 && literal);
  EXPECT_NE(custom1, custom2);
  EXPECT_EQ(custom1, fx.f->getDoHClientForResolver(upstream("https://doh.test/q", {A, B})));
  EXPECT_EQ(fx.f->getDoHClientForResolver(upstream("https://doh.test/q")), nullptr);
  // send must turn that null client into an error. The local string named base does not get in the
  // way here: a name before :: is looked up among namespaces and types.
  auto res = fx.f->send(base::Background(), Query(MakeQuery("a.test.", dm::kTypeA), "udp"),
                        {upstream("https://doh.test/q"), base::Duration()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().String(),
            "cannot dial https:// resolver \"https://doh.test/q\": no known IPs or bootstrap "
            "resolution");
  auto tls = fx.f->send(base::Background(), Query(MakeQuery("a.test.", dm::kTypeA), "udp"),
                        {upstream("tls://192.0.2.1"), base::Duration()});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().String(), "tls:// resolvers not supported yet");
}

// ---- Against unbound on loopback (UDP, TCP, and DoH with a test CA's certificate) ----

// A test CA and a leaf certificate for 127.0.0.1, in a temporary directory.
struct testCA {
  std::string dir;
  bool ok = false;
  testCA() {
    ::testing::TmpName tmpl("fwd-ca-XXXXXX");
    // mkdtemp replaces the X's in tmpl itself. On failure dir stays empty and ok false, so the
    // tests skip and the destructor removes nothing.
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    ok = std::system(("cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -days 1 -subj /CN=fwdtestca -keyout ca.key -out ca.pem"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr"
                      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
                      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                      " -CAcreateserial -days 1 -extfile ext -out leaf.pem >/dev/null 2>&1")
                         .c_str()) == 0;
  }
  ~testCA() {
    // The check keeps rm from running with no path when no directory was made.
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
};

// DNS over HTTPS offers "h2" and "http/1.1" by ALPN: a server that speaks only HTTP/1.1 is
// asked over HTTP/1.1, one that picks h2 over HTTP/2.
TEST(ForwarderDoH, SpeaksHTTP11WhenTheServerDoesNotPickH2) {
  testCA ca;
  if (!ca.ok) GTEST_SKIP() << "openssl cannot make the test CA";
  auto cert = base::tls::X509KeyPair(base::tls::testing::ReadFile(ca.dir + "/leaf.pem"),
                                     base::tls::testing::ReadFile(ca.dir + "/leaf.key"));
  ASSERT_TRUE(cert) << cert.error().String();
  auto pool = base::tls::CertPool::FromPEM(base::tls::testing::ReadFile(ca.dir + "/ca.pem"));
  ASSERT_TRUE(pool);
  struct {
    std::vector<std::string> serverALPN;
    std::string wantProto;
  } cases[] = {
      {{"http/1.1"}, "HTTP/1.1"},
      {{"h2", "http/1.1"}, "HTTP/2.0"},
  };
  for (const auto& c : cases) {
    // Declared before the server so that both outlive it; its handler writes proto from another
    // thread.
    std::mutex mu;
    std::string proto;
    base::http::testing::TLSServer srv(
        [&](base::http::ResponseWriter& w, base::http::Request& r) {
          auto q = base::io::ReadAll(*r.Body);
          {
            std::lock_guard lk(mu);
            proto = r.Proto;
          }
          w.Header().Set("Content-Type", "application/dns-message");
          w.WriteString(Answer(q ? *q : "", 0, 100, true));
        },
        *cert, c.serverALPN);
    FwdFixture fx;
    fx.f->setClockForTest(&base::RealClock());
    // Has to be set before the query: it affects DoH clients made later, and the first query makes
    // the client. Without the test CA as root the server's certificate would be refused.
    fx.f->setDoHTLSConfigForTest([&](base::tls::Config& cfg) { cfg.RootCAs = *pool; });
    resolverAndDelay rr[] = {{upstream(srv.url("/dns-query")), base::Duration()}};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    base::Chan<packet> ch(1);
    const std::string q = MakeQuery("www.example.com.", dm::kTypeA);
    auto err = fx.f->forwardWithDestChan(ctx, ch, {q, "udp", {}}, rr);
    cancel();
    EXPECT_FALSE(err) << c.wantProto << ": " << err.String();
    auto p = ch.TryRecv();
    ASSERT_TRUE(p) << c.wantProto;
    EXPECT_EQ(p->bs, Answer(q, 0, 100, true)) << c.wantProto;
    std::lock_guard lk(mu);
    EXPECT_EQ(proto, c.wantProto);
  }
}

TEST(ForwarderUnbound, UDPTCPAndDoH) {
  namespace ut = net::dnscache::testing;
  testCA ca;
  if (!ca.ok) GTEST_SKIP() << "openssl cannot make the test CA";
  const int httpsPort = ut::FreePort();
  std::vector<std::string> data = {"www.dial.test. 60 IN A 192.0.2.77"};
  // The 40 texts alone come to 1150 bytes, well past the 512 that a UDP client without OPT
  // accepts.
  for (int i = 0; i < 40; i++) {
    data.push_back(base::Sprintf("big.dial.test. 60 IN TXT record%dpaddingpaddingpadding", i));
  }
  ut::Unbound ub(data, base::Sprintf("  interface: 127.0.0.1@%d\n  https-port: %d\n"
                                     "  tls-service-key: %s/leaf.key\n"
                                     "  tls-service-pem: %s/leaf.pem\n",
                                     httpsPort, httpsPort, ca.dir, ca.dir));
  LK_REQUIRE_UNBOUND(ub);
  FwdFixture fx;
  forwarder& f = *fx.f;
  // unbound answers in real time, so the forwarder's own delays, such as the TCP start of a silent
  // UDP query, have to run in real time too.
  f.setClockForTest(&base::RealClock());
  auto pool = base::tls::CertPool::FromPEM(base::tls::testing::ReadFile(ca.dir + "/ca.pem"));
  ASSERT_TRUE(pool);
  f.setDoHTLSConfigForTest([&](base::tls::Config& c) { c.RootCAs = *pool; });

  const std::string plain = ub.Addr();
  const std::string doh = base::Sprintf("https://127.0.0.1:%d/dns-query", httpsPort);
  // Goes through forwardWithDestChan with rr, so the route table is not consulted. On failure it
  // returns an empty string, which the callers then read as a reply without answers.
  auto ask = [&](const std::string& up, const char* name, uint16_t type, std::string family,
                 int udpSize = -1) {
    resolverAndDelay rr[] = {{upstream(up), base::Duration()}};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    base::Chan<packet> ch(1);
    auto q = MakeQuery(name, type, QueryOpts{.udpSize = udpSize});
    auto err = f.forwardWithDestChan(ctx, ch, {q, family, {}}, rr);
    cancel();
    EXPECT_FALSE(err) << up << " " << name << ": " << err.String();
    auto p = ch.TryRecv();
    return p ? p->bs : std::string();
  };

  for (const auto& up : {plain, doh}) {
    auto a = ReadReply(testutil::Bytes(ask(up, "www.dial.test.", dm::kTypeA, "udp")));
    ASSERT_TRUE(a.ok) << up;
    ASSERT_EQ(a.answers.size(), 1u) << up;
    EXPECT_EQ(a.answers[0], "A 60 192.0.2.77") << up;
    auto nx = ReadReply(testutil::Bytes(ask(up, "nope.dial.test.", dm::kTypeA, "udp")));
    EXPECT_EQ(nx.h.RCode, dm::kRCodeNameError) << up;
  }
  // 40 TXT records do not fit 512 bytes: a UDP client sees TC (and retries itself); a TCP
  // client gets them all, over TCP to unbound or over DoH.
  auto udpBig = ask(plain, "big.dial.test.", dm::kTypeTXT, "udp");
  auto r = ReadReply(testutil::Bytes(udpBig));
  EXPECT_TRUE(r.h.Truncated);
  for (const auto& up : {plain, doh}) {
    auto full = ReadReply(testutil::Bytes(ask(up, "big.dial.test.", dm::kTypeTXT, "tcp")));
    EXPECT_FALSE(full.h.Truncated) << up;
    EXPECT_EQ(full.answers.size(), 40u) << up;
  }
  // The same DoH answer to a UDP client that asked for 512 bytes carries TC.
  auto dohUDP = ReadReply(testutil::Bytes(ask(doh, "big.dial.test.", dm::kTypeTXT, "udp")));
  // TC is set although all 40 records are there: the flag tells the client that the answer exceeds
  // its 512 bytes, and the message itself is not cut.
  EXPECT_TRUE(dohUDP.h.Truncated);
  EXPECT_EQ(dohUDP.answers.size(), 40u);

  // Every DoH query went over one TLS connection: the socket table holds one connection to the
  // https port in any state (a connection per query would leave the others in TIME-WAIT). Only
  // that address counts: another test may use the same port number on another loopback address.
  std::string conns = ut::Output(base::Sprintf("ss -Htan dst 127.0.0.1:%d", httpsPort));
  // ss prints one line per socket, without a header. The dst filter matches the client's end
  // alone, because the server's end has the client's port as its peer, so one connection gives one
  // line although both ends are on this host.
  EXPECT_EQ(std::count(conns.begin(), conns.end(), '\n'), 1) << conns;

  // Split routes: names under corp.test. go to dnsmasq, the rest to unbound.
  if (std::system("command -v dnsmasq >/dev/null") != 0) {
    GTEST_SKIP() << "dnsmasq not installed";
  }
  const int dmPort = ut::FreeDualPort();
  base::tls::testing::Proc dnsmasq({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", "--listen-address=127.0.0.1",
                                    "--pid-file=", base::Sprintf("--port=%d", dmPort),
                                    "--address=/corp.test/192.0.2.55"});
  const std::string dmAddr = base::Sprintf("127.0.0.1:%d", dmPort);
  // dnsmasq needs a moment to start. The loop asks until dig prints an address, up to 200 times
  // with 25 ms in between; dig's own one-second limit comes on top.
  for (int i = 0; i < 200 && ut::Output(base::Sprintf("dig +short +time=1 +tries=1 -p %d "
                                                      "@127.0.0.1 a.corp.test",
                                                      dmPort))
                                 .empty();
       i++) {
    usleep(25000);
  }
  // Replaces the whole table. corp.test. is the more specific suffix and wins over the root for
  // the name itself and for names below it.
  f.setRoutes({{FQDN("corp.test."), {upstream(dmAddr)}}, {FQDN("."), {upstream(plain)}}}, true);
  // The TTL shows which server answered: dnsmasq gives its --address names TTL 0, while the
  // unbound record has 60.
  struct {
    const char* name;
    std::string want;
  } split[] = {
      {"a.corp.test.", "A 0 192.0.2.55"},
      {"corp.test.", "A 0 192.0.2.55"},
      {"www.dial.test.", "A 60 192.0.2.77"},
  };
  for (const auto& c : split) {
    base::Chan<packet> ch(1);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    // No upstream list is passed here, unlike in ask, so the query goes through the route table
    // just set.
    auto err = f.forwardWithDestChan(ctx, ch, {MakeQuery(c.name, dm::kTypeA), "udp", {}});
    cancel();
    ASSERT_FALSE(err) << c.name << ": " << err.String();
    auto p = ch.TryRecv();
    ASSERT_TRUE(p) << c.name;
    auto r = ReadReply(testutil::Bytes(p->bs));
    ASSERT_EQ(r.answers.size(), 1u) << c.name;
    EXPECT_EQ(r.answers[0], c.want) << c.name;
  }
}

}  // namespace
}  // namespace net::dns::resolver
