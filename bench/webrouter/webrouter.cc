// HTTP/1.1 keep-alive requests through the web Service router (loopback connections handed to
// HandleConn) to an nginx upstream, against nginx's own proxy_pass to the same upstream, both
// driven by h2load --h1 and measured in alternate rounds.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/net/net.h"
#include "bench.h"
#include "nginx.h"
#include "panel/svcrouter/svcrouter.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;
using base::Sprintf;
using base::netip::MustParseAddr;

constexpr int kRequests = 100000;
// Matches the keepalive 16 of the nginx upstream block; at 100,000 requests each connection
// carries 6,250.
constexpr int kConnections = 16;

// The router is told this source address in place of the loopback peer's, and the service's
// AllowedSources is built from it.
const auto kClient = base::netip::AddrPortFrom(MustParseAddr("100.64.0.2"), 40000);

// Listens on port 0 to get a free number and closes the listener, so that nginx can bind it.
uint16_t FreePort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  uint16_t p = (*l)->LocalAddr().IP.Port();
  (*l)->Close();
  return p;
}

// Accepts loopback connections and hands each to the router as one from kClient.
class Front {
 public:
  explicit Front(panel::svcrouter::Router& r) : ln_(*base::net::Listen("tcp", "127.0.0.1:0")) {
    loop_ = std::thread([this, &r] {
      while (auto c = ln_->Accept()) r.HandleConn(std::move(*c), kClient);
    });
  }
  // Closing the listener makes Accept fail, which ends the loop; join without it would wait
  // forever.
  ~Front() {
    ln_->Close();
    loop_.join();
  }
  uint16_t Port() const { return ln_->LocalAddr().IP.Port(); }

 private:
  std::unique_ptr<base::net::Listener> ln_;
  std::thread loop_;
};

// Requests per second that h2load reports for port, or 0 on failure.
double Load(uint16_t port, int requests) {
  auto [rc, out] = nt::Shell(Sprintf("timeout 120 h2load --h1 -n %d -c %d -t 2 http://127.0.0.1:%d/",
                                     requests, kConnections, port));
  std::smatch m;
  // The output decides, not the exit code: it must hold both the summary line and the full success
  // count. "finished in 1.25s, 80000.00 req/s" yields 80000, but with even one request failed the
  // result is 0.
  if (!std::regex_search(out, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)")) ||
      out.find(Sprintf("%d succeeded", requests)) == std::string::npos) {
    std::fprintf(stderr, "h2load to port %d failed:\n%s\n", port, out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

}  // namespace

int main() {
  for (const char* tool : {"h2load", "nginx", "curl"}) {
    // The second test finds tools in /usr/sbin, which may be absent from an ordinary user's PATH.
    if (nt::Shell(Sprintf("command -v %s >/dev/null || test -x /usr/sbin/%s", tool, tool)).first) {
      std::fprintf(stderr, "webrouter: %s is not installed\n", tool);
      return 1;
    }
  }
  const uint16_t upstream = FreePort(), proxy = FreePort();
  auto dir = std::filesystem::temp_directory_path() / Sprintf("lk-bench-webrouter-%d", getpid());
  std::filesystem::create_directories(dir);
  // One nginx plays both parts: the upstream, answering 1024 bytes from its configuration without
  // reading a file, and the proxy measured against the router. HTTP/1.1 with an empty Connection
  // header lets the proxy reuse its upstream connections.
  auto nginx = bench::StartNginx(dir, Sprintf(R"(  upstream target { server 127.0.0.1:%d; keepalive 16; }
  server { listen 127.0.0.1:%d; location / { return 200 "%s"; } }
  server {
    listen 127.0.0.1:%d;
    location / {
      proxy_pass http://target;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Host $http_host;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_buffering off;
    }
  })",
                                              upstream, upstream, std::string(1024, 'x'), proxy));
  // The second curl passes through the proxy to the upstream, so success shows that the whole
  // baseline path works.
  bool up = nt::Eventually(
      [&] {
        return nt::Shell(Sprintf("curl -sf -o /dev/null http://127.0.0.1:%d/ && "
                                 "curl -sf -o /dev/null http://127.0.0.1:%d/",
                                 upstream, proxy))
                   .first == 0;
      },
      5 * base::Second);
  if (!up) {
    std::fprintf(stderr, "webrouter: nginx did not start\n");
    return 1;
  }

  panel::svcrouter::Router router(std::make_shared<const panel::svctarget::Checker>());
  panel::svcrouter::Service svc;
  svc.ID = "bench";
  svc.Hostnames = {"127.0.0.1"};
  svc.Target = Sprintf("127.0.0.1:%d", upstream);
  svc.AllowedSources = {kClient.Addr()};
  router.Update({svc}, {});
  // Created after Update, so the service is in place before the first connection. Being declared
  // after router, it is destroyed first, and its thread, which holds a reference to the router,
  // has ended by then.
  Front front(router);

  Load(front.Port(), 10000);  // warm both paths up
  Load(proxy, 10000);
  auto r = bench::AlternateRounds(
      3, [&] { return Load(front.Port(), kRequests); }, [&] { return Load(proxy, kRequests); });
  nginx->Stop();
  std::filesystem::remove_all(dir);
  // Load returns 0 on failure, so a zero figure fails the benchmark without reporting a ratio.
  if (r.candidate <= 0 || r.baseline <= 0) return 1;
  return bench::Report("HTTP/1.1 keep-alive through the web router vs nginx proxy_pass", "req/s",
                       r.candidate, r.baseline, r.ratio, false, 0.6)
             ? 0
             : 1;
}
