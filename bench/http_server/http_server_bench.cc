// HTTP/1.1 keep-alive requests per second for a 1 KiB body: our server against nginx serving the
// same body on loopback, both driven by h2load in HTTP/1.1 mode in the same run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "bench.h"
#include "h2load.h"

extern char** environ;

namespace {

constexpr int kRequests = 200000;
constexpr int kConnections = 16;
constexpr int kNewConnRequests = 20000;

using bench::Shell;

// Requests per second h2load reports for url in HTTP/1.1 mode, or 0 on failure.
double Load(const std::string& url, int requests) {
  return bench::H2load("--h1 -c " + std::to_string(kConnections), url, requests);
}

// Requests per second that ab reports for requests to url on a new connection each, or 0 (with
// ab's output on stderr) when a request failed.
double LoadNewConnections(const std::string& url, int requests) {
  const std::string out = Shell("timeout 120 ab -q -n " + std::to_string(requests) + " -c " +
                                std::to_string(kConnections) + " " + url);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests per second:\s+([0-9.]+))")) ||
      !std::regex_search(out, std::regex(R"(Failed requests:\s+0\n)"))) {
    std::fprintf(stderr, "ab against %s failed:\n%s\n", url.c_str(), out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

// A free loopback port (bound and released).
int FreePort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  int port = (*l)->LocalAddr().IP.Port();
  (*l)->Close();
  return port;
}

}  // namespace

int main() {
  if (Shell("command -v h2load").empty() ||
      Shell("command -v nginx || ls /usr/sbin/nginx").empty()) {
    std::fprintf(stderr, "needs h2load (nghttp2-client) and nginx\n");
    return 1;
  }
  const std::string body(1024, 'x');

  // Ours.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().String().c_str());
    return 1;
  }
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteString(body);
  };
  std::thread serving([&] { srv.Serve(**l); });
  std::string ours_url = "http://" + (*l)->LocalAddr().String() + "/";

  // nginx, from a temporary configuration.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lk-bench-nginx-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int port = FreePort();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nworker_processes auto;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir.string() << "/b;\n"
         << "  proxy_temp_path " << dir.string() << "/p;\n"
         << "  fastcgi_temp_path " << dir.string() << "/f;\n"
         << "  uwsgi_temp_path " << dir.string() << "/u;\n"
         << "  scgi_temp_path " << dir.string() << "/s;\n"
         << "  keepalive_requests 1000000;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / { default_type text/plain; return 200 \"" << body << "\"; }\n"
         << "  }\n}\n";
  }
  std::string conf_path = (dir / "nginx.conf").string();
  std::string prefix = dir.string() + "/";
  const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf_path.c_str(), nullptr};
  pid_t nginx = 0;
  const char* bin = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  if (posix_spawnp(&nginx, bin, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  std::string nginx_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 100 && Shell("curl -s -o /dev/null -w '%{http_code}' " + nginx_url) != "200";
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Warm both up, then measure in alternate rounds (the median of the rounds' ratios), so that
  // load from elsewhere on the machine hits both alike.
  Load(ours_url, 10000);
  Load(nginx_url, 10000);
  auto r = bench::AlternateRounds(
      3, [&] { return Load(ours_url, kRequests); }, [&] { return Load(nginx_url, kRequests); });

  // A new connection per request (ab, where installed): each first request is read on readiness.
  const bool have_ab = !Shell("command -v ab").empty();
  double ours_new = 0, theirs_new = 0;
  for (int round = 0; have_ab && round < 2; round++) {
    ours_new = std::max(ours_new, LoadNewConnections(ours_url, kNewConnRequests));
    theirs_new = std::max(theirs_new, LoadNewConnections(nginx_url, kNewConnRequests));
  }

  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  std::filesystem::remove_all(dir);
  srv.Close();
  serving.join();

  if (r.candidate == 0 || r.baseline == 0) return 1;
  std::printf("%d connections, 1 KiB bodies\n", kConnections);
  if (have_ab) {
    bench::Reported("http/1.1 a new connection per request 1 KiB", "req/s", ours_new, theirs_new);
  }
  bool ok = bench::Report("http/1.1 keep-alive 1 KiB", "req/s", r.candidate, r.baseline, r.ratio,
                          false, 0.7);
  return ok ? 0 : 1;
}
