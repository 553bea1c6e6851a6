// StatusWithoutPeers through the LocalAPI client library against a bare base::http client making
// and decoding the same request, both keeping one connection alive to the same pipe server,
// 1,000 requests a round: the library's request rate at least 0.9 of the bare client's.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "bench.h"
#include "client/local/local.h"
#include "safesocket/safesocket.h"
#include "testing/tmpdir.h"
#include "vav/ipnstate/ipnstate.h"

namespace {

constexpr int kRequests = 1000;
constexpr std::string_view kURL = "http://local-larkspired.sock/localapi/v0/status?peers=false";

// A status answer of a running node, as a daemon writes it without peers.
std::string StatusBody() {
  vav::ipnstate::Status st;
  st.Version = "1.104.7-bw.ccf438ddb";
  st.BackendState = "Running";
  st.Self = std::make_shared<vav::ipnstate::PeerStatus>();
  st.Self->HostName = "bench-host";
  st.Self->DNSName = "bench-host.example.mesh.test.";
  st.Self->OS = "windows";
  st.Self->LarkspireIPs = std::vector<base::netip::Addr>{
      *base::netip::ParseAddr("100.64.0.7"), *base::netip::ParseAddr("fd7a:115c:a1e0::7")};
  auto js = base::json::Marshal(st);
  if (!js) {
    std::fprintf(stderr, "status: %s\n", js.error().String().c_str());
    std::exit(1);
  }
  return *js + "\n";
}

void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.String().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  ::testing::TmpName root("bench-localclient.XXXXXX");
  if (mkdtemp(root) == nullptr) return 1;
  setenv("LK_WINAPI_ROOT", root, 1);
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  const std::string pipe = "\\\\.\\pipe\\bench-localclient";
  auto l = safesocket::Listen(pipe);
  if (!l) Die("listen", l.error());
  const std::string body = StatusBody();
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.WriteString(body);
  };
  // Each client keeps its one connection: two in all, else the run is not what it says.
  std::atomic<int> conns{0};
  srv.ConnContext = [&](const base::Context& c, base::net::Conn&) {
    conns++;
    return c;
  };
  std::thread serving([&] { (void)srv.Serve(**l); });

  client::local::Client lc;
  lc.Socket = pipe;
  const base::Context ctx = base::Background();
  auto candidate = [&] {
    return bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n * kRequests; i++) {
            auto st = lc.StatusWithoutPeers(ctx);
            if (!st) Die("StatusWithoutPeers", st.error());
            bench::DoNotOptimize(st->BackendState.size());
          }
        },
        5, 100);
  };

  auto t = std::make_shared<base::http::Transport>();
  t->Dial = [&](const base::Context& c, std::string_view, std::string_view) {
    return safesocket::ConnectContext(c, pipe);
  };
  t->DisableCompression = true;
  base::http::Client bare;
  bare.Transport = t;
  auto baseline = [&] {
    return bench::NsPerOp(
        [&](int64_t n) {
          for (int64_t i = 0; i < n * kRequests; i++) {
            auto req = base::http::NewRequest(ctx, "GET", kURL);
            if (!req) Die("request", req.error());
            req->Header.Set("Larkspire-Cap", "148");
            auto resp = bare.Do(*req);
            if (!resp || resp->StatusCode != 200) Die("bare GET", resp ? nullptr : resp.error());
            auto data = base::io::ReadAll(*resp->Body);
            (void)resp->Body->Close();
            vav::ipnstate::Status st;
            if (!data || base::json::Unmarshal(*data, st)) Die("bare decode", nullptr);
            bench::DoNotOptimize(st.BackendState.size());
          }
        },
        5, 100);
  };
  // Nine rounds: both sides wait on a wake-up per request, whose cost swings from round to round.
  auto res = bench::AlternateRounds(9, candidate, baseline);
  // Request rate of the library over the bare client's: the inverse of the time ratio.
  bool ok = bench::Report(
      "StatusWithoutPeers, 1,000 over one kept-alive pipe connection "
      "(requests/s vs bare base::http client)",
      "ns/1000 req", res.candidate, res.baseline, 1 / res.ratio, false, 0.9);
  if (conns.load() != 2) {
    std::fprintf(stderr, "%d connections, not one per client\n", conns.load());
    ok = false;
  }
  (void)srv.Close();
  serving.join();
  std::filesystem::remove_all(root.str());
  return ok ? 0 : 1;
}
