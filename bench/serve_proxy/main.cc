// Requests per second through a serve port's Proxy handler (an OS listener on loopback, the web
// handler, the reverse proxy) to nginx, against the same requests straight to nginx: HTTP/1.1
// keep-alive with 1 KiB bodies, driven by h2load in alternate rounds. Target: ratio >= 0.5.
// Also reported: a bare reverse proxy of the HTTP library to the same nginx (flushing every
// write as serve's does, keeping an idle backend connection per client), which shows how much
// of the cost is the library's own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "bench.h"
#include "h2load.h"
#include "nginx.h"
#include "servenode.h"

namespace {

namespace nt = ::testing::nettest;
using base::Sprintf;

constexpr int kRequests = 100000;
constexpr int kConnections = 16;

double Load(uint16_t port, int requests) {
  return bench::H2load(Sprintf("--h1 -c %d", kConnections), Sprintf("http://127.0.0.1:%d/", port),
                       requests);
}

}  // namespace

int main() {
  for (const char* tool : {"h2load", "nginx", "curl"}) {
    if (nt::Shell(Sprintf("command -v %s >/dev/null || test -x /usr/sbin/%s", tool, tool)).first) {
      std::fprintf(stderr, "serve_proxy: %s is not installed\n", tool);
      return 1;
    }
  }
  const uint16_t upstream = bench::FreePort(), served = bench::FreePort();
  auto dir = std::filesystem::temp_directory_path() / Sprintf("lk-bench-serve-proxy-%d", getpid());
  std::filesystem::create_directories(dir);
  auto nginx = bench::StartNginx(
      dir, Sprintf(R"(  server { listen 127.0.0.1:%d; location / { return 200 "%s"; } })", upstream,
                   std::string(1024, 'x')));
  if (!nt::Eventually(
          [&] { return nt::Shell(Sprintf("curl -sf -o /dev/null http://127.0.0.1:%d/", upstream)).first == 0; },
          5 * base::Second)) {
    std::fprintf(stderr, "serve_proxy: nginx did not start\n");
    return 1;
  }

  // The Host of h2load's requests is 127.0.0.1, which the web handler looks up with the
  // network's name appended.
  bench::ServeNode node;
  if (base::Error err = node.Serve(
          Sprintf(R"({"TCP":{"%d":{"HTTP":true}},"Web":{"127.0.0.1.net.example:%d":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:%d"}}}}})",
                  served, served, upstream),
          served)) {
    std::fprintf(stderr, "serve_proxy: %s\n", err.String().c_str());
    return 1;
  }
  const std::string body = nt::Shell(Sprintf("curl -sS http://127.0.0.1:%d/", served)).second;
  if (body != std::string(1024, 'x')) {
    std::fprintf(stderr, "serve_proxy: unexpected answer through serve: %s\n", body.c_str());
    return 1;
  }

  auto bareListener = base::net::Listen("tcp", "127.0.0.1:0");
  if (!bareListener) return 1;
  const uint16_t bare = (*bareListener)->LocalAddr().IP.Port();
  auto proxy = base::http::NewSingleHostReverseProxy(
      *base::http::ParseURL(Sprintf("http://127.0.0.1:%d", upstream)));
  auto transport = std::make_shared<base::http::Transport>();
  transport->MaxIdleConnsPerHost = kConnections;
  proxy->Transport = transport;
  proxy->FlushInterval = base::Duration(-1);
  base::http::Server srv;
  srv.Handler = std::ref(*proxy);
  std::thread serving([&] { srv.Serve(**bareListener); });

  Load(served, 10000);  // warm the paths up
  Load(upstream, 10000);
  Load(bare, 10000);
  auto r = bench::AlternateRounds(
      3, [&] { return Load(served, kRequests); }, [&] { return Load(upstream, kRequests); });
  const double bareRate = Load(bare, kRequests), nginxRate = Load(upstream, kRequests);
  (void)srv.Close();
  serving.join();
  nginx->Stop();
  std::filesystem::remove_all(dir);
  if (r.candidate <= 0 || r.baseline <= 0) return 1;
  std::printf("%d connections, HTTP/1.1 keep-alive, 1 KiB bodies\n", kConnections);
  bench::Reported("HTTP/1.1 through a bare library reverse proxy vs straight to nginx", "req/s",
                  bareRate, nginxRate);
  return bench::Report("HTTP/1.1 through a serve Proxy handler vs straight to nginx", "req/s",
                       r.candidate, r.baseline, r.ratio, false, 0.5)
             ? 0
             : 1;
}
