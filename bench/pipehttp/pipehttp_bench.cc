// HTTP/1.1 keep-alive requests with a 1 KiB body through the LocalAPI pipe (winio and
// safesocket on both ends) against the same server on a plain Unix socket, driven by the same
// client in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "bench.h"
#include "safesocket/safesocket.h"

namespace {

constexpr int kConnections = 8;
constexpr auto kDuration = std::chrono::milliseconds(1000);

using Dialer = std::function<base::Result<std::unique_ptr<base::net::Conn>>()>;

// One connection's loop: POST the body, read the whole response, until the time is up.
int64_t Drive(const Dialer& dial, const std::string& body,
              std::chrono::steady_clock::time_point until) {
  auto c = dial();
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().String().c_str());
    return 0;
  }
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: local\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string buf(65536, '\0');
  int64_t done = 0;
  while (std::chrono::steady_clock::now() < until) {
    if ((*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err) break;
    std::string resp;
    size_t need = std::string::npos;
    while (need == std::string::npos || resp.size() < need) {
      auto r = (*c)->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      if (r.n == 0) return done;
      resp.append(buf.data(), r.n);
      size_t hdr = resp.find("\r\n\r\n");
      if (need == std::string::npos && hdr != std::string::npos) {
        size_t cl = resp.find("Content-Length: ");
        if (cl == std::string::npos) return done;
        need = hdr + 4 + std::stoul(resp.substr(cl + 16));
      }
    }
    done++;
  }
  (*c)->Close();
  return done;
}

using ListenFunc = std::function<base::Result<std::unique_ptr<base::net::Listener>>()>;

// One run on a new listener (the server closes its listener when it closes).
double RequestsPerSecond(const ListenFunc& listen, const Dialer& dial, const std::string& body) {
  auto lr = listen();
  if (!lr) {
    std::fprintf(stderr, "listen: %s\n", lr.error().String().c_str());
    return 0;
  }
  base::net::Listener& l = **lr;
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    auto b = base::io::ReadAll(*r.Body);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteString(b ? *b : std::string());
  };
  std::thread serving([&] { srv.Serve(l); });
  auto start = std::chrono::steady_clock::now();
  auto until = start + kDuration;
  std::atomic<int64_t> total{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; i++) {
    clients.emplace_back([&] { total += Drive(dial, body, until); });
  }
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  srv.Close();
  serving.join();
  return double(total.load()) / secs;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("lk-bench-pipehttp-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("LK_WINAPI_ROOT", dir.c_str(), 1);
  const std::string body(1024, 'x');

  std::string pipe = "\\\\.\\pipe\\lk-bench-pipehttp";
  std::string sock = (dir / "plain.sock").string();
  ListenFunc pipe_listen = [&] { return safesocket::Listen(pipe); };
  ListenFunc unix_listen = [&]() -> base::Result<std::unique_ptr<base::net::Listener>> {
    std::filesystem::remove(sock);
    return base::net::Listen("unix", sock);
  };
  Dialer pipe_dial = [&] { return safesocket::ConnectContext(base::Background(), pipe); };
  Dialer unix_dial = [&] { return base::net::Dial(base::Background(), "unix", sock); };
  // Alternate the two five times and compare the medians, so that drift of the machine's load
  // falls on both (both wait on wake-ups, whose cost swings from run to run).
  std::vector<double> unix_runs, pipe_runs;
  for (int i = 0; i < 5; i++) {
    unix_runs.push_back(RequestsPerSecond(unix_listen, unix_dial, body));
    pipe_runs.push_back(RequestsPerSecond(pipe_listen, pipe_dial, body));
  }
  std::sort(unix_runs.begin(), unix_runs.end());
  std::sort(pipe_runs.begin(), pipe_runs.end());
  double unix_rps = unix_runs[2], pipe_rps = pipe_runs[2];
  fs::remove_all(dir);
  bool ok = bench::Report("pipe HTTP via winio+safesocket vs plain Unix socket", "req/s", pipe_rps,
                          unix_rps, pipe_rps / unix_rps, false, 0.9);
  return ok ? 0 : 1;
}
