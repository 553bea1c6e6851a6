/*
 * Tests the port mapper end to end against small gateways on loopback addresses, and its packet
 * and XML parsers on hand-built input. A fixture joins a client to an event bus, a searchable log
 * and a fake clock, so leases run out by advancing the clock while sockets and waits use real
 * time. A test sets the gateway's answers, starts an attempt through the cache call, waits for the
 * event and then for the task to end, and checks the requests the gateway recorded. The fake
 * gateways answer on their own threads, so whatever their callbacks use must outlive them.
 */
#include "net/portmapper/portmapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/portmapper/igd.h"
#include "net/portmapper/internal.h"
#include "util/eventbus/bus.h"

namespace net::portmapper {

// Reaches the client's state for the tests.
struct ClientTestPeer {
  static std::shared_ptr<mapping> current(Client& c) {
    std::lock_guard lk(c.mu_);
    return c.mapping_;
  }
  // Stands in for discovery, so no search has to be sent. Call it after the fixture is built: the
  // first gateway lookup clears uPnPMetas_ and would wipe what was put there.
  static void setMetas(Client& c, std::vector<uPnPDiscoResponse> m) {
    std::lock_guard lk(c.mu_);
    c.uPnPMetas_ = std::move(m);
  }
};

namespace {

using ::testing::HasSubstr;

// The gateway has a loopback address other than the client's own, so tests can tell the two apart
// and can place further hosts beside it. The public address comes from a range reserved for
// documentation.
const Addr kGW = base::netip::MustParseAddr("127.45.7.1");
const Addr kSelf = base::netip::MustParseAddr("127.0.0.1");
const Addr kPublic = base::netip::MustParseAddr("203.0.113.9");

// A view and not a copy: the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A log that tests can search and wait on.
class testLog {
 public:
  types::logger::Logf Logf() {
    // Captures `this`, so the log must outlive the client that writes to it. The lock is needed
    // because lines also arrive from worker tasks.
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu_);
      lines_.push_back(types::logger::FormatLine(f, a));
    };
  }
  bool Has(std::string_view s) {
    std::lock_guard lk(mu_);
    for (auto& l : lines_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool eventually(const std::function<bool()>& pred, base::Duration limit = 5 * base::Second) {
  // Measured on the real clock, since the fixture's fake clock would not move while this loop
  // sleeps.
  const auto end = base::RealClock().Now().Add(limit);
  while (base::RealClock().Now().Before(end)) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit, so a condition met during the final sleep still counts.
  return pred();
}

// A gateway's NAT-PMP/PCP port on loopback: the answer function sees each request and returns
// the datagrams to send back.
class fakePxP {
 public:
  using Answer = std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  explicit fakePxP(Addr ip = kGW, uint16_t port = kPMPPort) {
    // A failed bind is kept in `err` and no thread starts; tests assert that `err` is empty before
    // they go on.
    auto c = base::net::ListenPacket("udp4", base::netip::AddrPortFrom(ip, port).String());
    if (!c) {
      err = c.error().String();
      return;
    }
    conn_ = std::move(*c);
    // Started after conn_ is set, because the loop reads from it straight away.
    th_ = std::thread([this] { loop(); });
  }
  ~fakePxP() {
    // The order matters: the flag is set, the close wakes a blocked read, and then the thread can
    // be joined. Joining first would wait for a datagram that may never come.
    stop_ = true;
    if (conn_) conn_->Close();
    if (th_.joinable()) th_.join();
  }
  void SetAnswer(Answer a) {
    // May be called while the gateway runs. A null function turns it silent, though requests are
    // still recorded.
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  // Sees each request with its source.
  void OnRequest(std::function<void(std::span<const uint8_t>, AddrPort)> f) {
    std::lock_guard lk(mu_);
    onReq_ = std::move(f);
  }
  std::vector<std::vector<uint8_t>> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }
  // Sends b to dst from this socket.
  void SendTo(std::span<const uint8_t> b, AddrPort dst) { (void)conn_->WriteTo(b, dst); }
  std::string err;

 private:
  void loop() {
    std::array<uint8_t, 1500> buf;
    while (!stop_) {
      auto r = conn_->ReadFrom(buf);
      // A failed read ends the thread; closing the socket in the destructor leads here.
      if (!r) return;
      std::vector<uint8_t> req(buf.begin(), buf.begin() + r->first);
      Answer a;
      std::function<void(std::span<const uint8_t>, AddrPort)> on;
      {
        std::lock_guard lk(mu_);
        // Recorded before the answer goes out, so a test that has seen the effect of an answer
        // also finds its request in Got().
        got_.push_back(req);
        // The callbacks are copied and then run without the lock, so an answer that sleeps does
        // not block Got(), Clear() or SetAnswer().
        a = answer_;
        on = onReq_;
      }
      if (on) on(req, r->second);
      if (!a) continue;
      for (auto& out : a(req)) (void)conn_->WriteTo(out, r->second);
    }
  }
  std::unique_ptr<base::net::PacketConn> conn_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Answer answer_;
  std::function<void(std::span<const uint8_t>, AddrPort)> onReq_;
  std::vector<std::vector<uint8_t>> got_;
};

std::vector<uint8_t> pmpPublicAnswer(uint16_t result, uint32_t epoch, Addr pub) {
  std::vector<uint8_t> b(12);
  // Byte 0 stays 0, the NAT-PMP version. An answer's opcode is the request's plus 128, so the
  // public-address request 0 is answered with 128. The result is at offset 2, the epoch at 4 and
  // the four address bytes at 8.
  b[1] = 128;
  base::PutBe16(&b[2], result);
  base::PutBe32(&b[4], epoch);
  auto a = pub.As4();
  std::copy(a.begin(), a.end(), b.begin() + 8);
  return b;
}

std::vector<uint8_t> pmpMapAnswer(uint32_t epoch, uint16_t internal, uint16_t external,
                                  uint32_t life) {
  std::vector<uint8_t> b(16);
  // Opcode 1, map UDP, answered as 129. Bytes 2 and 3 stay 0, so this helper can express success
  // but not a refusal.
  b[1] = 129;
  base::PutBe32(&b[4], epoch);
  base::PutBe16(&b[8], internal);
  base::PutBe16(&b[10], external);
  base::PutBe32(&b[12], life);
  return b;
}

// The answer to a PCP request: MAP answers echo the nonce, announce answers are 24 bytes.
std::vector<uint8_t> pcpAnswer(std::span<const uint8_t> req, uint8_t result, uint32_t epoch,
                               uint32_t life, uint16_t external, Addr pub) {
  // Opcode 1 is MAP, whose answer has 36 bytes of its own after the 24-byte header; the other
  // requests get the header alone.
  std::vector<uint8_t> b(req[1] == 1 ? 60 : 24);
  b[0] = 2;
  // The top bit marks an answer: MAP turns from 0x01 into 0x81.
  b[1] = uint8_t(req[1] | 0x80);
  b[3] = result;
  base::PutBe32(&b[4], life);
  base::PutBe32(&b[8], epoch);
  if (req[1] == 1) {
    // Echoes bytes 24 to 43: the 12-byte nonce, the protocol, three reserved bytes, the internal
    // port and the suggested external port. The next line then overwrites the last two with the
    // port granted.
    std::copy(req.begin() + 24, req.begin() + 44, b.begin() + 24);
    base::PutBe16(&b[42], external);
    // PCP carries addresses in 16 bytes, so the IPv4 address is written in its IPv4-mapped form.
    auto a = base::netip::AddrFrom4(pub.As4()).As16();
    std::copy(a.begin(), a.end(), b.begin() + 44);
  }
  return b;
}

// A client against the fake gateway at kGW, on the fake clock.
struct fixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<util::eventbus::Client> watcher = bus->Client("test");
  std::shared_ptr<util::eventbus::Subscriber<portmappertype::Mapping>> events =
      util::eventbus::Subscribe<portmappertype::Mapping>(watcher);
  // Takes the real time once as its start; tests then move it with Advance.
  base::FakeClock clock{base::RealClock().Now()};
  testLog log;
  // Declared last and so destroyed first: the client holds a pointer to the clock and a logger
  // bound to `log`, and both must still be there when it goes.
  std::shared_ptr<Client> c;

  explicit fixture(DebugKnobs k = {}) {
    net::netns::SetEnabled(false);
    // Forced on whatever the test passes in, so that lines logged just in verbose mode can be
    // searched for.
    k.VerboseLogs = true;
    c = Client::NewClient(Config{.EventBus = bus,
                                 .Logf = log.Logf(),
                                 .NetMon = net::netmon::Monitor::NewStatic(),
                                 .Debug = k,
                                 .OnChange = {},
                                 .Clock = &clock});
    c->SetGatewayLookupFunc([] { return GatewayAndSelf{kGW, kSelf, true}; });
    // The slot is still empty here, so setting the port sends no release.
    c->SetLocalPort(41641);
    (void)c->gatewayAndSelfIP();  // the first lookup clears the probe memory
  }
  ~fixture() {
    // Close waits for its release and ends the publisher before the bus goes away. A test that has
    // closed the client itself is fine, as a second Close returns at once.
    c->Close();
    bus->Close();
  }
  // Starts a creation and waits for its event.
  std::optional<portmappertype::Mapping> create() {
    // Meant for an empty or expired slot: a mapping still good would be returned here and fail the
    // expectation.
    EXPECT_FALSE(c->GetCachedMappingOrStartCreatingOne().has_value());
    return nextEvent();
  }
  std::optional<portmappertype::Mapping> nextEvent() {
    // One second more than the 5 s createMapping allows itself, so a slow attempt ends before this
    // wait does.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 6 * base::Second);
    std::optional<portmappertype::Mapping> out;
    base::Select(base::Recv(events->Events(),
                            [&](portmappertype::Mapping m, bool ok) {
                              // `ok` is false when the channel has closed; the result then stays
                              // empty, as it does on a timeout.
                              if (ok) out = m;
                            }),
                 base::Recv(ctx.Done()));
    cancel();
    return out;
  }
  void waitIdle() {
    // The event is published before runningCreate_ is cleared. A test that went on at once could
    // find the old attempt still marked as running, and its next cache call would start nothing.
    ASSERT_TRUE(eventually([&] { return !c->creating(); }));
  }
};

// ---- codecs ---------------------------------------------------------------------------------

TEST(PortMapperCodec, PMPResponses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    bool ok;
    Addr pub;
    uint16_t ext;
  };
  auto pub = pmpPublicAnswer(0, 7, kPublic);
  // One byte too many. The parser wants exactly 12 bytes for a public address and 16 for a
  // mapping, so both padded copies are refused.
  auto pub13 = pub;
  pub13.push_back(0);
  // Parsed without error but leaves the address invalid, which sawPMPRecently treats as not having
  // heard the service.
  auto zero = pmpPublicAnswer(0, 7, base::netip::IPv4Unspecified());
  auto map = pmpMapAnswer(7, 41641, 5555, 7200);
  auto map17 = map;
  map17.push_back(0);
  auto badVersion = pub;
  // Byte 0 is the protocol version, and NAT-PMP answers carry 0.
  badVersion[0] = 1;
  const Case cases[] = {
      {"public address", pub, true, kPublic, 0},
      {"public address of 13 bytes", pub13, false, {}, 0},
      {"all-zero address", zero, true, Addr(), 0},
      {"map", map, true, Addr(), 5555},
      {"map of 17 bytes", map17, false, {}, 0},
      {"short", std::vector<uint8_t>(11), false, {}, 0},
      {"version 1", badVersion, false, {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parsePMPResponse(tc.b);
    ASSERT_EQ(r.has_value(), tc.ok);
    // A refused packet has no fields to compare.
    if (!tc.ok) continue;
    EXPECT_EQ(r->PublicAddr, tc.pub);
    EXPECT_EQ(r->ExternalPort, tc.ext);
    EXPECT_EQ(r->SecondsSinceEpoch, 7u);
  }
  EXPECT_EQ(pmpResultCode{3}.String(), "NetworkFailure");
  // A code without a name prints as its number.
  EXPECT_EQ(pmpResultCode{9}.String(), "pmpResultCode(9)");
  EXPECT_EQ(pcpResultCode{12}.String(), "AddressMismatch");
}

TEST(PortMapperCodec, PCPRequestsAndMapAnswers) {
  pcpNonce nonce;
  // Twelve different values, 1 to 12, so a shifted or truncated copy of the nonce would show.
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(i + 1);
  auto req =
      buildPCPRequestMappingPacket(kSelf, 41641, 5555, 7200, base::netip::IPv4Unspecified(), nonce);
  // Version 2, opcode 1 (MAP), two reserved bytes, then the lifetime: 0x1c20 is 7200 seconds.
  EXPECT_EQ(base::Sprintf("% 02x", std::span<const uint8_t>(req).subspan(0, 8)),
            "02 01 00 00 00 00 1c 20");
  // The client's address in IPv4-mapped form: ten zero bytes, ff ff, then 127.0.0.1.
  EXPECT_EQ(base::Sprintf("% 02x", std::span<const uint8_t>(req).subspan(8, 16)),
            "00 00 00 00 00 00 00 00 00 00 ff ff 7f 00 00 01");
  // The IP protocol number of UDP.
  EXPECT_EQ(req[36], 17);
  EXPECT_EQ(base::Be16(&req[40]), 41641);
  EXPECT_EQ(base::Be16(&req[42]), 5555);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), req.begin() + 24));
  // Opcode 0 is the announce request, which asks for no mapping.
  EXPECT_EQ(pcpAnnounceRequest(kSelf)[1], 0);

  const base::Time now = base::Time::Unix(1000, 0);
  // Result 0, epoch 9, a lifetime of 1 s and external port 6000. The requested port was 5555, so
  // the check below shows that the granted port is the one read.
  auto ok = pcpAnswer(req, 0, 9, 1, 6000, kPublic);
  auto m = parsePCPMapResponse(ok, now);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->external, base::netip::AddrPortFrom(kPublic, 6000));
  EXPECT_EQ(m->nonce, nonce);
  EXPECT_EQ(m->epoch, 9u);
  // A lifetime of 1 s renews after half a second.
  EXPECT_EQ(m->renewAfter, now.Add(500 * base::Millisecond));
  EXPECT_EQ(m->goodUntil, now.Add(base::Second));

  struct Case {
    std::vector<uint8_t> b;
    const char* err;
  };
  // Result 2, not authorized, has a message of its own, while 8 falls into the general form that
  // prints the code.
  auto refused = pcpAnswer(req, 2, 9, 0, 0, kPublic);
  auto other = pcpAnswer(req, 8, 9, 0, 0, kPublic);
  auto v1 = ok;
  v1[0] = 1;
  const Case bad[] = {
      {std::vector<uint8_t>(ok.begin(), ok.begin() + 40), "Does not appear to be PCP MAP response"},
      {v1, "Invalid PCP common header"},
      {refused, "PCP is implemented but not enabled in the router"},
      {other, "PCP response not ok, code 8"},
  };
  for (const auto& tc : bad) {
    auto r = parsePCPMapResponse(tc.b, now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), tc.err);
  }
}

TEST(PortMapperCodec, SSDPAnswers) {
  // The status 404 and the mixed spelling of the header names are deliberate input: the parser
  // reads the headers whatever the status says and ignores case in their names.
  auto r = parseUPnPDiscoResponse(
      bytes("HTTP/1.1 404 Whatever\r\nlocation: http://127.45.7.1:5000/rootDesc.xml\r\n"
            "SERVER: Linux UPnP/1.1\r\nUsn: "
            "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Location, "http://127.45.7.1:5000/rootDesc.xml");
  EXPECT_EQ(r->Server, "Linux UPnP/1.1");
  EXPECT_THAT(r->USN, HasSubstr("InternetGatewayDevice:2"));
  // A missing Location is not a parse error; the field is just empty.
  auto noLoc = parseUPnPDiscoResponse(bytes("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"));
  ASSERT_TRUE(noLoc.has_value());
  EXPECT_EQ(noLoc->Location, "");
  // A request line in place of a status line is refused, and so is a header line without a colon.
  EXPECT_FALSE(parseUPnPDiscoResponse(bytes("NOTIFY * HTTP/1.1\r\n\r\n")).has_value());
  EXPECT_FALSE(parseUPnPDiscoResponse(bytes("HTTP/1.1 200 OK\r\nbroken line\r\n\r\n")).has_value());

  const std::string loc = "http://127.45.7.1:5000/rootDesc.xml";
  // Three answers name one location, two of them identical. A single entry remains, the one for
  // device version 2, although it was neither first nor last.
  auto thinned = processUPnPResponses({
      {loc, "s", "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
      {loc, "s", "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:2"},
      {loc, "s", "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
  });
  ASSERT_EQ(thinned.size(), 1u);
  EXPECT_THAT(thinned[0].USN, HasSubstr("Device:2"));
}

TEST(PortMapperCodec, SOAPFaultsAndDescriptions) {
  // The fault's own code says just "Client"; the useful number, 725, sits deeper, inside the
  // UPnPError detail.
  auto fault = igd::ParseSOAPResponse(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>725</errorCode>"
      "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>"
      "</detail></s:Fault></s:Body></s:Envelope>");
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(igd::getUPnPErrorCode(fault.error()), 725);
  // An errorCode outside a UPnPError element is not taken, and one that is not a number yields no
  // code at all.
  EXPECT_EQ(igd::UPnPErrorCode("<Other><errorCode>1</errorCode></Other>"), std::nullopt);
  EXPECT_EQ(igd::UPnPErrorCode("<UPnPError><errorCode>x</errorCode></UPnPError>"), std::nullopt);
  // A DTD (entity expansion) is refused.
  EXPECT_FALSE(igd::ParseRootDevice("<!DOCTYPE r [<!ENTITY a \"b\">]><root/>").has_value());
  EXPECT_FALSE(igd::ParseRootDevice(std::string(igd::kMaxBodyBytes + 1, ' ')).has_value());
  // Without a base URL the relative path replaces the last part of the description's own address,
  // so /a/desc.xml gives /a/ctl/x. With a base URL, the base decides host and port, here port 6 in
  // place of 5.
  EXPECT_EQ(igd::ResolveURL("http://1.2.3.4:5/a/desc.xml", "", "ctl/x"),
            "http://1.2.3.4:5/a/ctl/x");
  EXPECT_EQ(igd::ResolveURL("http://1.2.3.4:5/a/desc.xml", "http://1.2.3.4:6/", "/c"),
            "http://1.2.3.4:6/c");
}

// ---- cache, NAT-PMP and PCP against a fake gateway -----------------------------------------

// A socket whose Close takes a while, so that a close still running can be seen.
struct slowCloseConn final : base::net::PacketConn {
  // One flag is set on entering Close and the other on leaving it, so a test can catch the 200 ms
  // in between.
  std::atomic<bool> closing = false, closed = false;
  base::Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t>) override {
    return base::Unexpected(base::net::ErrClosed);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, AddrPort) override { return p.size(); }
  base::Error Close() override {
    closing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = true;
    return nullptr;
  }
  base::net::Addr LocalAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
};

// The caller frees the socket once the stop function returns: a close that the context's end
// started must be over by then, and one not yet started must not happen.
TEST(PortMapper, CloseOnContextDoneIsOverWhenStopped) {
  {
    auto conn = std::make_unique<slowCloseConn>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto stop = closeCloserOnContextDone(ctx, conn.get());
    // Ending the context starts the close on another thread.
    cancel();
    // Waits up to a second, 500 times 2 ms, for the close to begin.
    for (int i = 0; i < 500 && !conn->closing; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Without this the test could stop a watch that never ran, and the check after it would prove
    // nothing.
    ASSERT_TRUE(conn->closing);
    stop();
    EXPECT_TRUE(conn->closed) << "stop returned while the close was still running";
  }
  {
    auto conn = std::make_unique<slowCloseConn>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto stop = closeCloserOnContextDone(ctx, conn.get());
    // The other order: the watch is stopped before the context ends, so the socket must stay open.
    stop();
    cancel();
    // Gives a watch that wrongly survived the time to run before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(conn->closing);
  }
}

// The gateway grants 120 s, so renewal is due from 60 s. The test looks at 59 s and at 61 s, where
// the address stays usable while the renewal runs.
TEST(PortMapper, PMPMappingRenewsAtHalfLifetimeWithSamePort) {
  fakePxP gw;
  ASSERT_EQ(gw.err, "");
  gw.SetAnswer([](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    // Requests are told apart by length: 2 bytes ask for the public address, 12 bytes for a
    // mapping.
    if (req.size() == 2) return {pmpPublicAnswer(0, 100, kPublic)};
    // A lifetime of 0 asks for deletion. Those requests go unanswered but are recorded, which is
    // what the release check at the end looks at.
    if (req.size() == 12 && base::Be32(&req[8]) != 0) {
      // The suggested external port, 0 on a first request. The gateway grants what it is asked for
      // and 6001 otherwise.
      const uint16_t want = base::Be16(&req[6]);
      return {pmpMapAnswer(100, base::Be16(&req[4]), want ? want : 6001, 120)};
    }
    return {};
  });
  // With PCP and UPnP off, a mapping can come from NAT-PMP alone.
  DebugKnobs k;
  k.DisablePCPFunc = [] { return true; };
  k.DisableUPnPFunc = [] { return true; };
  fixture f(k);
  auto ev = f.create();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "pmp");
  EXPECT_EQ(ev->External, base::netip::AddrPortFrom(kPublic, 6001));
  f.waitIdle();
  EXPECT_TRUE(f.c->HaveMapping());
  // Before half the lifetime: the cached mapping, no datagram.
  gw.Clear();
  f.clock.Advance(59 * base::Second);
  EXPECT_EQ(f.c->GetCachedMappingOrStartCreatingOne(), base::netip::AddrPortFrom(kPublic, 6001));
  EXPECT_FALSE(f.c->creating());
  // After it: still returned, and renewed asking for the same port.
  f.clock.Advance(2 * base::Second);
  EXPECT_EQ(f.c->GetCachedMappingOrStartCreatingOne(), base::netip::AddrPortFrom(kPublic, 6001));
  auto renewed = f.nextEvent();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->External.Port(), 6001);
  auto got = gw.Got();
  ASSERT_FALSE(got.empty());
  // The event is not enough to show this, because the gateway hands out 6001 to a request without
  // a suggestion too. The request itself must name the port.
  EXPECT_EQ(base::Be16(&got.back()[6]), 6001);
  f.waitIdle();

  // A different local port releases (lifetime 0) and clears; the same port keeps it.
  f.c->SetLocalPort(41641);
  EXPECT_TRUE(f.c->HaveMapping());
  gw.Clear();
  f.c->SetLocalPort(41642);
  // The slot is empty as soon as SetLocalPort returns, whether or not the release has gone out
  // yet.
  EXPECT_FALSE(f.c->HaveMapping());
  // The release runs on a task of its own, so its datagram may arrive a little later.
  ASSERT_TRUE(eventually([&] { return !gw.Got().empty(); }));
  auto rel = gw.Got().front();
  ASSERT_EQ(rel.size(), 12u);
  EXPECT_EQ(base::Be32(&rel[8]), 0u);
  EXPECT_EQ(base::Be16(&rel[6]), 6001);
}

TEST(PortMapper, PCPRenewalKeepsNonceAndCloseReleasesOnce) {
  fakePxP gw;
  ASSERT_EQ(gw.err, "");
  gw.SetAnswer([](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    // MAP requests are 60 bytes long, with the lifetime at offset 4. A lifetime of 0 is a release
    // and gets no answer.
    if (req.size() == 60 && base::Be32(&req[4]) != 0) {
      const uint16_t want = base::Be16(&req[42]);
      return {pcpAnswer(req, 0, 50, 100, want ? want : 7001, kPublic)};
    }
    return {};
  });
  DebugKnobs k;
  k.DisablePMPFunc = [] { return true; };
  k.DisableUPnPFunc = [] { return true; };
  auto f = std::make_unique<fixture>(k);
  auto ev = f->create();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "pcp");
  f->waitIdle();
  auto first = gw.Got().back();
  // The gateway granted 100 s, so half the lease is over at 50 s and the cache call below starts a
  // renewal.
  f->clock.Advance(51 * base::Second);
  ASSERT_TRUE(f->c->GetCachedMappingOrStartCreatingOne().has_value());
  ASSERT_TRUE(f->nextEvent().has_value());
  f->waitIdle();
  auto second = gw.Got().back();
  // Bytes 24 to 35 hold the nonce. A PCP server uses it to recognize the owner of a mapping, so a
  // renewal with a new one could be refused.
  EXPECT_TRUE(std::equal(first.begin() + 24, first.begin() + 36, second.begin() + 24)) << "nonce";
  // Checked in the request for the same reason as with NAT-PMP: the gateway would grant 7001
  // without being asked for it.
  EXPECT_EQ(base::Be16(&second[42]), 7001);

  gw.Clear();
  f->c->NoteNetworkDown();  // drops without a word to the gateway
  EXPECT_FALSE(f->c->HaveMapping());
  // The slot is empty again, so this makes a fresh mapping for Close to release.
  ASSERT_TRUE(f->create().has_value());
  f->waitIdle();
  // From here on the gateway's record holds nothing but what Close sends.
  gw.Clear();
  EXPECT_EQ(f->c->Close(), nullptr);
  EXPECT_EQ(f->c->Close(), nullptr);
  // Close returns once the release is sent; the fake gateway reads it on its own thread.
  ASSERT_TRUE(eventually([&] { return !gw.Got().empty(); })) << "no release";
  // Leaves time for a second release to show up, if the repeated Close had sent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = gw.Got();
  ASSERT_EQ(got.size(), 1u);
  // Lifetime 0 marks the datagram as a release.
  EXPECT_EQ(base::Be32(&got[0][4]), 0u);
}

// A Close that comes while the gateway is still being asked has nothing to release yet: the
// mapping the answer then makes is released at once, and no event tells of it.
TEST(PortMapper, MappingMadeAfterCloseIsReleased) {
  std::atomic<bool> asked{false}, closed{false};  // outlive the gateway's thread
  fakePxP gw;
  ASSERT_EQ(gw.err, "");
  gw.SetAnswer([&](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    if (req.size() == 2) return {pmpPublicAnswer(0, 100, kPublic)};
    if (req.size() == 12 && base::Be32(&req[8]) != 0) {
      // Tells the test that the attempt is under way, with the slot still empty.
      asked = true;
      // Held until the client closed, within the client's wait for an answer.
      for (int i = 0; i < 40 && !closed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Answered after Close has returned, or after 200 ms at the latest (40 times 5 ms).
      return {pmpMapAnswer(100, base::Be16(&req[4]), 6001, 120)};
    }
    return {};
  });
  DebugKnobs k;
  k.DisablePCPFunc = [] { return true; };
  k.DisableUPnPFunc = [] { return true; };
  fixture f(k);
  EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  // Returns while the attempt is still waiting for the gateway, as there is no mapping in the slot
  // and no release to wait for.
  EXPECT_EQ(f.c->Close(), nullptr);
  closed = true;
  // createMapping releases the late mapping itself before it clears the running flag, so once idle
  // the release has been made.
  f.waitIdle();
  auto releases = [&] {
    int n = 0;
    // Counts 12-byte requests with lifetime 0, which leaves out the public-address and map
    // requests of the attempt.
    for (const auto& g : gw.Got()) n += g.size() == 12 && base::Be32(&g[8]) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return releases() == 1; })) << "the mapping was never released";
  EXPECT_FALSE(f.c->HaveMapping());
}

// Network down forgets the mapping without a word to the gateway; a new gateway (or a lookup
// that fails) releases it at the old one; an expired mapping is not returned.
TEST(PortMapper, NetworkDownGatewayChangeAndExpiry) {
  // Declared before the gateway, whose thread reads it, and so destroyed after that thread has
  // been joined.
  std::atomic<bool> hold{false};
  fakePxP gw;
  ASSERT_EQ(gw.err, "");
  gw.SetAnswer([&](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    if (req.size() == 2) return {pmpPublicAnswer(0, 1, kPublic)};
    if (req.size() == 12 && base::Be32(&req[8]) != 0) {
      // Held while the test makes its cache calls, within the client's wait for an answer.
      for (int i = 0; i < 20 && hold; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {pmpMapAnswer(1, 41641, 6001, 7200)};
    }
    return {};
  });
  DebugKnobs k;
  k.DisablePCPFunc = [] { return true; };
  k.DisableUPnPFunc = [] { return true; };
  fixture f(k);
  ASSERT_TRUE(f.create().has_value());
  f.waitIdle();
  gw.Clear();
  f.c->NoteNetworkDown();
  EXPECT_FALSE(f.c->HaveMapping());
  // Nothing can be waited for here, so the test allows 100 ms in which an unwanted release would
  // have arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gw.Got().empty());

  // Two cache calls with an empty slot start one attempt.
  hold = true;
  EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  // The gateway holds its answer for up to 100 ms, so the first attempt is still running and this
  // call must not queue another.
  EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  hold = false;
  ASSERT_TRUE(f.nextEvent().has_value());
  f.waitIdle();
  EXPECT_EQ(gw.Got().size(), 2u) << "one public-address and one map request";

  gw.Clear();
  // Nothing listens at this address. The datagram seen below therefore went to the gateway that
  // had granted the mapping.
  f.c->SetGatewayLookupFunc([] {
    return GatewayAndSelf{base::netip::MustParseAddr("127.45.7.3"), kSelf, true};
  });
  (void)f.c->gatewayAndSelfIP();
  EXPECT_FALSE(f.c->HaveMapping());
  ASSERT_TRUE(eventually([&] { return !gw.Got().empty(); }));
  EXPECT_EQ(base::Be32(&gw.Got()[0][8]), 0u) << "a release at the old gateway";

  // Back to the gateway that answers. The attempt below finds the changed address.
  f.c->SetGatewayLookupFunc([] { return GatewayAndSelf{kGW, kSelf, true}; });
  ASSERT_TRUE(f.create().has_value());
  f.waitIdle();
  // One second past the 7200 s lease, so the mapping is still in the slot but no longer good.
  f.clock.Advance(7201 * base::Second);
  EXPECT_FALSE(f.c->HaveMapping());
  EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  ASSERT_TRUE(f.nextEvent().has_value()) << "an expired mapping starts a new attempt";
}

TEST(PortMapper, DisabledAndGatewayErrors) {
  DebugKnobs off;
  off.DisableAll = [] { return true; };
  fixture f(off);
  auto r = f.c->createOrGetMapping(base::Background());
  ASSERT_FALSE(r.has_value());
  // An attempt wraps its reason in a NoMappingError and the reason can still be found inside,
  // while Probe below returns ErrDisabled bare.
  EXPECT_TRUE(IsNoMappingError(r.error()));
  EXPECT_TRUE(base::Is(r.error(), ErrDisabled));
  // Wrapping it once more hides it from this check, which looks at the outermost error and nothing
  // further in.
  EXPECT_FALSE(IsNoMappingError(base::Errorf("x: %w", r.error())));
  EXPECT_EQ(f.c->Probe(base::Background()).error(), ErrDisabled);

  fixture g;
  // ok is false by default, so this is a lookup that found no gateway.
  g.c->SetGatewayLookupFunc([] { return GatewayAndSelf{}; });
  EXPECT_EQ(g.c->Probe(base::Background()).error(), ErrGatewayUnsupported);
  // A gateway with an IPv6 address gets an error of its own, apart from the one for no gateway.
  g.c->SetGatewayLookupFunc([] {
    return GatewayAndSelf{base::netip::MustParseAddr("fe80::1"), kSelf, true};
  });
  auto r6 = g.c->createOrGetMapping(base::Background());
  ASSERT_FALSE(r6.has_value());
  EXPECT_TRUE(base::Is(r6.error(), ErrGatewayNotIPv4));
}

// ---- the probe ---------------------------------------------------------------------------------

TEST(PortMapperProbe, FlagsCountersAndEpochs) {
  std::atomic<uint32_t> epoch{1000};  // both outlive the gateway's thread
  std::atomic<uint8_t> pcpResult{0};
  fakePxP gw;
  ASSERT_EQ(gw.err, "");
  gw.SetAnswer([&](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    // The epoch counts the seconds since the gateway last started. The test changes the variable
    // from its own thread while this one reads it, hence the atomic.
    if (req.size() == 2) return {pmpPublicAnswer(0, epoch, kPublic)};
    if (req.size() == 12) return {pmpMapAnswer(epoch, 41641, 6001, 7200)};
    // The 24-byte PCP announce is answered, but a 60-byte MAP request falls through to no answer,
    // so a mapping in this test can come from NAT-PMP alone.
    if (req.size() == 24) return {pcpAnswer(req, pcpResult, epoch, 0, 0, kPublic)};
    return {};
  });
  DebugKnobs k;
  k.DisableUPnPFunc = [] { return true; };
  fixture f(k);
  // The counters are shared by the whole process and other tests move them too, so the test
  // compares differences and not totals.
  const auto ok0 = metrics().pmpOK->Value(), pcpOK0 = metrics().pcpOK->Value();
  auto r = f.c->Probe(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_TRUE(r->PMP);
  EXPECT_TRUE(r->PCP);
  EXPECT_FALSE(r->UPnP);
  EXPECT_EQ(metrics().pmpOK->Value(), ok0 + 1);
  EXPECT_EQ(metrics().pcpOK->Value(), pcpOK0 + 1);

  // Seen recently: nothing is sent again, both stay set.
  gw.Clear();
  auto again = f.c->Probe(base::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->PMP && again->PCP);
  // The fake clock has not moved, so both answers are still inside the ten-minute window.
  EXPECT_TRUE(gw.Got().empty());

  // A NAT-PMP mapping, then a gateway restart (lower epoch) drops it without a datagram.
  ASSERT_TRUE(f.create().has_value());
  f.waitIdle();
  ASSERT_TRUE(f.c->HaveMapping());
  // Past the ten-minute window, so the probe asks again, but well inside the 7200 s lease, so a
  // dropped mapping cannot be blamed on expiry.
  f.clock.Advance(11 * base::Minute);
  // Lower than the 1000 stored with the mapping: a clock that runs backwards means that the
  // gateway restarted and lost its mappings.
  epoch = 5;
  gw.Clear();
  ASSERT_TRUE(f.c->Probe(base::Background()).has_value());
  EXPECT_FALSE(f.c->HaveMapping());
  EXPECT_TRUE(f.log.Has("invalidating PMP mappings since returned epoch 5 < stored epoch 1000"));
  for (auto& d : gw.Got()) EXPECT_NE(d.size(), 12u) << "no release after a gateway restart";

  // A refused announce: PCP false, but heard.
  f.clock.Advance(11 * base::Minute);
  // The gateway now answers the announce with "not authorized". That answer is counted, but it
  // does not make PCP available.
  pcpResult = 2;
  const auto na0 = metrics().pcpNotAuthorized->Value();
  auto refused = f.c->Probe(base::Background());
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->PCP);
  EXPECT_EQ(metrics().pcpNotAuthorized->Value(), na0 + 1);
}

// NAT-PMP and PCP answers from another LAN host than the gateway change nothing.
TEST(PortMapperProbe, AnswersFromOtherHostsIgnored) {
  // The gateway's thread sends through forger: the gateway goes first.
  fakePxP forger(base::netip::MustParseAddr("127.45.7.2"));
  fakePxP gw;
  ASSERT_EQ(gw.err + forger.err, "");
  gw.SetAnswer([&](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    // The real gateway starts out working, so that a mapping with epoch 1000 exists for the forged
    // answer to threaten.
    if (req.size() == 2) return {pmpPublicAnswer(0, 1000, kPublic)};
    if (req.size() == 12) return {pmpMapAnswer(1000, 41641, 6001, 7200)};
    return {};
  });
  DebugKnobs k;
  k.DisableUPnPFunc = [] { return true; };
  k.DisablePCPFunc = [] { return true; };
  fixture f(k);
  ASSERT_TRUE(f.create().has_value());
  f.waitIdle();
  // Lets the first answers grow older than ten minutes; otherwise the probe would rely on them and
  // send nothing.
  f.clock.Advance(11 * base::Minute);
  // From now on the gateway is silent and another host answers in its place, from port 5351,
  // with a lower epoch and another public address.
  const Addr forged = base::netip::MustParseAddr("198.51.100.66");
  // The gateway stops answering but still receives, which lets OnRequest trigger the forged
  // answer.
  gw.SetAnswer(nullptr);
  gw.OnRequest([&forger, forged](std::span<const uint8_t> req, AddrPort src) {
    // Goes to the very socket that asked and comes from the right port, so the sender's address is
    // what gives it away. Taken at face value, epoch 5 against the stored 1000 would look like a
    // restart.
    if (req.size() == 2) forger.SendTo(pmpPublicAnswer(0, 5, forged), src);
  });
  auto r = f.c->Probe(base::Background());
  ASSERT_TRUE(r.has_value());
  // A silent gateway means no NAT-PMP, although a well-formed answer did arrive.
  EXPECT_FALSE(r->PMP);
  EXPECT_TRUE(f.c->HaveMapping()) << "a forged epoch dropped the mapping";
  EXPECT_FALSE(f.log.Has("invalidating PMP mappings"));
}

// ---- UPnP against a fake gateway -----------------------------------------------------------

// One gateway service: its description, and the SOAP actions it was sent.
class fakeIGD {
 public:
  struct Action {
    std::string name;
    std::string body;
  };
  fakeIGD() {
    // Port 0 takes a free port, read back below and put into Location(), so tests do not compete
    // for a fixed one.
    auto l = base::net::Listen("tcp", base::netip::AddrPortFrom(kGW, 0).String());
    if (!l) {
      err = l.error().String();
      return;
    }
    l_ = std::move(*l);
    port = l_->LocalAddr().IP.Port();
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); };
    // Started last, once the listener and the handler it uses are in place.
    th_ = std::thread([this] { srv_.Serve(*l_); });
  }
  ~fakeIGD() {
    {
      std::lock_guard lk(mu_);
      // Wakes a DeletePortMapping that is being held back. Without it, shutting the server down
      // could wait for that handler's full 20 s.
      stopped_ = true;
    }
    cv_.notify_all();
    srv_.Close();
    if (th_.joinable()) th_.join();
  }
  std::string Location() const { return base::Sprintf("http://%v:%d/rootDesc.xml", kGW, port); }
  std::vector<Action> Actions() {
    std::lock_guard lk(mu_);
    return actions_;
  }
  int Fetches() {
    std::lock_guard lk(mu_);
    return fetches_;
  }
  std::string err;
  uint16_t port = 0;
  // This flag and the next are atomic because a test may change them while requests are served.
  // The service list and the external address are plain fields and must be set before the first
  // request.
  std::atomic<bool> stallDelete{false};
  std::atomic<int> faultOnLease{0};  // a fault code for a non-zero lease
  std::vector<std::string> serviceTypes{"urn:schemas-upnp-org:service:WANIPConnection:1"};
  std::string externalIP = "203.0.113.9";

 private:
  static std::string arg(const std::string& body, const std::string& name) {
    auto a = body.find("<" + name + ">");
    if (a == std::string::npos) return "";
    // Skips the name and its two angle brackets. A missing element yields an empty string, which
    // the lease check below does not take for 0.
    a += name.size() + 2;
    return body.substr(a, body.find("</" + name + ">", a) - a);
  }
  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = base::io::ReadAll(*r.Body).value_or("");
    if (r.Method == "GET") {
      std::string svcs;
      // One service for each configured type, with its position in the list as the last part of
      // the control path.
      for (size_t i = 0; i < serviceTypes.size(); i++) {
        svcs += base::Sprintf(
            "<service><serviceType>%s</serviceType><serviceId>id%d</serviceId>"
            "<controlURL>/ctl/%d</controlURL></service>",
            serviceTypes[i], i, i);
      }
      {
        std::lock_guard lk(mu_);
        // Lets a test show that a renewal did not read the description again.
        fetches_++;
      }
      w.WriteString(
          "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
          "<friendlyName>fake gateway</friendlyName><manufacturer>tests</manufacturer>"
          "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
          "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
          "</deviceType><serviceList>" +
          svcs + "</serviceList></device></deviceList></device></deviceList></device></root>");
      return;
    }
    std::string action = r.Header.Get("SOAPAction");
    // The header has the form "service-type#Action", perhaps in quotes. Without a '#', find
    // returns npos, adding 1 wraps it to 0, and the whole text is kept.
    action = action.substr(action.find('#') + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    {
      std::lock_guard lk(mu_);
      // Recorded before it is handled, so actions that are refused or left hanging are seen as
      // well.
      actions_.push_back({action, body});
    }
    std::string out;
    if (action == "GetStatusInfo") {
      out =
          "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>"
          "ERROR_NONE</NewLastConnectionError><NewUptime>10</NewUptime>";
    } else if (action == "GetExternalIPAddress") {
      out = "<NewExternalIPAddress>" + externalIP + "</NewExternalIPAddress>";
    } else if (action == "AddPortMapping" || action == "AddAnyPortMapping") {
      // A lease of 0, which stands for a permanent mapping, is let through. The client can
      // therefore recover from the fault by asking again with 0.
      if (faultOnLease && arg(body, "NewLeaseDuration") != "0") {
        w.WriteHeader(500);
        w.WriteString(base::Sprintf(
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
            "<errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body>"
            "</s:Envelope>",
            faultOnLease.load()));
        return;
      }
      if (action == "AddAnyPortMapping") {
        // This action lets the gateway choose the port and report it; the fake one grants the port
        // it was asked for.
        out = "<NewReservedPort>" + arg(body, "NewExternalPort") + "</NewReservedPort>";
      }
    } else if (action == "DeletePortMapping" && stallDelete) {
      // Accepts and never answers (within the test's life).
      std::unique_lock lk(mu_);
      // The wait gives up the lock, so Actions() keeps working while the release hangs.
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return stopped_; });
      return;
    }
    w.Header().Set("Content-Type", "text/xml");
    w.WriteString(
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
        "Response xmlns:u=\"x\">" + out + "</u:" + action + "Response></s:Body></s:Envelope>");
  }

  std::unique_ptr<base::net::Listener> l_;
  base::http::Server srv_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int fetches_ = 0;
  std::vector<Action> actions_;
};

uPnPDiscoResponse metaFor(const std::string& loc) {
  return {loc, "fake", "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
}

DebugKnobs upnpOnly() {
  DebugKnobs k;
  k.DisablePCPFunc = [] { return true; };
  k.DisablePMPFunc = [] { return true; };
  return k;
}

TEST(PortMapperUPnP, MappingRenewalAndRelease) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  fixture f(upnpOnly());
  // Has to follow the fixture, whose first lookup empties this list.
  ClientTestPeer::setMetas(*f.c, {metaFor(igd.Location())});
  auto ev = f.create();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "upnp");
  EXPECT_EQ(ev->External.Addr(), kPublic);
  const uint16_t port = ev->External.Port();
  // AddPortMapping returns no port, so this is the one the client chose for itself.
  EXPECT_GE(port, 1024);
  f.waitIdle();
  auto acts = igd.Actions();
  ASSERT_FALSE(acts.empty());
  // The service is WANIPConnection version 1, which has no AddAnyPortMapping.
  EXPECT_EQ(acts.back().name, "AddPortMapping");
  EXPECT_THAT(acts.back().body, HasSubstr("<NewPortMappingDescription>larkspire-portmap<"));
  EXPECT_THAT(acts.back().body, HasSubstr("<NewInternalClient>127.0.0.1<"));
  EXPECT_THAT(acts.back().body, HasSubstr("<NewLeaseDuration>7200<"));
  EXPECT_TRUE(f.log.Has("saw UPnP type WANIPConnection1 at " + igd.Location() +
                        "; fake gateway (tests), method=single"));

  // Renewed after an hour from the stored device (no new fetch), asking for the same port.
  f.clock.Advance(3601 * base::Second);
  // Half of the 7200 s lease has passed, so the address is still returned while a renewal starts.
  ASSERT_TRUE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  auto renewed = f.nextEvent();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->External.Port(), port);
  // Still the single fetch from the first attempt.
  EXPECT_EQ(igd.Fetches(), 1);
  f.waitIdle();

  f.c->Close();
  // Waits for the server's record of the deletion, which must name the same external port as the
  // mapping.
  ASSERT_TRUE(eventually([&] { return igd.Actions().back().name == "DeletePortMapping"; }));
  EXPECT_THAT(igd.Actions().back().body, HasSubstr(base::Sprintf("<NewExternalPort>%d<", port)));
}

// With LogHTTP the description fetch is logged in full; SOAP control is not.
TEST(PortMapperUPnP, LogHTTPLogsDescriptionFetches) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  DebugKnobs k = upnpOnly();
  k.LogHTTP = true;
  fixture f(k);
  ClientTestPeer::setMetas(*f.c, {metaFor(igd.Location())});
  ASSERT_TRUE(f.create().has_value());
  EXPECT_TRUE(f.log.Has("request[1]: GET \"" + igd.Location() + "\" body=\"\""));
  EXPECT_TRUE(f.log.Has("response[1]: 200 body=\"<?xml"));
  // The SOAP requests were sent in the same attempt, so a second numbered request would mean that
  // they are logged too.
  EXPECT_FALSE(f.log.Has("request[2]"));
}

TEST(PortMapperUPnP, Fault725RetriesWithPermanentLease) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  // 725 is the UPnP error for a gateway that supports permanent leases only. The fake gateway
  // returns it for any lease other than 0.
  igd.faultOnLease = 725;
  fixture f(upnpOnly());
  ClientTestPeer::setMetas(*f.c, {metaFor(igd.Location())});
  const auto before = getUPnPErrorsMetric(725)->Value();
  ASSERT_TRUE(f.create().has_value());
  // Exactly one more: the first try was refused, and the second, with lease 0, went through.
  EXPECT_EQ(getUPnPErrorsMetric(725)->Value(), before + 1);
  auto acts = igd.Actions();
  ASSERT_GE(acts.size(), 2u);
  EXPECT_THAT(acts.back().body, HasSubstr("<NewLeaseDuration>0<"));
}

TEST(PortMapperUPnP, RepointsLocationAndRefusesBadHosts) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  // Version 2 of the service adds AddAnyPortMapping, which the last check expects to be used.
  igd.serviceTypes = {"urn:schemas-upnp-org:service:WANIPConnection:2"};
  fixture f(upnpOnly());
  // A Location on another LAN host is fetched from the gateway; a DNS name is refused.
  ClientTestPeer::setMetas(
      *f.c, {metaFor(base::Sprintf("http://gateway.lan:%d/rootDesc.xml", igd.port)),
             metaFor(base::Sprintf("http://127.45.7.99:%d/rootDesc.xml", igd.port))});
  auto ev = f.create();
  // The first entry is refused for its host name, so this mapping shows that one bad entry does
  // not end the attempt and that the second was reached at the gateway's own address.
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(f.log.Has("unexpected host \"gateway.lan:" + std::to_string(igd.port)));
  EXPECT_TRUE(f.log.Has("does not match gateway IP 127.45.7.1; repointing"));
  EXPECT_EQ(igd.Actions().back().name, "AddAnyPortMapping");
}

TEST(PortMapperUPnP, LoopbackExternalIPFailsTheDevice) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  igd.externalIP = "127.0.0.5";
  fixture f(upnpOnly());
  ClientTestPeer::setMetas(*f.c, {metaFor(igd.Location())});
  EXPECT_FALSE(f.c->GetCachedMappingOrStartCreatingOne().has_value());
  // Waits for the attempt to end and not for an event, since a failed attempt publishes none.
  f.waitIdle();
  EXPECT_FALSE(f.c->HaveMapping());
  EXPECT_TRUE(f.log.Has("UPnP returned loopback external IP 127.0.0.5"));
}

// A gateway that accepts the release and never answers holds nobody up: the cache calls stay
// quick and Close gives up after the release's time limit.
TEST(PortMapperUPnP, StalledReleaseBlocksNothing) {
  fakeIGD igd;
  ASSERT_EQ(igd.err, "");
  igd.stallDelete = true;
  fixture f(upnpOnly());
  ClientTestPeer::setMetas(*f.c, {metaFor(igd.Location())});
  ASSERT_TRUE(f.create().has_value());
  f.waitIdle();

  // The call runs on a thread of its own, so that the test can put a time limit on it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    f.c->SetLocalPort(5000);  // releases
    done = true;
  });
  // One second is well below the 5 s release limit, so a SetLocalPort that waited for the gateway
  // would fail here.
  ASSERT_TRUE(eventually([&] { return done.load(); }, base::Second)) << "SetLocalPort hangs";
  t.join();
  // Makes sure that the release is hanging at the gateway before the cache calls are timed.
  ASSERT_TRUE(eventually([&] { return igd.Actions().back().name == "DeletePortMapping"; }));
  const auto start = base::RealClock().Now();
  // The old mapping has left the slot. The calls also start a new attempt, which must not hold
  // them up either.
  for (int i = 0; i < 20; i++) {
    EXPECT_FALSE(f.c->HaveMapping());
    (void)f.c->GetCachedMappingOrStartCreatingOne();
  }
  EXPECT_LT(base::RealClock().Since(start), base::Second) << "the cache waits for the release";
  f.waitIdle();
  const auto closeStart = base::RealClock().Now();
  f.c->Close();
  // The release gives up after 5 s; the two extra seconds allow for a slow machine.
  EXPECT_LT(base::RealClock().Since(closeStart), kReleaseTimeout + 2 * base::Second);
}

// A PCP MAP answer that cannot be read as a mapping (here: PCP not enabled) ends the attempt
// with no services, though the gateway also offers UPnP: nothing is asked of the UPnP device.
TEST(PortMapperUPnP, UnreadablePCPMapAnswerIsNoServices) {
  // The gateway's thread answers through ssdp: the gateway goes first.
  fakeIGD igd;
  fakePxP ssdp(kGW, kUPnPPort);
  fakePxP gw;
  ASSERT_EQ(gw.err + ssdp.err + igd.err, "");
  gw.SetAnswer([](std::span<const uint8_t> req) -> std::vector<std::vector<uint8_t>> {
    // Every PCP request, announce or MAP, is answered with result 2, not authorized. A NAT-PMP
    // request has version 0 in its first byte and gets no answer.
    if (req.size() >= 24 && req[0] == 2) return {pcpAnswer(req, 2, 10, 0, 0, kPublic)};
    return {};  // no NAT-PMP
  });
  // The discovery answer reaches the probe's socket from port 1900 of the gateway.
  const std::string answer = "HTTP/1.1 200 OK\r\nLOCATION: " + igd.Location() +
                             "\r\nSERVER: fake\r\nUSN: uuid:1::urn:schemas-upnp-org:device:"
                             "InternetGatewayDevice:1\r\n\r\n";
  gw.OnRequest([&ssdp, answer](std::span<const uint8_t> req, AddrPort src) {
    // The 24-byte PCP announce serves as the trigger: its source is the probe's socket, so the
    // UPnP answer reaches the client although no search was sent.
    if (req.size() == 24) ssdp.SendTo(bytes(answer), src);
  });
  // No SSDP searches leave the machine during the probe: UPnP is off for its sends only.
  auto searching = std::make_shared<std::atomic<bool>>(true);
  DebugKnobs k;
  k.DisableUPnPFunc = [searching] { return searching->load(); };
  fixture f(k);
  auto pr = f.c->Probe(base::Background());
  ASSERT_TRUE(pr.has_value());
  // A refused announce does not count as PCP being available, while the UPnP answer that arrived
  // next to it does count.
  EXPECT_FALSE(pr->PCP);
  EXPECT_TRUE(pr->UPnP);
  // UPnP is allowed again before the attempt. If it goes unused, that is because of the PCP answer
  // and not because it was switched off.
  searching->store(false);
  // Called directly and not through the cache, which would not hand back the error.
  auto r = f.c->createOrGetMapping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNoMappingError(r.error())) << r.error().String();
  EXPECT_TRUE(base::Is(r.error(), ErrNoServices)) << r.error().String();
  EXPECT_TRUE(f.log.Has("failed to get PCP mapping: PCP is implemented but not enabled"));
  // The device may have been contacted in other ways, but it must not have been asked for a
  // mapping.
  for (const auto& a : igd.Actions()) EXPECT_NE(a.name, "AddPortMapping");
  EXPECT_FALSE(f.c->HaveMapping());
}

}  // namespace
}  // namespace net::portmapper
