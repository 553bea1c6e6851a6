// The disco codec and sealed packets, checked byte for byte both ways against the independent
// Python reference in testdata (sealing through PyNaCl's Box).
#include "disco/disco.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "net/packet/geneve.h"
#include "net/packet/pytool_test.h"
#include "types/key/testaccess_test.h"

namespace disco {
namespace {

using Bytes = std::vector<uint8_t>;
using base::netip::MustParseAddr;

// Runs the reference with the given arguments and returns its output, trailing newline dropped.
std::string Ref(const std::string& args) {
  auto out = net::packet::testing::RunWithInput(
      "/usr/bin/python3 " LK_TESTDATA "/disco_ref.py " + args, "");
  // A missing tool or a failed run is recorded here, and the empty string returned then fails the
  // caller's comparison as well.
  EXPECT_TRUE(out.has_value()) << "the reference needs python3-nacl and python3-scapy: " << args;
  std::string s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Bytes Unhex(const std::string& s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// The reference's key(fill): bytes fill, fill+1, ... fill+31.
Bytes KeyBytes(uint8_t fill) {
  Bytes b(32);
  for (size_t i = 0; i < 32; i++) b[i] = uint8_t(fill + i);
  return b;
}
DiscoPublic DKey(uint8_t fill) { return types::key::DiscoPublicFromRaw32(KeyBytes(fill)); }

AddrPort AP(const char* ip, uint16_t port) {
  return base::netip::AddrPortFrom(MustParseAddr(ip), port);
}

// Twelve different bytes, so a shifted or reversed TxID can't pass for the right one.
const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds any of the three bind messages with the same body, so that their encodings may differ
// only in the type byte.
template <class T>
T WithBindBody() {
  T m;
  m.VNI = 0x123456;
  // The top bit is set, so a reader that went through a signed or narrower type would show up.
  m.Generation = 0xFFFFFFFE;
  m.RemoteKey = DKey(0x70);
  for (size_t i = 0; i < m.Challenge.size(); i++) m.Challenge[i] = uint8_t(0xA0 + i);
  return m;
}

// Fills the relay block for both messages that embed it, leaving the response's own generation to
// the caller.
template <class T>
T WithRelayBlock(std::vector<AddrPort> addrs) {
  T m;
  // The fills are 0x20 apart, so the three keys share no byte values and a swap of any two is
  // visible: 0x10 to 0x2F, 0x30 to 0x4F and 0x50 to 0x6F.
  m.ServerDisco = DKey(0x10);
  m.ClientDisco = {DKey(0x30), DKey(0x50)};
  m.LamportID = 0x0102030405060708;
  m.VNI = 0xABCDEF;
  m.BindLifetime = base::Duration(30'000'000'000);
  // A negative lifetime checks that the sign survives the unsigned 64-bit field.
  m.SteadyStateLifetime = base::Duration(-5);
  m.AddrPorts = std::move(addrs);
  return m;
}

// The records of the reference's vectors, by name.
std::map<std::string, Message> Records() {
  // One address of each kind that the 18-byte element must carry: IPv4, IPv6, and the unspecified
  // address with port 0, whose all-zero element must still count as an address.
  const std::vector<AddrPort> three = {AP("192.0.2.1", 41641), AP("2001:db8::7", 3478),
                                       AP("::", 0)};
  Ping keyed{
      .TxID = kTx, .NodeKey = types::key::NodePublicFromRaw32(KeyBytes(0x90)), .Padding = 100};
  AllocateUDPRelayEndpointResponse resp =
      WithRelayBlock<AllocateUDPRelayEndpointResponse>({three[0]});
  resp.Generation = 77;
  return {
      {"ping_plain", Ping{.TxID = kTx, .NodeKey = {}, .Padding = 0}},
      {"ping_key_pad", keyed},
      {"pong_v4", Pong{.TxID = kTx, .Src = AP("192.0.2.1", 41641)}},
      {"pong_v6", Pong{.TxID = kTx, .Src = AP("2001:db8::1", 65535)}},
      {"cmm_empty", CallMeMaybe{}},
      {"cmm_three", CallMeMaybe{.MyNumber = three}},
      {"bind", WithBindBody<BindUDPRelayEndpoint>()},
      {"bind_challenge", WithBindBody<BindUDPRelayEndpointChallenge>()},
      {"bind_answer", WithBindBody<BindUDPRelayEndpointAnswer>()},
      {"cmm_via", WithRelayBlock<CallMeMaybeVia>(three)},
      {"alloc_req",
       AllocateUDPRelayEndpointRequest{.ClientDisco = {DKey(0x30), DKey(0x50)}, .Generation = 77}},
      {"alloc_resp", resp},
  };
}

// Takes each vector of the reference, writes the record of the same name and compares the bytes,
// then parses the reference's bytes and compares the record. An error made alike in writer and
// reader would pass a plain round trip but not this.
TEST(Codec, EveryMessageMatchesTheReferenceBothWays) {
  std::map<std::string, Message> records = Records();
  std::istringstream lines(Ref("vectors"));
  std::string name, hex;
  size_t seen = 0;
  // The reference prints a name and a hex string for each vector, separated by white space.
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    auto it = records.find(name);
    ASSERT_NE(it, records.end());
    const Bytes want = Unhex(hex);
    Bytes got = {0xEE};  // AppendMarshal appends after what the buffer holds
    AppendMarshal(it->second, got);
    // Skips the byte that was in the buffer beforehand.
    EXPECT_EQ(base::HexEncode(std::span(got).subspan(1)), hex);
    auto parsed = Parse(want);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().String();
    EXPECT_TRUE(*parsed == it->second);
    // Ties the order of the variant's alternatives to the type bytes: type 1 is index 0 and type 9
    // is index 8.
    EXPECT_EQ(parsed->index(), size_t(want[0] - 1));
    seen++;
  }
  // Catches a record that the reference didn't print, and an empty output, for which the loop
  // wouldn't run at all.
  EXPECT_EQ(seen, records.size());
}

TEST(Codec, PongReadsBackPlainIPv4) {
  Bytes b;
  Pong{.TxID = kTx, .Src = AP("192.0.2.1", 41641)}.AppendMarshal(b);
  EXPECT_EQ(base::HexEncode(std::span(b).subspan(14)), "00000000000000000000ffffc0000201a2a9");
  auto m = Parse(b);
  ASSERT_TRUE(m.has_value());
  const AddrPort src = std::get<Pong>(*m).Src;
  // Fails if the address were left in its mapped IPv6 form.
  EXPECT_TRUE(src.Addr().Is4());
  // A zone is not carried; 16 zero bytes read as the IPv6 unspecified address.
  b.clear();
  Pong{.TxID = {}, .Src = AP("fe80::1%eth0", 1)}.AppendMarshal(b);
  EXPECT_EQ(std::get<Pong>(*Parse(b)).Src, AP("fe80::1", 1));
  b.clear();
  Pong{}.AppendMarshal(b);
  EXPECT_EQ(std::get<Pong>(*Parse(b)).Src.Addr(), base::netip::IPv6Unspecified());
}

// Message bytes of the given type and version with a body of n bytes of fill.
Bytes Raw(uint8_t type, uint8_t version, size_t n, uint8_t fill = 0x11) {
  Bytes b = {type, version};
  // The existing two bytes stay and only the new ones take the fill, so n counts the body alone.
  b.resize(2 + n, fill);
  return b;
}

// Holds the length limits of each message and what a version other than 0 does. A refused input
// must give ErrShortMessage itself, not just some error.
TEST(Codec, ParseEdgeCases) {
  enum Want { kShort, kOK };
  struct Case {
    const char* name;
    Bytes in;
    Want want;
    size_t index = 0;    // variant index of the message on kOK
    size_t entries = 0;  // CallMeMaybe / relay endpoint addresses
  };
  Bytes pingZeroTail = Raw(1, 0, 44);
  std::fill(pingZeroTail.begin() + 14, pingZeroTail.end(), 0);
  // The numbers in the names are body lengths. An address takes 18 bytes, so 17 and 35 break a
  // call-me-maybe and 36 holds two. A relay block needs 124 + 18 = 142, and an allocation response
  // 4 more, 146.
  const Case cases[] = {
      {"empty", {}, kShort},
      {"one byte", {1}, kShort},
      {"ping short", Raw(1, 0, 11), kShort},
      {"ping version ignored", Raw(1, 9, 12), kOK, 0},
      {"pong short", Raw(2, 0, 29), kShort},
      {"pong longer", Raw(2, 3, 40), kOK, 1},
      {"cmm 17", Raw(3, 0, 17), kOK, 2, 0},
      {"cmm 35", Raw(3, 0, 35), kOK, 2, 0},
      {"cmm version 1", Raw(3, 1, 36), kOK, 2, 0},
      {"cmm 36", Raw(3, 0, 36), kOK, 2, 2},
      {"bind 71", Raw(4, 0, 71), kShort},
      {"bind 73", Raw(4, 0, 73), kOK, 3},
      {"challenge 71", Raw(5, 0, 71), kShort},
      {"answer 72 version 5", Raw(6, 5, 72), kOK, 5},
      {"via no address", Raw(7, 0, 124), kShort},
      {"via 125", Raw(7, 0, 125), kShort},
      {"via 143", Raw(7, 0, 143), kShort},
      {"via 142", Raw(7, 0, 142), kOK, 6, 1},
      {"via version 1", Raw(7, 1, 3), kOK, 6, 0},
      {"alloc req 67", Raw(8, 0, 67), kShort},
      {"alloc req 69", Raw(8, 0, 69), kOK, 7},
      {"alloc req version 1", Raw(8, 1, 0), kOK, 7},
      {"alloc req zero keys", Raw(8, 0, 68, 0), kOK, 7},  // the receiver judges the keys
      {"alloc resp 3", Raw(9, 0, 3), kShort},
      {"alloc resp no address", Raw(9, 0, 128), kShort},
      {"alloc resp 146", Raw(9, 0, 146), kOK, 8, 1},
      {"alloc resp version 1", Raw(9, 1, 5), kOK, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.in);
    if (c.want == kShort) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), ErrShortMessage);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().String();
    ASSERT_EQ(m->index(), c.index);
    // Only the three messages that carry a list have their entries compared; for the others the
    // count stays 0 and is not looked at.
    if (auto* cmm = std::get_if<CallMeMaybe>(&*m)) {
      EXPECT_EQ(cmm->MyNumber.size(), c.entries);
    }
    if (auto* via = std::get_if<CallMeMaybeVia>(&*m)) {
      EXPECT_EQ(via->AddrPorts.size(), c.entries);
    }
    if (auto* r = std::get_if<AllocateUDPRelayEndpointResponse>(&*m)) {
      EXPECT_EQ(r->AddrPorts.size(), c.entries);
      // The body of the newer version is filled with 0x11, so equality with a default record shows
      // that not even the generation was read from it.
      if (c.entries == 0) {
        EXPECT_TRUE(*r == AllocateUDPRelayEndpointResponse{});
      }
    }
  }

  // 0x00 and 0x0a lie just outside the known range of 1 to 9. There is no body, so the type must
  // be refused without one.
  for (uint8_t t : {0x00, 0x0a, 0xff}) {
    auto m = Parse(Bytes{t, 0});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().String(), base::Sprintf("unknown message type 0x%02x", int(t)));
  }
}

TEST(Codec, PingNodeKeyAndPadding) {
  // 32 zero bytes after the TxID are padding, not a key.
  Bytes zeroTail = Raw(1, 0, 44, 0);
  auto m = Parse(zeroTail);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::get<Ping>(*m).NodeKey.IsZero());
  EXPECT_EQ(std::get<Ping>(*m).Padding, 32);
  // A key followed by padding keeps both; negative padding writes none.
  Ping p{.TxID = kTx, .NodeKey = types::key::NodePublicFromRaw32(KeyBytes(1)), .Padding = 5};
  Bytes b;
  p.AppendMarshal(b);
  // Header 2, TxID 12, key 32 and padding 5 make 51 bytes.
  ASSERT_EQ(b.size(), 51u);
  EXPECT_TRUE(std::get<Ping>(*Parse(b)) == p);
  b.clear();
  Ping{.TxID = {}, .NodeKey = {}, .Padding = -3}.AppendMarshal(b);
  // Header and TxID alone.
  EXPECT_EQ(b.size(), 14u);
}

TEST(Codec, MessageSummary) {
  const std::map<std::string, Message> records = Records();
  // The padding is 100 and not 132: the key's 32 bytes are not part of it. The transaction text
  // stops after six bytes.
  EXPECT_EQ(MessageSummary(records.at("ping_key_pad")), "ping tx=010203040506 padding=100");
  EXPECT_EQ(MessageSummary(records.at("pong_v4")), "pong tx=010203040506");
  EXPECT_EQ(MessageSummary(records.at("cmm_empty")), "call-me-maybe");
  EXPECT_EQ(MessageSummary(records.at("bind_challenge")), "bind-udp-relay-endpoint-challenge");
  EXPECT_EQ(MessageSummary(records.at("alloc_resp")), "allocate-udp-relay-endpoint-response");
}

TEST(Codec, ToPCAPFrame) {
  const Bytes payload = {1, 0, 0xAA};
  const NodePublic nk = types::key::NodePublicFromRaw32(KeyBytes(0x40));
  Bytes f = ToPCAPFrame(base::netip::AddrPortFrom(VARUMagicIPAddr(), 7), nk, payload);
  Bytes want = KeyBytes(0x40);
  want.insert(want.begin(), 1);
  Bytes tail = {0x07, 0x00, 0x04, 0x00, 127, 3, 3, 40, 0x03, 0x00, 1, 0, 0xAA};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(base::HexEncode(f), base::HexEncode(want));

  f = ToPCAPFrame(AP("192.0.2.9", 0x1234), NodePublic{}, payload);
  EXPECT_EQ(f[0], 0);
  // Skips the flag byte and the 32 key bytes. Port 0x1234 appears as 3412, unlike the big-endian
  // ports of the messages.
  EXPECT_EQ(base::HexEncode(std::span(f).subspan(33)),
            "3412"
            "0400"
            "c0000209"
            "0300"
            "0100aa");

  f = ToPCAPFrame(AP("fe80::1%eth0", 1), NodePublic{}, payload);
  // Offset 35 is the low byte of the address length. The address starts at 37 and its 16 bytes end
  // at 53, where the zone begins.
  EXPECT_EQ(f[35], 20);  // 16 address bytes and the zone's text
  EXPECT_EQ(std::string(f.begin() + 53, f.begin() + 57), "eth0");
  // The fixed part alone: 1 + 32 + 2 + 2 + 2 bytes, since an unset address adds none.
  EXPECT_EQ(ToPCAPFrame(AddrPort{}, NodePublic{}, {}).size(), 39u);
}

// Fixed keys for the sealed-packet tests.
struct Keys {
  // The raw bytes must be declared before the keys, because members are initialised in that order
  // and the keys are made from them. They are kept because the reference takes private keys as
  // hex.
  Bytes aRaw = KeyBytes(0x21), bRaw = KeyBytes(0x61);
  DiscoPrivate a = types::key::internal::TestAccess::DiscoPrivateFrom(
      std::span<const uint8_t, 32>(aRaw.data(), 32));
  DiscoPrivate b = types::key::internal::TestAccess::DiscoPrivateFrom(
      std::span<const uint8_t, 32>(bRaw.data(), 32));
  // Drops the text prefix, leaving the bare hex that the reference expects.
  std::string PubHex(const DiscoPrivate& k) {
    return k.Public().String().substr(std::string_view("discokey:").size());
  }
};

TEST(Sealed, MatchesTheReferenceBothWays) {
  Keys k;
  // Only the sealing side uses this shared key; OpenAndParse derives its own from b's private key
  // and the sender in the packet.
  auto ab = k.a.Shared(k.b.Public());
  ASSERT_TRUE(ab.has_value());
  Bytes plain;
  AppendMarshal(Records().at("cmm_via"), plain);

  // Ours: the reference opens it, and sealing again with our nonce gives our bytes exactly.
  Bytes pkt;
  ASSERT_EQ(AppendSealedMessage(pkt, k.a.Public(), *ab, Records().at("cmm_via")), nullptr);
  // The plaintext is 2 + 124 + 3 * 18 = 180 bytes, so the packet has 38 + 24 + 180 + 16 = 258.
  ASSERT_EQ(pkt.size(), kHeaderLen + kNonceLen + plain.size() + 16);
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 6), Bytes({0x4C, 0x4B, 0xF0, 0x9F, 0x92, 0xAC}));
  const std::string pktHex = base::HexEncode(pkt);
  EXPECT_EQ(Ref("open " + base::HexEncode(k.bRaw) + " " + pktHex), base::HexEncode(plain));
  // The nonce is chosen during sealing, so it is read back from the packet. With the same nonce,
  // keys and plaintext the reference must produce the same bytes.
  const std::string nonceHex = base::HexEncode(std::span(pkt).subspan(kHeaderLen, kNonceLen));
  EXPECT_EQ(Ref("seal " + base::HexEncode(k.aRaw) + " " + k.PubHex(k.b) + " " + nonceHex + " " +
                base::HexEncode(plain)),
            pktHex);

  // Theirs: b opens what the reference sealed from a, and learns the sender.
  Bytes theirs = Unhex(Ref("seal " + base::HexEncode(k.aRaw) + " " + k.PubHex(k.b) + " " +
                           std::string(48, '7') + " " + base::HexEncode(plain)));
  // The reference was given 48 hex digits, a 24-byte nonce. b gets just the packet and its own
  // key, so the sender can only come from the header.
  auto opened = OpenAndParse(theirs, k.b);
  ASSERT_TRUE(opened.has_value()) << opened.error().String();
  EXPECT_EQ(opened->Sender, k.a.Public());
  EXPECT_TRUE(opened->Msg == Records().at("cmm_via"));
}

// Every altered packet is made from one good packet with a single change, so each reaches a
// different check in the opening path.
TEST(Sealed, HostileInputIsAnError) {
  Keys k;
  auto ab = k.a.Shared(k.b.Public());
  ASSERT_TRUE(ab.has_value());
  Bytes good;
  ASSERT_EQ(
      AppendSealedMessage(good, k.a.Public(), *ab, Ping{.TxID = kTx, .NodeKey = {}, .Padding = 0}),
      nullptr);

  Bytes zeroSender = good;
  // Bytes 6 to 37 are the sender's key, between the magic and the nonce.
  std::fill(zeroSender.begin() + 6, zeroSender.begin() + 38, 0);
  Bytes forged = good;
  // Length, magic and sender stay valid, so this one is refused by the box and not by the header
  // checks.
  forged.back() ^= 1;
  Bytes badMagic = good;
  badMagic[5] ^= 1;
  Bytes garbage;  // opens fine but holds no message
  ASSERT_EQ(AppendSealed(garbage, k.a.Public(), *ab, Bytes{0xEE, 0}), nullptr);
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + kHeaderLen)},
      {"one short of openable", Bytes(good.begin(), good.begin() + kMinSealedLen - 1)},
      {"bad magic", badMagic},
      {"zero sender key", zeroSender},
      {"forged", forged},
      {"unknown type", garbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(OpenAndParse(c.in, k.b).has_value());
  }
  // 38 bytes are enough to be recognised though far too few to open; 37 no longer hold a whole
  // sender key.
  EXPECT_TRUE(LooksLikeSealed(Bytes(good.begin(), good.begin() + kHeaderLen)));
  EXPECT_FALSE(LooksLikeSealed(Bytes(good.begin(), good.begin() + kHeaderLen - 1)));
  EXPECT_EQ(SealedSender(good), k.a.Public());
  // The untouched packet still opens, so the refusals above come from the changes made and not
  // from the keys.
  EXPECT_TRUE(OpenAndParse(good, k.b).has_value());

  // Sealing under the zero shared key fails and leaves the buffer as it was.
  Bytes dst = {9};
  // A default DiscoShared is the zero key.
  EXPECT_NE(AppendSealed(dst, k.a.Public(), DiscoShared{}, Bytes{1, 0}), nullptr);
  EXPECT_EQ(dst, Bytes{9});
}

// Sealed messages through a peer relay: the Geneve header in front, as scapy writes and reads it.
TEST(Sealed, ThroughARelayMatchesScapyBothWays) {
  Keys k;  // a is a client, b the relay server
  auto ab = k.a.Shared(k.b.Public());
  ASSERT_TRUE(ab.has_value());
  const uint32_t vni = 0x123456;

  // Ours: a bind to the server, control flag set.
  Bytes dgram(net::packet::GeneveFixedHeaderLength);
  net::packet::GeneveHeader h{
      .Version = 0, .Protocol = net::packet::GeneveProtocolDisco, .VNI = {}, .Control = true};
  h.VNI.Set(vni);
  ASSERT_EQ(h.Encode(dgram), nullptr);
  Message bind = WithBindBody<BindUDPRelayEndpoint>();
  // The buffer already holds the encoded Geneve header, and sealing appends after it, which gives
  // the whole datagram without a copy.
  ASSERT_EQ(AppendSealedMessage(dgram, k.a.Public(), *ab, bind), nullptr);
  std::istringstream fields(Ref("ungeneve " + base::HexEncode(dgram)));
  // The starting values differ from every expected one, so a missing field in the reference's
  // output fails the checks.
  int version = -1, control = -1;
  uint32_t gotVNI = 0;
  std::string proto, payload;
  fields >> version >> control >> proto >> gotVNI >> payload;
  EXPECT_EQ(version, 0);
  EXPECT_EQ(control, 1);
  EXPECT_EQ(proto, "7a11");
  EXPECT_EQ(gotVNI, vni);
  Bytes plain;
  AppendMarshal(bind, plain);
  // The payload that scapy cut out must open with the server's key, which shows that the header
  // has the right length.
  EXPECT_EQ(Ref("open " + base::HexEncode(k.bRaw) + " " + payload), base::HexEncode(plain));

  // Theirs: the server's challenge, control flag set, opened by the client.
  Message challenge = WithBindBody<BindUDPRelayEndpointChallenge>();
  plain.clear();
  AppendMarshal(challenge, plain);
  const std::string sealed = Ref("seal " + base::HexEncode(k.bRaw) + " " + k.PubHex(k.a) + " " +
                                 std::string(48, 'c') + " " + base::HexEncode(plain));
  // The same sealed bytes are sent with the control flag set and clear: the flag must be read
  // correctly and make no difference to the opening.
  for (int ctl : {1, 0}) {
    SCOPED_TRACE(ctl);
    Bytes theirs = Unhex(Ref(base::Sprintf("geneve %d %d 7a11 %s", int(vni), ctl, sealed.c_str())));
    net::packet::GeneveHeader d;
    ASSERT_EQ(d.Decode(theirs), nullptr);
    EXPECT_EQ(d.Version, 0);
    EXPECT_EQ(d.Protocol, net::packet::GeneveProtocolDisco);
    EXPECT_EQ(d.Control, ctl == 1);
    EXPECT_EQ(d.VNI.Get(), vni);
    // Our side strips the Geneve header itself, as OpenAndParse expects the magic at the first
    // byte.
    auto opened =
        OpenAndParse(std::span(theirs).subspan(net::packet::GeneveFixedHeaderLength), k.a);
    ASSERT_TRUE(opened.has_value()) << opened.error().String();
    EXPECT_EQ(opened->Sender, k.b.Public());
    EXPECT_TRUE(opened->Msg == challenge);
  }
}

}  // namespace
}  // namespace disco
