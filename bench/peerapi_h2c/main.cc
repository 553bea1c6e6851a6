// Requests per second for the peer API's greeting page over cleartext HTTP/2 with prior
// knowledge (h2load), against a bare HTTP server on the same stack answering the same bytes:
// what the peer API's connection set-up, request checks and dispatch cost. Target: ratio >= 0.5.
// The backend's self node is 127.0.0.1, so that h2load on loopback is a known node.
#include <cstdio>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "bench.h"
#include "h2load.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/peerapi_test_peer.h"

namespace {

constexpr int kRequests = 200000;
constexpr int kConnections = 16;
constexpr int kStreams = 10;

// Requests per second h2load reports for url over h2c, or 0 on failure.
double Load(const std::string& url, int requests) {
  return bench::H2load(base::Sprintf("-c %d -m %d", kConnections, kStreams), url, requests, "h2c");
}

}  // namespace

int main() {
  if (bench::Shell("command -v h2load").empty()) {
    std::fprintf(stderr, "needs h2load (nghttp2-client)\n");
    return 1;
  }
  ipnlocal::LocalBackend::Options o;
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  ipnlocal::LocalBackend b(std::move(o));
  b.SetNetMap(ipnlocal::testutil::Map(
      ipnlocal::testutil::MakeNode({.id = 1, .addrs = {"127.0.0.1/32"}}), {}));
  ipnlocal::PeerAPITestPeer::InitListeners(b);
  const auto port = b.GetPeerAPIPort(base::netip::MustParseAddr("127.0.0.1"));
  if (!port || *port == 1) {
    std::fprintf(stderr, "the peer API did not listen on 127.0.0.1\n");
    return 1;
  }
  const std::string peerURL = base::Sprintf("http://127.0.0.1:%d/", *port);
  const std::string page = bench::Shell("curl -sS --http2-prior-knowledge " + peerURL);
  if (page.find("<h1>Hello, ") == std::string::npos) {
    std::fprintf(stderr, "unexpected greeting: %s\n", page.c_str());
    return 1;
  }

  // The bare server: the same answer from a plain handler.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().String().c_str());
    return 1;
  }
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request&) { w.WriteString(page); };
  std::thread serving([&] { srv.Serve(**l); });
  const std::string bareURL = "http://" + (*l)->LocalAddr().String() + "/";

  // Warm both up, then measure each twice, alternating, keeping the better run.
  Load(peerURL, 10000);
  Load(bareURL, 10000);
  double ours = 0, bare = 0;
  for (int round = 0; round < 2; round++) {
    ours = std::max(ours, Load(peerURL, kRequests));
    bare = std::max(bare, Load(bareURL, kRequests));
  }
  srv.Close();
  serving.join();
  if (ours == 0 || bare == 0) return 1;
  std::printf("%d connections, %d streams each\n", kConnections, kStreams);
  const bool ok = bench::Report("peer API greeting over h2c", "req/s", ours, bare, ours / bare,
                                false, 0.5);
  return ok ? 0 : 1;
}
