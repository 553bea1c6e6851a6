// The client's HTTP/2 as a packet analyser sees it: the test server copies the clear inner
// stream of each channel to a loopback leg, captured inside a namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "control/lk2021/lk2021.h"
#include "larkcfg/netlock.h"
#include "larkcfg/register.h"
#include "testing/coordserver/control.h"
#include "testing/nettest/nettest.h"

#define CONTROLHTTP_TESTDATA LK_TESTDATA "/../../controlhttp/testdata"
#include "control/controlhttp/testutil_test.h"
#include "testing/tmpdir.h"

namespace control::lk2021 {
namespace {

using testing::nettest::Capture;
using testing::nettest::Netns;
using testing::nettest::Shell;

// The port is fixed rather than picked at run time because the capture filter and tshark's decode
// rule both need it by number. It is bound on the namespace's own loopback, so it doesn't collide
// with a listener outside.
constexpr const char* kMirrorPort = "40123";

// Splits command output at newlines. A final newline adds no empty entry and empty output gives no
// lines, so the size equals the number of packets tshark printed.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MirrorTest, RegisterMapAndSetDNSAreStreamsOfOneConnection) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = Netns::New("ctrlhttp");
  ASSERT_TRUE(ns);
  testing::coordserver::Control ctl;
  std::unique_ptr<controlhttp::testutil::TestServer> srv;
  // The server is built inside the namespace so that its sockets, and the mirror leg, use the
  // loopback interface being captured.
  ns->RunIn([&] {
    testing::coordserver::ServerOptions o;
    o.Inner = ctl.Handler();
    o.MirrorAddr = std::string("127.0.0.1:") + kMirrorPort;
    srv = std::make_unique<controlhttp::testutil::TestServer>("127.0.0.1", std::move(o));
  });
  ctl.SetPeerOf([&](std::string_view a) { return srv->Srv().PeerOf(a); });
  // The capture must run before the client dials: the connection preface is sent once, at the
  // start, and the first check below counts it.
  auto cap = Capture::Start(*ns, "lo", std::string("tcp port ") + kMirrorPort);
  ASSERT_TRUE(cap);

  ClientOpts o;
  o.ServerURL = "http://127.0.0.1:" + srv->PlainPort();
  o.PrivKey = types::key::NewMachine();
  o.ServerPubKey = srv->Srv().NoisePublic();
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  o.DialForTest = [&](const base::Context& ctx, std::string_view network, std::string_view addr) {
    base::Result<std::unique_ptr<base::net::Conn>> r = base::Unexpected(base::NewError("none"));
    ns->RunIn([&] { r = base::net::Dial(ctx, network, addr); });
    return r;
  };
  auto c = NewClient(std::move(o));
  ASSERT_TRUE(c) << c.error().String();
  auto node = types::key::NewNode();
  auto ctx = base::Background();
  // Reads the answer to its end and closes it, so the requests run one after another. A failed
  // request is recorded and gives an empty string, which lets the later requests still run.
  auto drain = [](base::Result<base::http::Response> r) {
    EXPECT_TRUE(r) << r.error().String();
    if (!r) return std::string();
    auto b = base::io::ReadAll(*r->Body);
    r->Body->Close();
    return b.value_or("");
  };
  larkcfg::RegisterRequest reg;
  reg.Version = 148;
  reg.NodeKey = node.Public();
  reg.Auth.emplace();
  reg.Auth->AuthKey = ctl.CreateAuthKey();
  // Registration comes first, since a map request for an unregistered node is answered with 403,
  // as the second test shows.
  drain((*c)->DoWithBody(ctx, "POST", "/machine/register", reg, node.Public()));
  larkcfg::MapRequest mr;
  mr.Version = 148;
  mr.NodeKey = node.Public();
  // Asks for the compression that the check of the captured map answer relies on.
  mr.Compress = "zstd";
  std::string framed = drain((*c)->DoWithBody(ctx, "POST", "/machine/map", mr, node.Public()));
  larkcfg::SetDNSRequest dns;
  dns.Version = 148;
  dns.NodeKey = node.Public();
  dns.Name = "_acme-challenge.node";
  dns.Type = "TXT";
  dns.Value = "token";
  drain((*c)->DoWithBody(ctx, "POST", "/machine/set-dns", dns, node.Public()));
  (*c)->Close();
  // Client and server are both gone before the capture stops, so the file holds the complete
  // exchange.
  srv.reset();
  std::string pcap = cap->Stop();

  // The port has no HTTP/2 meaning to tshark, so the decode rule names the protocol. Its warnings
  // are dropped to keep them out of the counted lines.
  const std::string tshark =
      "tshark -r " + pcap + " -d tcp.port==" + kMirrorPort + ",http2 2>/dev/null ";
  // The filter matches the HTTP/2 connection preface, which a client sends once per connection:
  // one line means one connection.
  auto [rc, preface] = Shell(tshark + "-Y http2.magic -T fields -e tcp.stream");
  ASSERT_EQ(rc, 0) << preface;
  EXPECT_EQ(Lines(preface).size(), 1u) << preface;

  auto [rc2, heads] =
      Shell(tshark +
            "-Y 'http2.headers.method == \"POST\"' -T fields -E separator=';' -e "
            "tcp.stream -e http2.streamid -e http2.headers.scheme -e http2.headers.path "
            "-e http2.header.name");
  // Each line holds the five fields in the order of the -e options, so f[0] is the TCP stream and
  // f[4] the joined header names.
  ASSERT_EQ(rc2, 0) << heads;
  std::set<std::string> tcpStreams, h2Streams, paths;
  for (const auto& l : Lines(heads)) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, ';');) f.push_back(x);
    // Guards the indexing below. A request without header names would end in an empty field, which
    // getline doesn't return, and so would stop here with four.
    ASSERT_GE(f.size(), 5u) << l;
    tcpStreams.insert(f[0]);
    h2Streams.insert(f[1]);
    EXPECT_EQ(f[2], "https") << l;
    paths.insert(f[3]);
    EXPECT_NE(f[4].find("lk-lb"), std::string::npos) << l;
  }
  EXPECT_EQ(tcpStreams.size(), 1u) << heads;
  // Three stream ids within a single TCP stream show that the requests shared the connection
  // instead of opening their own.
  EXPECT_EQ(h2Streams.size(), 3u) << heads;
  EXPECT_EQ(paths,
            (std::set<std::string>{"/machine/register", "/machine/map", "/machine/set-dns"}));

  // The map answer on the wire: a 4-byte little-endian length and a zstd-compressed record
  // that the command-line tools read.
  auto [rc3, data] =
      Shell(tshark + "-Y 'http2.type == 0 && http2.length > 0' -T fields -e " + "http2.data.data");
  ASSERT_EQ(rc3, 0) << data;
  bool sawMap = false;
  // Goes through the DATA frames of both directions and keeps those that look like a framed map
  // record. Request bodies and other answers are skipped, not failed.
  for (const auto& hex : Lines(data)) {
    auto bytes = base::HexDecode(hex);
    if (!bytes || bytes->size() < 8) continue;
    // The last byte is widened before its shift because 24 places could reach the sign bit of an
    // int. Bytes 34 12 00 00 give 0x1234, or 4660, and then the frame must be 4664 bytes long.
    uint32_t n = (*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 | uint32_t((*bytes)[3]) << 24;
    if (n != bytes->size() - 4 || (*bytes)[4] != 0x28 || (*bytes)[5] != 0xb5) continue;
    std::string path = pcap + ".map.zst";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data() + 4), n);
    // jq ends its output with a newline, hence the one added to the expected key.
    auto [rc4, out] = Shell("zstd -q -d -c " + path + " | jq -r .Node.Key");
    EXPECT_EQ(rc4, 0) << out;
    EXPECT_EQ(out, node.Public().String() + "\n");
    std::remove(path.c_str());
    sawMap = true;
  }
  // Without this the test would pass when the loop found no map record at all.
  EXPECT_TRUE(sawMap) << data;
  EXPECT_GE(framed.size(), 4u);
}

// The test server's inner HTTP/2 side, served on plain TCP, checked by an independent client.
TEST(MirrorTest, ServerH2CSideAgainstNghttp) {
  testing::coordserver::Control ctl;
  // Plain TCP brings no machine key with it, so the control gets a newly made one whenever it
  // asks.
  ctl.SetPeerOf([](std::string_view) { return types::key::NewMachine().Public(); });
  base::http::Server inner;
  inner.Handler = ctl.Handler();
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Serve occupies its own thread until Close is called, which is why Close comes before the join.
  std::thread t([&] { inner.Serve(**l); });
  const std::string url = "http://" + (*l)->LocalAddr().String();
  ::testing::TmpName body("ctrlhttp-nghttp-XXXXXX");
  int fd = mkstemp(body);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"Version\":148}", 15), 15);
  close(fd);
  // The -d option makes nghttp send the file as a POST, and -v prints the frames that the checks
  // search for. The timeout keeps a stalled server from hanging the test.
  auto [rc, out] =
      Shell("timeout 10 nghttp -nv -d " + std::string(body) + " " + url + "/machine/map");
  unlink(body);
  inner.Close();
  t.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("recv SETTINGS frame"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 403"), std::string::npos) << out;  // not registered
  // Flag 0x01 on a DATA frame is END_STREAM: the answer's body is closed by an empty frame.
  EXPECT_NE(out.find("recv DATA frame <length=0, flags=0x01"), std::string::npos) << out;
}

}  // namespace
}  // namespace control::lk2021
