// curl --socks5-hostname through the SOCKS5 server of a netstack-only node, which dials the mesh
// through its userspace stack, fetching 2 GiB from nginx on a TUN-mode node, against curl from a
// node in TUN mode fetching the same straight through its TUN. Three daemons in one mesh, the
// two measured back to back in each round (target >= 0.5 of the TUN-mode rate).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "mesh_fixture.h"

namespace {

namespace nt = ::testing::nettest;

constexpr const char* kSOCKS = "127.0.0.1:1080";
constexpr int kPort = 8080;

// Bytes per second of one fetch of url by curl in client's namespace with extra arguments; 0
// (with curl's output) when it fails or brings less than 2 GiB.
double Fetch(const e2e::Node& client, const std::string& args, const std::string& url) {
  auto [rc, out] = client.Run(base::Sprintf(
      "timeout 120 curl -sS -f -o /dev/null -w '%%{size_download} %%{speed_download}' %s %s", args,
      url));
  double size = 0, speed = 0;
  if (rc != 0 || std::sscanf(out.c_str(), "%lf %lf", &size, &speed) != 2 ||
      size != double(2ull << 30)) {
    std::fprintf(stderr, "curl %s %s failed (rc %d): %s\n", args.c_str(), url.c_str(), rc,
                 out.c_str());
    return 0;
  }
  return speed;
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"nginx", "jq", "curl", "truncate"}).empty()) {
    std::printf("socks5: skipped (needs root, nginx, jq, curl and truncate)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "bsoc", .Net = "10.79.6"});
  if (!m.Setup()) return 1;
  auto n = m.AddNodes(3);
  e2e::Node &only = *n[0], &tun = *n[1], &server = *n[2];
  // The netstack-only node with its SOCKS5 server on its own loopback.
  if (!m.UpWith(only, base::Sprintf("--tun=userspace-networking --socks5-server=%s", kSOCKS)) ||
      !m.UpAll() || !tun.Ping(server.MeshIP(), 40 * base::Second)) {
    std::printf("socks5: set-up failed\n%s\n", m.Logs().c_str());
    return 1;
  }

  // nginx on the server's mesh address, sending a sparse 2 GiB file from the page cache.
  const std::string web = m.Dir() + "/web", ip = server.MeshIP();
  nt::Shell("mkdir -p " + web + "/root " + web + "/logs && truncate -s 2G " + web + "/root/2g");
  std::ofstream(web + "/nginx.conf") << base::Sprintf(
      "user root;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
      "events { worker_connections 64; }\n"
      "http { access_log off; sendfile on; tcp_nopush on; keepalive_timeout 5;\n"
      "  client_body_temp_path %s/logs; proxy_temp_path %s/logs; fastcgi_temp_path %s/logs;\n"
      "  uwsgi_temp_path %s/logs; scgi_temp_path %s/logs;\n"
      "  server { listen %s:%d; root %s/root; } }\n",
      web, web, web, web, web, web, web, ip, kPort, web);
  auto nginx =
      server.Ns().Start("exec nginx -p " + web + " -c " + web + "/nginx.conf -g 'daemon off;'");
  const std::string url = base::Sprintf("http://%s:%d/2g", ip, kPort);
  if (!nginx ||
      !nt::Eventually(
          [&] { return tun.Run("curl -sS -f -m 2 -r 0-0 -o /dev/null " + url).first == 0; },
          20 * base::Second)) {
    std::printf("socks5: nginx did not answer\n%s\n",
                nt::Shell("cat " + web + "/logs/*").second.c_str());
    return 1;
  }
  // Through the SOCKS5 server the mesh name of the server is resolved by the netstack-only node.
  std::string name = server.Status(".Self.DNSName");
  while (!name.empty() && name.back() == '.') name.pop_back();
  const std::string viaName = base::Sprintf("http://%s:%d/2g", name, kPort);
  const std::string socks = std::string("--socks5-hostname ") + kSOCKS;
  if (name.empty() ||
      !nt::Eventually(
          [&] {
            return only.Run("curl -sS -f -m 2 -r 0-0 -o /dev/null " + socks + " " + viaName)
                       .first == 0;
          },
          20 * base::Second)) {
    std::printf("socks5: no answer through the SOCKS5 server from %s\n%s\n", viaName.c_str(),
                only.Log().c_str());
    return 1;
  }

  auto r = bench::AlternateRounds(
      3, [&] { return Fetch(only, socks, viaName); }, [&] { return Fetch(tun, "", url); });
  const std::string title =
      "curl 2 GiB from nginx through a netstack-only node's SOCKS5 server vs a TUN-mode node";
  if (r.candidate == 0 || r.baseline == 0) {
    std::printf("%s: curl failed\n", title.c_str());
    return 1;
  }
  const bool ok =
      bench::Report(title, "MB/s", r.candidate / 1e6, r.baseline / 1e6, r.ratio, false, 0.5);
  return ok ? 0 : 1;
}
