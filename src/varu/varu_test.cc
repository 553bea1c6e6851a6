// The protocol client against a hand-driven server end: frames are built and parsed here with
// the test's own code, so that a fault in the client's framing shows as a mismatch.
#include "varu/varu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/net.h"
#include "base/net/pipe.h"

namespace varu {
namespace {

using Bytes = std::vector<uint8_t>;
using types::key::NewNode;

// Only the key's raw bytes, which fill the first 32 bytes of a packet's payload, so the same
// helper serves to build frames and to check them.
Bytes KeyBytes(const NodePublic& k) {
  Bytes b;
  k.AppendTo(b);
  return b;
}

// Braces and parentheses differ in the parts passed here: {7} is one byte of value 7, while
// Bytes(32, 0) is thirty-two zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One frame as the wire carries it.
Bytes Frame(uint8_t type, const Bytes& payload) {
  uint32_t n = uint32_t(payload.size());
  // The length is big-endian and counts the payload alone, not these five bytes: a 40-byte payload
  // gives 00 00 00 28.
  Bytes f = {type, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The payload is 8 magic bytes and the 32-byte key, 40 in all, the least that the client accepts.
Bytes Greeting(const NodePublic& server) {
  return Frame(0x01, Cat({Bytes(kMagic.begin(), kMagic.end()), KeyBytes(server)}));
}

struct ParsedFrame {
  uint8_t type;
  Bytes payload;
};

// Splits a byte stream into frames; a torn tail fails the test.
std::vector<ParsedFrame> ParseFrames(const Bytes& b) {
  std::vector<ParsedFrame> out;
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 5) {
      ADD_FAILURE() << "torn header";
      break;
    }
    // The bytes are widened before the shift, since a plain uint8_t would be promoted to int and a
    // high bit shifted by 24 would not fit. The bytes 00 00 0B B8 give 3000.
    size_t n = size_t(b[i + 1]) << 24 | size_t(b[i + 2]) << 16 | size_t(b[i + 3]) << 8 | b[i + 4];
    // The header check above ensures at least 5 bytes remain, so this subtraction cannot wrap.
    if (b.size() - i - 5 < n) {
      ADD_FAILURE() << "torn payload";
      break;
    }
    out.push_back({b[i], Bytes(b.begin() + i + 5, b.begin() + i + 5 + n)});
    i += 5 + n;
  }
  return out;
}

// A pipe whose server end is fed a fixed byte stream and drained into `written`.
class Session {
 public:
  // With hang_up, the server end closes once the stream has been read.
  explicit Session(Bytes from_server, bool hang_up = false) {
    auto [c, s] = base::net::Pipe();
    client_ = std::move(c);
    server_ = std::move(s);
    br_ = std::make_unique<base::io::BufReader>(*client_);
    bw_ = std::make_unique<base::io::BufWriter>(*client_);
    // Feeding and draining each have their own thread, so the test thread can log in, send and
    // receive without serving the other end itself. The stream is moved into the closure and lives
    // as long as the thread needs it.
    feeder_ = std::thread([this, hang_up, b = std::move(from_server)] {
      if (!b.empty()) server_->Write(b);
      if (hang_up) server_->Close();
    });
    // Until it is joined, this thread alone touches written_, which has no lock. Tests must
    // therefore get at the bytes through Finish.
    drain_ = std::thread([this] {
      uint8_t buf[8192];
      for (;;) {
        auto r = server_->Read(buf);
        // Appended before the error is looked at, so bytes that arrive together with the end of
        // the stream are kept.
        written_.insert(written_.end(), buf, buf + r.n);
        if (r.err) return;
      }
    });
  }
  // Joins the threads even when a failed ASSERT leaves the test early; destroying a joinable
  // std::thread would terminate the process.
  ~Session() { Finish(); }

  // The Client borrows the connection and both buffers, so a test declares its Session before the
  // Client, which is then destroyed first. The logger stores just the format string, without its
  // arguments, which is what the log expectations compare.
  base::Result<std::unique_ptr<Client>> Login(const NodePrivate& priv,
                                              std::vector<ClientOpt> opts = {}) {
    return Client::New(
        priv, *client_, *br_, *bw_, [this](std::string_view f, auto) { logs.emplace_back(f); },
        opts);
  }

  // Ends the stream and returns every frame the client wrote.
  std::vector<ParsedFrame> Finish() {
    // A joinable drain_ means the session is still open, so a second call, such as the
    // destructor's, skips the shutdown. The client end closes first because that ends the drain's
    // Read; joining before that could wait forever. The client can no longer be used for I/O
    // afterwards.
    if (drain_.joinable()) {
      client_->Close();
      drain_.join();
      feeder_.join();
      server_->Close();
    }
    // Runs only after the join, so the drain thread has finished with written_.
    return ParseFrames(written_);
  }

  std::vector<std::string> logs;

 private:
  std::unique_ptr<base::net::Conn> client_, server_;
  std::unique_ptr<base::io::BufReader> br_;
  std::unique_ptr<base::io::BufWriter> bw_;
  std::thread feeder_, drain_;
  Bytes written_;
};

// A sealed ServerInfo frame from server to client.
Bytes ServerInfoFrame(const NodePrivate& server, const NodePublic& client, std::string_view json) {
  // A failed seal is recorded as a test failure and yields an empty payload, so the helper can
  // still return a frame.
  auto sealed = server.SealTo(client, Str(json));
  EXPECT_TRUE(sealed.has_value());
  return Frame(0x03, sealed.value_or(Bytes{}));
}

TEST(VaruClientTest, LoginSendsSealedClientInfo) {
  NodePrivate server = NewNode(), me = NewNode();
  Session s(Greeting(server.Public()));
  VARUMesh mesh;
  // An Error tests true when it holds a failure, so ASSERT_FALSE is the check for success here and
  // in the tests below.
  ASSERT_FALSE(mesh.UnmarshalJSON("\"" + std::string(64, 'a') + "\""));
  auto c = s.Login(me, {MeshKey(mesh), CanAckPings(true), IsProber(true), AppName("probe-1")});
  ASSERT_TRUE(c.has_value()) << c.error().String();
  EXPECT_EQ((*c)->ServerPublicKey(), server.Public());
  EXPECT_EQ((*c)->PublicKey(), me.Public());

  auto frames = s.Finish();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 0x02);
  Bytes p = frames[0].payload;
  // Guards the iterator arithmetic below, which needs at least 32 bytes and something sealed after
  // them.
  ASSERT_GT(p.size(), 32u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 32), KeyBytes(me.Public()));
  // The client's public key travels in clear ahead of the sealed record, because the server needs
  // it to open the rest.
  auto opened = server.OpenFrom(me.Public(), Bytes(p.begin() + 32, p.end()));
  ASSERT_TRUE(opened.has_value());
  // Comparing the whole string fixes field names, field order and the absence of spaces, not just
  // the values.
  EXPECT_EQ(std::string(opened->begin(), opened->end()),
            "{\"meshKey\":\"" + std::string(64, 'a') +
                "\",\"version\":2,\"CanAckPings\":true,\"IsProber\":true,\"AppName\":\"probe-1\"}");
}

TEST(VaruClientTest, KnownServerKeySkipsGreetingAndOmitsUnsetFields) {
  NodePrivate server = NewNode(), me = NewNode();
  // With nothing to read, a login that still expected a greeting could not succeed.
  Session s({});  // the server sends nothing first
  auto c = s.Login(me, {ServerPublicKey(server.Public())});
  ASSERT_TRUE(c.has_value()) << c.error().String();
  auto frames = s.Finish();
  ASSERT_EQ(frames.size(), 1u);
  auto opened =
      server.OpenFrom(me.Public(), Bytes(frames[0].payload.begin() + 32, frames[0].payload.end()));
  ASSERT_TRUE(opened.has_value());
  // CanAckPings is written even when false, while meshKey, IsProber and AppName disappear when
  // unset.
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "{\"version\":2,\"CanAckPings\":false}");
}

TEST(VaruClientTest, BadGreetingsFailTheLogin) {
  NodePrivate server = NewNode();
  Bytes magic(kMagic.begin(), kMagic.end());
  Bytes key = KeyBytes(server.Public());
  Bytes short_greeting = Cat({magic, key});
  // Leaves 39 of the 40 bytes a greeting needs. The frame itself stays well formed, since Frame
  // computes the length afterwards.
  short_greeting.pop_back();
  Bytes bad_magic = magic;
  // Flips one bit of the last magic byte, 0x91 to 0x90, so a comparison that stopped short of all
  // eight bytes would let it pass.
  bad_magic[7] ^= 1;
  // The cases sit on the limits. A greeting of 1024 bytes passes and the 984 bytes after the key
  // are ignored; one of 1025 is refused for its size. A zero key gets through the greeting and
  // fails only when the client info is to be sealed with it. The torn header holds 2 of 5 bytes.
  struct Case {
    const char* name;
    Bytes stream;
    std::string want;  // empty: success
  } cases[] = {
      {"39 bytes", Frame(0x01, short_greeting),
       "varu.Client: failed to receive server key: invalid server greeting"},
      {"type 0x02", Frame(0x02, Cat({magic, key})),
       "varu.Client: failed to receive server key: invalid server greeting"},
      {"wrong magic", Frame(0x01, Cat({bad_magic, key})),
       "varu.Client: failed to receive server key: invalid server greeting"},
      {"1024 bytes", Frame(0x01, Cat({magic, key, Bytes(1024 - 40, 0xEE)})), ""},
      {"1025 bytes", Frame(0x01, Cat({magic, key, Bytes(1025 - 40, 0xEE)})),
       "varu.Client: failed to receive server key: frame header size 1025 exceeds reader limit "
       "of 1024"},
      {"zero key", Frame(0x01, Cat({magic, Bytes(32, 0)})),
       "varu.Client: failed to send client key: can't seal with zero keys"},
      {"torn header", Bytes{0x01, 0x00}, "varu.Client: failed to receive server key: EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Closing the server end is what turns the torn header into EOF; with the pipe left open the
    // client would go on waiting for the other three bytes.
    Session s(tc.stream, /*hang_up=*/!tc.want.empty());  // failed logins write nothing
    auto c = s.Login(NewNode());
    if (tc.want.empty()) {
      ASSERT_TRUE(c.has_value()) << c.error().String();
      EXPECT_EQ((*c)->ServerPublicKey(), server.Public());
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().String(), tc.want);
    }
  }
}

TEST(VaruClientTest, BadOptionsFailBeforeAnyIO) {
  // The first name is 33 bytes, one over the limit. The second is short enough but has a tab,
  // which the message shows escaped.
  struct Case {
    std::vector<ClientOpt> opts;
    std::string want;
  } cases[] = {
      {{AppName(std::string(33, 'x'))}, "invalid AppName \"" + std::string(33, 'x') + "\""},
      {{AppName("a\tb")}, "invalid AppName \"a\\tb\""},
      {{ClientOpt{}}, "nil ClientOpt"},
  };
  for (auto& tc : cases) {
    // The greeting offered is valid, so the error can come only from the options.
    Session s(Greeting(NewNode().Public()));
    auto c = s.Login(NewNode(), tc.opts);
    ASSERT_FALSE(c.has_value());
    // Compares just the start of the message, leaving open whatever follows the quoted name.
    EXPECT_EQ(c.error().String().substr(0, tc.want.size()), tc.want);
    EXPECT_TRUE(s.Finish().empty());  // nothing was written
  }
}

// Writes each byte in decimal with a comma after it: 8 and 7 give "8,7,". The expected strings
// therefore end in a comma too.
std::string Hex(const std::array<uint8_t, 8>& a) {
  std::string s;
  for (uint8_t b : a) s += std::to_string(b) + ",";
  return s;
}

TEST(VaruClientTest, DecodesEveryServerFrame) {
  NodePrivate server = NewNode(), me = NewNode();
  NodePublic peer = NewNode().Public();
  Bytes pk = KeyBytes(peer);
  // An IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xff, then 10.1.2.3. The
  // client must report it as plain IPv4.
  Bytes v4mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  Bytes port = {0x1f, 0x90};  // 8080
  // Malformed and unknown frames stand between good ones, so a client that skipped too few or too
  // many bytes would misread the next frame. The PeerPresent frames grow one field at a time: key,
  // address and port, flags, name length, name. The unprintable name is split into two literals
  // because "\x7fb" would be read as a single longer hex escape.
  Bytes stream = Cat({
      Greeting(server.Public()),
      Frame(0x05, Bytes(31, 1)),  // short packet: logged, skipped
      Frame(0x05, Cat({pk, Str("hello")})),
      Frame(0x06, Str("ignored")),
      Frame(0x0b, Str("unknown type")),             // skipped
      Frame(0x01, Cat({Greeting(peer)})),           // a greeting after login: skipped
      Frame(0x08, pk),                              // reason 0
      Frame(0x08, Cat({pk, Bytes{1}})),             // reason 1
      Frame(0x09, pk),                              // key only
      Frame(0x09, Cat({pk, v4mapped, port})),       // + address
      Frame(0x09, Cat({pk, v4mapped, port, {7}})),  // + flags
      Frame(0x09, Cat({pk, v4mapped, port, {7}, {0}})),
      Frame(0x09, Cat({pk, v4mapped, port, {7}, {3}, Str("app")})),
      Frame(0x09, Cat({pk, v4mapped, port, {7}, {33}, Bytes(33, 'a')})),  // too long: empty
      Frame(0x09, Cat({pk,
                       v4mapped,
                       port,
                       {7},
                       {3},
                       Str("a\x7f"
                           "b")})),                                 // not printable
      Frame(0x09, Cat({pk, v4mapped, port, {7}, {9}, Str("ab")})),  // length past the end
      Frame(0x12, Bytes{1, 2, 3, 4, 5, 6, 7}),                      // short ping: skipped
      Frame(0x12, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}),
      Frame(0x13, Bytes{8, 7, 6, 5, 4, 3, 2, 1}),
      Frame(0x14, {}),
      Frame(0x14, Str("too many connections")),
      Frame(0x15, Bytes{0, 0, 3, 0xE8, 0, 0, 0x75, 0x30}),
      Frame(0x15, Bytes{0, 0, 3}),  // short: skipped
      Frame(0x06, {}),
  });
  Session s(stream);
  auto c = s.Login(me);
  ASSERT_TRUE(c.has_value()) << c.error().String();
  // On a failure this returns a KeepAliveMessage, so a std::get for another type throws and ends
  // the test instead of reading a missing value.
  auto next = [&]() -> ReceivedMessage {
    auto m = (*c)->RecvTimeout(5 * base::Second);
    EXPECT_TRUE(m.has_value()) << m.error().String();
    return m.value_or(KeepAliveMessage{});
  };

  // The 31-byte packet ahead of this one is too short to hold a key, so the first message returned
  // is already "hello". Its data is read before the next receive, which may invalidate it.
  auto pkt = std::get<ReceivedPacket>(next());
  EXPECT_EQ(pkt.Source, peer);
  EXPECT_EQ(std::string(pkt.Data.begin(), pkt.Data.end()), "hello");
  EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(next()));
  // The unknown type and the second greeting lie before this frame and produce no message.
  auto gone0 = std::get<PeerGoneMessage>(next());
  EXPECT_EQ(gone0.Peer, peer);
  EXPECT_EQ(gone0.Reason, PeerGoneReasonType::kDisconnected);
  EXPECT_EQ(std::get<PeerGoneMessage>(next()).Reason, PeerGoneReasonType::kNotHere);

  // One row per PeerPresent frame, in stream order. The name is empty in the fourth row because
  // its length is 0, and in the last three because it is too long, unprintable or cut off. A bad
  // name costs only the name: address and flags still arrive.
  struct Want {
    std::string ipport;  // empty: invalid
    uint8_t flags;
    std::string app;
  } wants[] = {{"", 0, ""},
               {"10.1.2.3:8080", 0, ""},
               {"10.1.2.3:8080", 7, ""},
               {"10.1.2.3:8080", 7, ""},
               {"10.1.2.3:8080", 7, "app"},
               {"10.1.2.3:8080", 7, ""},
               {"10.1.2.3:8080", 7, ""},
               {"10.1.2.3:8080", 7, ""}};
  for (const auto& w : wants) {
    auto m = std::get<PeerPresentMessage>(next());
    EXPECT_EQ(m.Key, peer);
    EXPECT_EQ(m.IPPort.IsValid() ? m.IPPort.String() : "", w.ipport);
    EXPECT_EQ(m.Flags, w.flags);
    EXPECT_EQ(m.AppName, w.app);
  }
  // The 7-byte ping was skipped; this is the 9-byte one, cut to its first eight bytes.
  EXPECT_EQ(Hex(std::get<PingMessage>(next()).Data), "1,2,3,4,5,6,7,8,");
  EXPECT_EQ(Hex(std::get<PongMessage>(next()).Data), "8,7,6,5,4,3,2,1,");
  EXPECT_EQ(std::get<HealthMessage>(next()).Problem, "");
  EXPECT_EQ(std::get<HealthMessage>(next()).Problem, "too many connections");
  // Both fields are big-endian milliseconds: 0x03E8 is 1000 and 0x7530 is 30000.
  auto rs = std::get<ServerRestartingMessage>(next());
  EXPECT_EQ(rs.ReconnectIn, base::Second);
  EXPECT_EQ(rs.TryFor, 30 * base::Second);
  EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(next()));

  // Just four of the odd frames are logged. The unknown type, the late greeting, and the overlong
  // and unprintable names pass silently.
  EXPECT_EQ(s.logs, (std::vector<std::string>{
                        "[unexpected] dropping short packet from VARU server",
                        "[unexpected] short peerPresent app name from VARU server",
                        "[unexpected] dropping short ping frame",
                        "[unexpected] dropping short server restarting frame",
                    }));
}

TEST(VaruClientTest, FrameSizeLimitIsStickyFailure) {
  NodePrivate server = NewNode(), me = NewNode();
  NodePublic peer = NewNode().Public();
  // With the 32-byte source key the payload is exactly 1 MiB, the largest frame allowed.
  Bytes big(kMaxFrameSize - 32, 0x5A);
  // The second frame is a bare header announcing 0x00100001, or 1048577 bytes, one over the limit.
  // The client has to refuse it on the header alone, and the keep-alive behind it must never be
  // returned.
  Bytes stream = Cat({Greeting(server.Public()), Frame(0x05, Cat({KeyBytes(peer), big})),
                      Bytes{0x05, 0x00, 0x10, 0x00, 0x01}, Frame(0x06, {})});
  Session s(stream);
  auto c = s.Login(me);
  ASSERT_TRUE(c.has_value()) << c.error().String();
  auto m = (*c)->RecvTimeout(5 * base::Second);
  ASSERT_TRUE(m.has_value()) << m.error().String();
  auto& pkt = std::get<ReceivedPacket>(*m);
  EXPECT_EQ(Bytes(pkt.Data.begin(), pkt.Data.end()), big);

  const std::string want = "varu.Recv: unexpectedly large frame of 1048577 bytes returned";
  // The second round shows that the error is stored: a client that read on would return something
  // else.
  for (int i = 0; i < 2; i++) {
    auto bad = (*c)->RecvTimeout(5 * base::Second);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().String(), want);
  }
  // LocalAddr gives the stored receive error in place of the address, prefix included.
  auto la = (*c)->LocalAddr();
  ASSERT_FALSE(la.has_value());
  EXPECT_EQ(la.error().String(), want);
}

TEST(VaruClientTest, RecvDeadlineEndsTheClient) {
  // The server stays silent but connected, so only the deadline can end the wait.
  Session s(Greeting(NewNode().Public()));
  auto c = s.Login(NewNode());
  ASSERT_TRUE(c.has_value()) << c.error().String();
  auto m = (*c)->RecvTimeout(50 * base::Millisecond);
  ASSERT_FALSE(m.has_value());
  // The added "varu.Recv: " prefix must not hide that the cause is a timeout, since callers test
  // for it this way.
  EXPECT_TRUE(base::net::IsTimeout(m.error())) << m.error().String();
  EXPECT_EQ(m.error().String().rfind("varu.Recv: ", 0), 0u);
}

// Runs of packets: a batch goes out whole and in order (an oversized packet refuses the whole
// batch before anything is written), and packets already buffered are reported as such and
// read without disturbing the data of the ones returned before them.
TEST(VaruClientTest, PacketRunsBothWays) {
  NodePrivate server = NewNode(), me = NewNode();
  NodePublic src = NewNode().Public();
  auto recvPacket = [&](const Bytes& data) { return Frame(0x05, Cat({KeyBytes(src), data})); };
  // All 221 bytes go out in a single write, so the packets after the first can already be in the
  // read buffer when PacketBuffered is asked.
  Session s(Cat({Greeting(server.Public()), recvPacket(Str("one")), recvPacket(Str("two")),
                 recvPacket(Str("three")), Frame(0x12, Bytes(8, 7)), recvPacket(Str("four"))}));
  auto c = s.Login(me);
  ASSERT_TRUE(c.has_value()) << c.error().String();

  auto next = [&]() -> std::span<const uint8_t> {
    auto m = (*c)->RecvTimeout(5 * base::Second);
    // A failure or another message type becomes an empty span, which the text comparisons then
    // report.
    if (!m.has_value() || !std::holds_alternative<ReceivedPacket>(*m)) return {};
    return std::get<ReceivedPacket>(*m).Data;
  };
  auto text = [](std::span<const uint8_t> d) { return std::string(d.begin(), d.end()); };
  std::span<const uint8_t> one = next();
  ASSERT_EQ(text(one), "one");
  // An ASSERT, because the promise that the earlier data stays put holds only while the next
  // packet is already buffered. Otherwise next() could refill the buffer and leave `one` pointing
  // at other bytes.
  ASSERT_TRUE((*c)->PacketBuffered());
  std::span<const uint8_t> two = next();
  ASSERT_TRUE((*c)->PacketBuffered());
  std::span<const uint8_t> three = next();
  EXPECT_EQ(text(one) + text(two) + text(three), "onetwothree");  // all still in place
  EXPECT_FALSE((*c)->PacketBuffered());                           // a ping comes next
  auto ping = (*c)->RecvTimeout(5 * base::Second);
  ASSERT_TRUE(ping.has_value() && std::holds_alternative<PingMessage>(*ping));
  EXPECT_TRUE((*c)->PacketBuffered());
  EXPECT_EQ(text(next()), "four");
  EXPECT_FALSE((*c)->PacketBuffered());  // nothing buffered

  NodePublic a = NewNode().Public(), b = NewNode().Public();
  Bytes big(kMaxPacketSize + 1), x = Str("x"), y = Str("yy");
  // The packet that fits comes first: if sizes were checked while writing, it would already be in
  // the buffer and show up among the frames below.
  const OutgoingPacket refused[] = {{a, x}, {b, big}};
  EXPECT_EQ((*c)->SendPackets(refused).String(), "varu.Send: packet too big: 65537");
  const OutgoingPacket batch[] = {{a, x}, {b, y}, {a, y}};
  ASSERT_FALSE((*c)->SendPackets(batch));
  auto frames = s.Finish();
  ASSERT_EQ(frames.size(), 4u);  // the client info, then the batch alone
  EXPECT_EQ(frames[1].payload, Cat({KeyBytes(a), x}));
  EXPECT_EQ(frames[2].payload, Cat({KeyBytes(b), y}));
  EXPECT_EQ(frames[3].payload, Cat({KeyBytes(a), y}));
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i].type, 0x04);
}

TEST(VaruClientTest, SendsFramesAndHonoursRateLimit) {
  NodePrivate server = NewNode(), me = NewNode();
  NodePublic dst = NewNode().Public();
  Bytes stream = Cat({Greeting(server.Public()),
                      ServerInfoFrame(server, me.Public(),
                                      "{\"version\":2,\"TokenBucketBytesPerSecond\":1,"
                                      "\"TokenBucketBytesBurst\":100}"),
                      ServerInfoFrame(server, me.Public(), "{}")});
  Session s(stream);
  auto c = s.Login(me);
  ASSERT_TRUE(c.has_value()) << c.error().String();

  Bytes max(kMaxPacketSize, 0x11);
  // The ServerInfo frame may have arrived by now, but its limit applies only once a receive has
  // decoded it, so this full-size packet passes.
  ASSERT_FALSE((*c)->Send(dst, max));
  base::Error too_big = (*c)->Send(dst, Bytes(kMaxPacketSize + 1));
  EXPECT_EQ(too_big.String(), "varu.Send: packet too big: 65537");

  auto si = (*c)->RecvTimeout(5 * base::Second);
  ASSERT_TRUE(si.has_value()) << si.error().String();
  EXPECT_EQ(std::get<ServerInfoMessage>(*si).TokenBucketBytesPerSecond, 1);
  EXPECT_EQ(std::get<ServerInfoMessage>(*si).TokenBucketBytesBurst, 100);
  // A packet costs its payload plus 37 bytes of header and key: 64 + 37 = 101, and 63 + 37 = 100.
  // The refused packet must take no tokens, or the next one would not fit.
  EXPECT_FALSE((*c)->Send(dst, Bytes(64, 0x22)));  // 101 tokens > burst: dropped, no error
  EXPECT_FALSE((*c)->Send(dst, Bytes(63, 0x33)));  // exactly the burst
  // Needs 38 tokens, which at one per second take 38 seconds to gather, so a slow test run does
  // not let it through.
  EXPECT_FALSE((*c)->Send(dst, Bytes(1, 0x44)));   // bucket empty: dropped

  // The empty record leaves both limits at 0, which means unlimited; the 64-byte size dropped
  // before now goes out.
  ASSERT_TRUE((*c)->RecvTimeout(5 * base::Second).has_value());  // limit removed
  EXPECT_FALSE((*c)->Send(dst, Bytes(64, 0x55)));
  std::array<uint8_t, 8> d = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE((*c)->SendPing(d));
  EXPECT_FALSE((*c)->SendPong(d));
  EXPECT_FALSE((*c)->NotePreferred(true));
  EXPECT_FALSE((*c)->NotePreferred(false));
  EXPECT_FALSE((*c)->WatchConnectionChanges());

  auto frames = s.Finish();
  // The client info, three packets, a ping, a pong, two home-region notes and the watch request.
  // The oversized packet and the two dropped ones leave no trace.
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0].type, 0x02);
  auto want_packet = [&](const ParsedFrame& f, const Bytes& data) {
    EXPECT_EQ(f.type, 0x04);
    EXPECT_EQ(f.payload, Cat({KeyBytes(dst), data}));
  };
  want_packet(frames[1], max);
  want_packet(frames[2], Bytes(63, 0x33));
  want_packet(frames[3], Bytes(64, 0x55));
  EXPECT_EQ(frames[4].type, 0x12);
  EXPECT_EQ(frames[4].payload, Bytes(d.begin(), d.end()));
  EXPECT_EQ(frames[5].type, 0x13);
  EXPECT_EQ(frames[5].payload, Bytes(d.begin(), d.end()));
  EXPECT_EQ(frames[6].type, 0x07);
  EXPECT_EQ(frames[6].payload, Bytes{1});
  EXPECT_EQ(frames[7].payload, Bytes{0});
  EXPECT_EQ(frames[8].type, 0x10);
  EXPECT_TRUE(frames[8].payload.empty());
}

TEST(VaruClientTest, ConcurrentWritesKeepFramesWhole) {
  NodePrivate server = NewNode(), me = NewNode();
  NodePublic dst = NewNode().Public();
  Session s(Greeting(server.Public()));
  auto c = s.Login(me);
  ASSERT_TRUE(c.has_value()) << c.error().String();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Payloads range from 3000 to 6049 bytes, on both sides of the write buffer's size, and each
      // is filled with its thread's number.
      for (int i = 0; i < kEach; i++) {
        // Sizes past the 4 KiB write buffer make a torn frame likely if writes interleave.
        EXPECT_FALSE((*c)->Send(dst, Bytes(3000 + t * 1000 + i, uint8_t(t))));
        std::array<uint8_t, 8> d{};
        d.fill(uint8_t(t));
        EXPECT_FALSE((*c)->SendPing(d));
      }
    });
  }
  // All senders must be done before Finish closes the client end, or their last writes would fail.
  for (auto& t : threads) t.join();
  auto frames = s.Finish();
  ASSERT_EQ(frames.size(), size_t(1 + 2 * kThreads * kEach));
  for (size_t i = 1; i < frames.size(); i++) {
    const auto& f = frames[i];
    ASSERT_TRUE(f.type == 0x04 || f.type == 0x12) << int(f.type);
    // A packet's payload starts with the 32-byte destination key, which is not filled with the
    // thread number; a ping has only its data.
    size_t body = f.type == 0x04 ? 32 : 0;
    ASSERT_GT(f.payload.size(), body);
    // The first data byte names the sender and the rest must match it. The order of frames between
    // threads is left open.
    uint8_t t = f.payload[body];
    EXPECT_TRUE(
        std::all_of(f.payload.begin() + body, f.payload.end(), [t](uint8_t b) { return b == t; }));
  }
}

TEST(VaruClientTest, ClientInfoEquality) {
  ClientInfo a, b;
  EXPECT_TRUE(ClientInfoEqual(nullptr, nullptr));
  EXPECT_FALSE(ClientInfoEqual(&a, nullptr));
  EXPECT_TRUE(ClientInfoEqual(&a, &b));
  ASSERT_FALSE(b.MeshKey.UnmarshalJSON("\"" + std::string(64, '1') + "\""));
  EXPECT_FALSE(ClientInfoEqual(&a, &b));
  // With equal mesh keys the name is the sole difference, so the last check cannot pass on account
  // of the key.
  a.MeshKey = b.MeshKey;
  a.AppName = "x";
  EXPECT_FALSE(ClientInfoEqual(&a, &b));
}

TEST(VaruClientTest, BadServerInfoFailsTheReceive) {
  NodePrivate server = NewNode(), me = NewNode(), other = NewNode();
  // The three cases fail one step further each time: too short to be opened, sealed by a key other
  // than the one in the greeting, and opened but cut off inside the JSON.
  struct Case {
    Bytes frame;
    std::string want;
  } cases[] = {
      {Frame(0x03, Bytes(23, 0)), "invalid server info frame: short serverInfo frame"},
      {ServerInfoFrame(other, me.Public(), "{}"),
       "invalid server info frame: failed to open naclbox from server key " +
           server.Public().String()},
      {ServerInfoFrame(server, me.Public(), "{\"version\":"),
       "invalid server info frame: invalid JSON: "},
  };
  for (const auto& tc : cases) {
    Session s(Cat({Greeting(server.Public()), tc.frame}));
    auto c = s.Login(me);
    ASSERT_TRUE(c.has_value()) << c.error().String();
    auto m = (*c)->RecvTimeout(5 * base::Second);
    ASSERT_FALSE(m.has_value());
    // A prefix test, so the JSON parser's own wording after the colon is not fixed here.
    EXPECT_EQ(m.error().String().rfind("varu.Recv: " + tc.want, 0), 0u) << m.error().String();
  }
}

TEST(VaruClientTest, WorksOverLoopbackTCP) {
  // Port 0 lets the system pick a free port, which the dial below reads from the listener.
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().String();
  NodePrivate server = NewNode(), me = NewNode();
  std::thread srv([&] {
    auto conn = (*ln)->Accept();
    ASSERT_TRUE(conn.has_value());
    (*conn)->Write(Greeting(server.Public()));
    // Echo the client's one SendPacket back as a RecvPacket from the same key.
    base::io::BufReader br(**conn);
    // Two frames come in, the client info and then the packet. The empty buffer makes ReadFrame
    // drop each payload and report ErrShortBuffer, which is expected here.
    for (int i = 0; i < 2; i++) {
      auto h = ReadFrame(br, kMaxFrameSize, {});
      ASSERT_TRUE(!h.err || h.err == base::io::ErrShortBuffer) << h.err.String();
    }
    (*conn)->Write(Frame(0x05, Cat({KeyBytes(me.Public()), Str("ping")})));
    // Waiting in this read keeps the server's connection open until the client has received its
    // reply.
    uint8_t b;
    (*conn)->Read(std::span(&b, 1));  // until the client closes
  });
  auto conn = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().String());
  ASSERT_TRUE(conn.has_value()) << conn.error().String();
  base::io::BufReader br(**conn);
  base::io::BufWriter bw(**conn);
  auto c = Client::New(me, **conn, br, bw, {}, {});
  ASSERT_TRUE(c.has_value()) << c.error().String();
  auto la = (*c)->LocalAddr();
  ASSERT_TRUE(la.has_value()) << la.error().String();
  EXPECT_EQ(la->String(), (*conn)->LocalAddr().String());
  ASSERT_FALSE((*c)->Send(me.Public(), Str("ping")));
  auto m = (*c)->RecvTimeout(5 * base::Second);
  ASSERT_TRUE(m.has_value()) << m.error().String();
  EXPECT_EQ(std::get<ReceivedPacket>(*m).Source, me.Public());
  (*conn)->Close();
  // Must follow the Close above, which releases the server thread from its last read. The thread
  // also uses this test's locals by reference.
  srv.join();
}

}  // namespace
}  // namespace varu
