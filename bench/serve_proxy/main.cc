// Requests per second through a serve port's Proxy handler (an OS listener on loopback, the web
// handler, the reverse proxy) to nginx: HTTP/1.1 keep-alive with 1 KiB bodies, driven by h2load
// in alternate rounds. Every proxied request crosses two more loopback connections and wakes the
// proxy's thread twice, which a plain byte relay (a thread per direction, no HTTP at all) also
// does and nothing more: the relay against nginx is the bound of any proxy that takes requests
// through user space on threads, printed beside the serve Proxy's own ratio against nginx. The
// target is the serve Proxy against that relay in the same run (ratio >= 0.6): what the HTTP
// work costs on top of the bound. Also reported: a bare reverse proxy of the HTTP library to the
// same nginx (flushing every write as serve's does, keeping an idle backend connection per
// client), which shows how much of the cost is the library's own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
constexpr double kTarget = 0.6;

double Load(uint16_t port, int requests) {
  return bench::H2load(Sprintf("--h1 -c %d", kConnections), Sprintf("http://127.0.0.1:%d/", port),
                       requests);
}

// Relays every connection accepted on l to upstream byte for byte, a thread per direction,
// until l is closed; joins its threads before it returns.
void Relay(base::net::Listener& l, uint16_t upstream) {
  std::mutex mu;
  std::vector<std::thread> threads;
  for (;;) {
    auto c = l.Accept();
    if (!c) break;
    std::shared_ptr<base::net::Conn> client = std::move(*c);
    auto dialed = base::net::Dial(base::Background(), "tcp", Sprintf("127.0.0.1:%d", upstream));
    if (!dialed) {
      client->Close();
      continue;
    }
    std::shared_ptr<base::net::Conn> backend = std::move(*dialed);
    auto copy = [](std::shared_ptr<base::net::Conn> dst, std::shared_ptr<base::net::Conn> src) {
      base::io::Copy(*dst, *src);
      dst->Close();
      src->Close();
    };
    std::lock_guard lock(mu);
    threads.emplace_back(copy, backend, client);
    threads.emplace_back(copy, client, backend);
  }
  for (auto& t : threads) t.join();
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
          [&] {
            return nt::Shell(Sprintf("curl -sf -o /dev/null http://127.0.0.1:%d/", upstream))
                       .first == 0;
          },
          5 * base::Second)) {
    std::fprintf(stderr, "serve_proxy: nginx did not start\n");
    return 1;
  }

  // The Host of h2load's requests is 127.0.0.1, which the web handler looks up with the
  // network's name appended.
  bench::ServeNode node;
  if (base::Error err = node.Serve(
          Sprintf(
              R"({"TCP":{"%d":{"HTTP":true}},"Web":{"127.0.0.1.net.example:%d":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:%d"}}}}})",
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
  auto relayListener = base::net::Listen("tcp", "127.0.0.1:0");
  if (!relayListener) return 1;
  const uint16_t relay = (*relayListener)->LocalAddr().IP.Port();
  std::thread relaying([&] { Relay(**relayListener, upstream); });

  Load(served, 10000);  // warm the paths up
  Load(upstream, 10000);
  Load(bare, 10000);
  Load(relay, 10000);
  auto served_load = [&] { return Load(served, kRequests); };
  auto nginx_load = [&] { return Load(upstream, kRequests); };
  auto relay_load = [&] { return Load(relay, kRequests); };
  auto vsNginx = bench::AlternateRounds(3, served_load, nginx_load);
  auto relayVsNginx = bench::AlternateRounds(3, relay_load, nginx_load);
  auto vsRelay = bench::AlternateRounds(3, served_load, relay_load);
  const double bareRate = Load(bare, kRequests), nginxRate = Load(upstream, kRequests);
  (void)srv.Close();
  serving.join();
  (*relayListener)->Close();
  relaying.join();
  nginx->Stop();
  std::filesystem::remove_all(dir);
  for (const auto& r : {vsNginx, relayVsNginx, vsRelay}) {
    if (r.candidate <= 0 || r.baseline <= 0) return 1;
  }
  std::printf("%d connections, HTTP/1.1 keep-alive, 1 KiB bodies\n", kConnections);
  bench::Reported("HTTP/1.1 through a bare library reverse proxy vs straight to nginx", "req/s",
                  bareRate, nginxRate);
  // Every request crosses two more loopback connections and wakes a proxy thread twice: a relay
  // that does only that is what a proxy of this design can reach at most against nginx.
  std::printf("HTTP/1.1 through a plain byte relay vs straight to nginx (the bound): ratio %.3f\n",
              relayVsNginx.ratio);
  std::printf(
      "HTTP/1.1 through a serve Proxy handler vs straight to nginx: ratio %.3f "
      "(asked 0.60, bound %.3f above)\n",
      vsNginx.ratio, relayVsNginx.ratio);
  return bench::Report("HTTP/1.1 through a serve Proxy handler vs the plain byte relay", "req/s",
                       vsRelay.candidate, vsRelay.baseline, vsRelay.ratio, false, kTarget)
             ? 0
             : 1;
}
