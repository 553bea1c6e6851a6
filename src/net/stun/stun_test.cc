/*
 * Checks the STUN code against outside judges as well as itself: a Python reference encoder, the
 * RFC 5769 samples, tshark and a live coturn server. Messages travel as hex text, turned into
 * bytes by Bytes and Tx and back by Hex, while Ref runs the reference script through the shell.
 * Most tables hold an address or an error text in one string, so a single comparison covers
 * success and failure. The Malformed test edits good messages to reach the parsers' errors and pin
 * the order of their checks.
 */
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"

namespace net::stun {
namespace {

using base::netip::AddrPort;
using testing::nettest::Shell;

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value. Text that
// is not 12 bytes of hex fails the test and leaves the ID all zero.
TxID Tx(std::string_view hex) {
  auto b = base::HexDecode(hex);
  TxID t;
  EXPECT_EQ(b ? b->size() : 0, 12u) << hex;
  if (b && b->size() == 12) std::copy(b->begin(), b->end(), t.b.begin());
  return t;
}

std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// Runs the independent reference encoder of testdata/stun_ref.py.
std::string Ref(const std::string& args) {
  // The arguments go through a shell, so spaces in args separate them. Trailing newlines and
  // spaces are cut below to let callers compare the output exactly.
  auto [rc, out] = Shell("/usr/bin/python3 " LK_TESTDATA "/stun_ref.py " + args);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Bad hex records a failure and yields an empty message, so the caller goes on without
// dereferencing an error.
std::vector<uint8_t> Bytes(const std::string& hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : std::vector<uint8_t>{};
}

TEST(StunTest, RequestMatchesReferenceBothWays) {
  for (const char* tx :
       {"000000000000000000000000", "0102030405060708090a0b0c", "ffffffffffffffffffffffff"}) {
    auto req = Request(Tx(tx));
    EXPECT_EQ(Hex(req), Ref(std::string("request ") + tx)) << tx;
    // The other direction: the reference script reads our bytes and prints the transaction ID it
    // found.
    EXPECT_EQ(Ref("check-request " + Hex(req)), tx);
    auto got = ParseBindingRequest(req);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(*got, Tx(tx));
  }
  // Bytes 0-31 are fixed apart from the transaction ID.
  auto a = Request(Tx("000000000000000000000000"));
  // Type 0x0001, length 0x0014 (20 bytes after the header), then the cookie.
  EXPECT_EQ(Hex(std::span(a).first(8)), "000100142112a442");
  // SOFTWARE with length 8 and its text, ending right where FINGERPRINT starts.
  EXPECT_EQ(Hex(std::span(a).subspan(20, 12)), "802200087a617265646f726f");
  // Random IDs vary the fingerprint input, so building and parsing must agree beyond the three
  // fixed IDs.
  for (int i = 0; i < 50; i++) {
    TxID t = NewTxID();
    auto got = ParseBindingRequest(Request(t));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, t);
  }
}

// Covers both XOR attribute codes, the plain form, precedence, duplicates and IPv4-mapped
// addresses. The last two cases carry no address at all, which is reported as malformed
// attributes.
TEST(StunTest, ParseResponseFromReference) {
  const std::string tx = "0102030405060708090a0b0c";
  struct Case {
    std::string attrs;
    std::string want;  // address, or the error text
  } cases[] = {
      {"xor:192.0.2.1:41641", "192.0.2.1:41641"},
      {"xor2:198.51.100.7:1", "198.51.100.7:1"},
      {"plain:203.0.113.9:65535", "203.0.113.9:65535"},
      // The XOR form wins whichever comes first.
      {"plain:203.0.113.9:5 xor:192.0.2.1:6", "192.0.2.1:6"},
      {"xor:192.0.2.1:6 plain:203.0.113.9:5", "192.0.2.1:6"},
      // A later attribute of one kind replaces an earlier one.
      {"xor:192.0.2.1:6 xor2:192.0.2.2:7", "192.0.2.2:7"},
      {"sw:coturn-4.6 xor:2001:db8::1:3478", "[2001:db8::1]:3478"},
      {"xor:::ffff:192.0.2.44:9", "192.0.2.44:9"},
      {"plain:::ffff:10.1.2.3:80", "10.1.2.3:80"},
      {"sw:x", "STUN response has malformed attributes"},
      {"", "STUN response has malformed attributes"},
  };
  for (const auto& c : cases) {
    auto msg = Bytes(Ref("response " + tx + " " + c.attrs));
    auto r = ParseResponse(msg);
    // Address or error text, whichever the parser gave, to match the double use of want.
    std::string got = r ? r->addr.String() : r.error().String();
    EXPECT_EQ(got, c.want) << c.attrs;
    if (r) {
      EXPECT_EQ(r->tx, Tx(tx));
    }
  }
}

// The sample messages of RFC 5769 (section 2), byte for byte. Their MESSAGE-INTEGRITY and
// FINGERPRINT are skipped by ParseResponse; the request is a STUN client's, not ours.
TEST(StunTest, RFC5769Samples) {
  const std::string tx = "b7e7a701bc34d686fa87dfae";
  // The length is 11 but the value fills 12 bytes; the address after it is found only if the walk
  // skips the padding.
  const std::string sw = "8022000b7465737420766563746f7220";  // SOFTWARE "test vector"
  struct Case {
    const char* name;
    std::string hex;
    std::string want;     // address, or the error text of ParseResponse
    std::string wantReq;  // the error text of ParseBindingRequest
  } cases[] = {
      {"IPv4 response",
       "0101003c2112a442" + tx + sw +
           "002000080001a147e112a643"
           "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
           "80280004c07d4c96",
       "192.0.2.1:32853", "STUN request not a binding request"},
      {"IPv6 response",
       "010100482112a442" + tx + sw +
           "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
           "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
           "80280004c8fb0b4c",
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853", "STUN request not a binding request"},
      {"request of another client",
       "000100582112a442" + tx +
           "802200105354554e207465737420636c69656e74"
           "002400046e0001ff"
           "80290008932ff9b151263b36"
           "000600096576746a3a68367659202020"
           "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
           "80280004e57a3bcf",
       "STUN packet is not a response", "STUN request came from non-Larkspire software"},
  };
  for (const auto& c : cases) {
    auto msg = Bytes(c.hex);
    // In the IPv4 sample the port is 0xA147 ^ 0x2112 = 0x8055 = 32853, and the address 0xE112A643
    // ^ 0x2112A442 = 0xC0000201 = 192.0.2.1.
    auto r = ParseResponse(msg);
    EXPECT_EQ(r ? r->addr.String() : r.error().String(), c.want) << c.name;
    if (r) {
      EXPECT_EQ(r->tx, Tx(tx)) << c.name;
    }
    // The foreign request has the right type but a different SOFTWARE text, so it gets past the
    // type check and stops at the software check.
    auto q = ParseBindingRequest(msg);
    EXPECT_EQ(q ? std::string() : q.error().String(), c.wantReq) << c.name;
  }
}

// tshark's STUN dissector reads our request as a Binding request with our transaction ID,
// SOFTWARE and a FINGERPRINT that it checks itself.
TEST(StunTest, RequestDecodesInTshark) {
  // A missing tool fails this test rather than skipping it.
  ASSERT_EQ(Shell("command -v tshark && command -v text2pcap").first, 0)
      << "needs the Debian package tshark (text2pcap comes with it)";
  TxID tx = Tx("0102030405060708090a0b0c");
  auto req = Request(tx);
  // The process ID keeps parallel runs out of each other's files.
  std::string dir = ::testing::TmpDir() + "/stuntshark-" + std::to_string(getpid());
  // text2pcap reads a hex dump whose line starts with an offset, here 0000 for the whole request.
  std::string dump = "0000";
  for (uint8_t b : req) dump += base::Sprintf(" %02x", b);
  // text2pcap wraps the bytes in made-up IPv4 and UDP headers towards STUN's port 3478. The rm
  // follows a semicolon, so the directory goes away even when an earlier step fails.
  auto [rc, out] = Shell("mkdir -p " + dir + " && echo '" + dump + "' > " + dir +
                         "/req.txt && text2pcap -q -4 192.0.2.1,192.0.2.2 -u 40000,3478 " + dir +
                         "/req.txt " + dir + "/req.pcap && tshark -r " + dir +
                         "/req.pcap -T fields -E separator=, -e stun.type -e stun.id "
                         "-e stun.att.software -e stun.att.crc32 -e stun.att.crc32.status "
                         "-e _ws.expert 2>/dev/null; rm -rf " +
                         dir);
  ASSERT_EQ(rc, 0) << out;
  // Type, ID, SOFTWARE, FINGERPRINT and its status 1 ("Good"); no expert note (malformed).
  std::string want =
      base::Sprintf("\n0x0001,0102030405060708090a0b0c,zaredoro,0x%02x%02x%02x%02x,1,\n", req[36],
                    req[37], req[38], req[39]);
  // The wanted text starts and ends with a newline, so it must be a whole line; the comma at its
  // end means the expert field is empty.
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST(StunTest, XorIPv6UsesCookieAndTransactionID) {
  // 2001:db8::1 port 3478, XORed by hand: bytes 0-3 with the cookie, 4-15 with the ID.
  const std::string tx = "a0a1a2a3a4a5a6a7a8a9aaab";
  // Length 0x18 is 24: a 4-byte attribute header and a 20-byte value. 0x0113A9FA ^ 0x2112A442
  // gives 0x20010DB8, and the last bytes, 0xAA ^ 0xAB, give the final 1.
  auto msg = Bytes(
      "01010018"
      "2112a442" +
      tx +
      "00200014"
      "0002"
      "2c84"
      "0113a9fa" +
      "a0a1a2a3a4a5a6a7a8a9aaaa");
  auto r = ParseResponse(msg);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->addr.String(), "[2001:db8::1]:3478");
}

TEST(StunTest, Malformed) {
  const std::string tx = "0102030405060708090a0b0c";
  auto good = Bytes(Ref("response " + tx + " xor:192.0.2.1:41641"));
  auto req = Request(Tx(tx));
  std::vector<uint8_t> reqv(req.begin(), req.end());

  // Changes the length field alone, leaving the bytes as they are; b is a copy, so the original
  // message stays intact.
  auto withLen = [](std::vector<uint8_t> b, int delta) {
    int len = (b[2] << 8 | b[3]) + delta;
    b[2] = uint8_t(len >> 8);
    b[3] = uint8_t(len);
    return b;
  };
  auto badFamily = good;
  // Offset 25 is the 20-byte header, the 4-byte attribute header and the value's first byte.
  badFamily[25] = 3;  // family byte of the first attribute
  // A family-3 attribute followed by a valid one still fails.
  auto famThenGood = Bytes(Ref("response " + tx + " plain:192.0.2.9:1 xor:192.0.2.1:41641"));
  famThenGood[25] = 3;
  auto trailing = good;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe});
  // Length and data shrink together, so the message length still fits and the attribute check has
  // to catch it: 7 bytes are left for a value of 8.
  auto shortAttr = withLen(good, -1);
  shortAttr.pop_back();

  // A request whose FINGERPRINT is followed by another attribute.
  auto afterFP = reqv;
  // A zero-length attribute of type 0x0030. The request walk runs to the end of the data, so this
  // becomes the last type seen.
  afterFP.insert(afterFP.end(), {0x00, 0x30, 0x00, 0x00});
  auto badFP = reqv;
  // Flips a bit in the stored checksum, leaving the bytes it covers unchanged.
  badFP[39] ^= 1;
  auto noSW = reqv;
  // This spoils the checksum as well, but the software check comes first and decides the error.
  noSW[24] = 'Z';
  auto topBits = good;
  topBits[0] |= 0x40;
  auto cookie = good;
  cookie[7] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    std::string resp, req;  // expected errors of ParseResponse and ParseBindingRequest
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19),
       "response is not a STUN packet", "response is not a STUN packet"},
      {"top bits", topBits, "response is not a STUN packet", "response is not a STUN packet"},
      {"cookie", cookie, "response is not a STUN packet", "response is not a STUN packet"},
      {"response", good, "", "STUN request not a binding request"},
      {"request", reqv, "STUN packet is not a response", ""},
      {"family 3", badFamily, "STUN response has malformed attributes", ""},
      {"family 3 then valid", famThenGood, "STUN response has malformed attributes", ""},
      {"length beyond data", withLen(good, 4), "STUN response has malformed attributes", ""},
      {"trailing bytes ignored", withLen(trailing, 0), "", ""},
      {"truncated attribute", shortAttr, "STUN response has malformed attributes", ""},
      {"fingerprint not last", afterFP, "", "STUN request didn't end in fingerprint"},
      {"bogus fingerprint", badFP, "", "STUN request had bogus fingerprint"},
      {"other software", noSW, "", "STUN request came from non-Larkspire software"},
  };
  for (const auto& c : cases) {
    // Type bytes 00 01 mark a request. A parser meant for the other kind runs only when the case
    // names an error for it, so an empty text there means "not checked", not "succeeds".
    bool isReq = c.b.size() >= 2 && c.b[1] == 1 && c.b[0] == 0;
    if (!isReq || c.resp.size()) {
      auto r = ParseResponse(c.b);
      EXPECT_EQ(r ? std::string() : r.error().String(), c.resp) << c.name;
    }
    if (isReq || c.req.size()) {
      auto q = ParseBindingRequest(c.b);
      EXPECT_EQ(q ? std::string() : q.error().String(), c.req) << c.name;
    }
  }
  // The text comparisons above would accept a different error with the same words; this one checks
  // for the sentinel.
  EXPECT_TRUE(base::Is(ParseResponse(badFamily).error(), ErrMalformedAttrs));
}

// coturn's STUN service answers our request; the answer names our socket's address.
// The server's port is picked free and handed back, so another process can take it
// before coturn binds; a server that does not answer is retried on a new port.
TEST(StunTest, CoturnAnswersRequest) {
  if (Shell("command -v turnserver").first != 0) GTEST_SKIP() << "skipped: needs coturn";
  for (const char* host : {"127.0.0.1", "::1"}) {
    // An IPv6 address needs brackets before a port; port 0 lets the system choose one.
    std::string hostPort0 = std::string(host[0] == ':' ? "[::1]" : host) + ":0";
    // This socket stays open for all attempts, since its address is the one the server must
    // report.
    auto probe = base::net::ListenPacket("udp", hostPort0);
    if (!probe && host[0] == ':') continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(probe) << probe.error().String();
    auto& pc = *probe;
    std::string pid = ::testing::TmpDir() + "/stuntest-" + std::to_string(getpid()) + ".pid";
    std::optional<Response> got;
    TxID tx = NewTxID();
    std::string output;
    for (int attempt = 0; attempt < 3 && !got; attempt++) {
      auto tmp = base::net::ListenPacket("udp", hostPort0);
      ASSERT_TRUE(tmp);
      // The port is read before the socket closes, then given to the server.
      uint16_t port = (*tmp)->LocalAddr().IP.Port();
      (*tmp)->Close();
      auto srv = testing::nettest::StartHere(
          "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-tcp "
          "--log-file=stdout --pidfile=" +
          pid + " -L " + host + " -p " + std::to_string(port));
      AddrPort dst = base::netip::AddrPortFrom(base::netip::MustParseAddr(host), port);
      auto req = Request(tx);
      // The server may not be listening yet, so the request is sent again after each failed read:
      // up to 50 tries with a 100 ms read deadline, about 5 seconds per attempt.
      for (int i = 0; i < 50 && !got; i++) {
        ASSERT_TRUE(pc->WriteTo(req, dst));
        pc->SetReadDeadline(base::Now().Add(100 * base::Millisecond));
        uint8_t buf[1500];
        auto n = pc->ReadFrom(buf);
        if (!n) continue;
        auto r = ParseResponse(std::span(buf, n->first));
        ASSERT_TRUE(r) << r.error().String();
        got = *r;
      }
      // Saved outside the loop, as srv is gone by the time the failure message needs it.
      output = srv->Output();
      srv->Stop();
      unlink(pid.c_str());
    }
    ASSERT_TRUE(got) << "no answer from coturn: " << output;
    EXPECT_EQ(got->tx, tx);
    // Both ends are on loopback with no address translation between them, so the reported address
    // must equal the socket's own.
    EXPECT_EQ(got->addr, pc->LocalAddr().IP);
  }
}

}  // namespace
}  // namespace net::stun
