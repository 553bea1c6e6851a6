// VAV-bus lines delivered to a watcher over the LocalAPI pipe (backend SendNotify -> watch queue
// -> VAV server -> pipe -> client) against raw writes of the same lines on a pipe connection,
// read by the same reader with the same batching, in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "base/net/conn.h"
#include "bench.h"
#include "control/controlclient/client.h"
#include "net/netmon/netmon.h"
#include "safesocket/safesocket.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/idle_backend_test.h"
#include "vav/ipnserver/server.h"
#include "vav/notify.h"

namespace {

// Lines per batch: the producer waits for the reader after each, staying well inside the
// backend's watch queue.
constexpr int kBatch = 32;
constexpr int kLines = 20000;
constexpr std::string_view kToken = "vavwatch-bench-line";

// Counts the lines (by their token) arriving on c and lets the producer wait for them.
class Reader {
 public:
  explicit Reader(base::net::Conn& c) : c_(c), t_([this] { run(); }) {}
  ~Reader() { t_.join(); }
  // Waits until n lines have arrived in all; false when the stream ended or 5 s passed first.
  bool WaitFor(int64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return seen_ >= n || ended_; });
    return seen_ >= n;
  }
  int64_t Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run() {
    std::string buf(65536, '\0'), carry;
    for (;;) {
      auto r = c_.Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      if (r.n > 0) {
        carry.append(buf.data(), r.n);
        int64_t found = 0;
        size_t pos = 0, at;
        while ((at = carry.find(kToken, pos)) != std::string::npos) {
          found++;
          pos = at + kToken.size();
        }
        carry.erase(0, std::max(pos, carry.size() > kToken.size() ? carry.size() - kToken.size()
                                                                  : size_t{0}));
        std::lock_guard lk(mu_);
        seen_ += found;
        cv_.notify_all();
      }
      if (r.err) break;
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  base::net::Conn& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t seen_ = 0;  // guarded by mu_
  bool ended_ = false;
  std::thread t_;
};

// Produces kLines lines with produce (a batch at a time, waiting for the reader) and returns
// lines per second.
double Run(base::net::Conn& c, const std::function<void()>& produce) {
  Reader rd(c);
  // Until the first line arrives the watch may not be in place yet: lines sent before it are
  // not part of the stream.
  for (int i = 0; i < 100 && rd.Seen() == 0; i++) {
    produce();
    rd.WaitFor(1, std::chrono::milliseconds(50));
  }
  if (!rd.WaitFor(1)) {
    std::fprintf(stderr, "no line arrived\n");
    c.Close();
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  int64_t sent = rd.Seen();
  const int64_t first = sent;
  while (sent - first < kLines) {
    for (int i = 0; i < kBatch; i++) produce();
    sent += kBatch;
    if (!rd.WaitFor(sent)) {
      std::fprintf(stderr, "stream ended after fewer than %lld lines\n",
                   static_cast<long long>(sent));
      c.Close();
      return 0;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.Close();
  return double(sent - first) / secs;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("lk-bench-vavwatch-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("LK_WINAPI_ROOT", dir.c_str(), 1);

  vav::Notify n;
  n.Version = "bench";
  n.ErrMessage = std::string(kToken);
  std::string line = *base::json::Marshal(n) + "\n";

  // The daemon side: a backend and the VAV server on the pipe.
  auto b = ipnserver::testutil::NewIdleBackend(types::logger::Discard);
  const std::string watchPipe = "\\\\.\\pipe\\lk-bench-vavwatch";
  auto wl = safesocket::Listen(watchPipe);
  if (!wl) {
    std::fprintf(stderr, "listen: %s\n", wl.error().String().c_str());
    return 1;
  }
  auto srv = ipnserver::New(types::logger::Discard, types::logid::PublicID(), util::eventbus::New(),
                            net::netmon::Monitor::NewStatic());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto running = std::async(std::launch::async, [&] { return srv->Run(ctx, **wl); });
  srv->SetLocalBackend(b);

  auto watch = [&]() -> double {
    auto c = safesocket::ConnectContext(base::Background(), watchPipe);
    if (!c) return 0;
    (*c)->WriteString(
        "GET /localapi/v0/watch-vav-bus?mask=0 HTTP/1.1\r\nHost: larkspire-localapi\r\n\r\n");
    return Run(**c, [&] { b->SendNotify(n); });
  };

  // The baseline: the same lines written straight to a pipe connection.
  const std::string rawPipe = "\\\\.\\pipe\\lk-bench-vavwatch-raw";
  auto rl = safesocket::Listen(rawPipe);
  if (!rl) return 1;
  auto raw = [&]() -> double {
    auto accepted = std::async(std::launch::async, [&] { return (*rl)->Accept(); });
    auto c = safesocket::ConnectContext(base::Background(), rawPipe);
    auto s = accepted.get();
    if (!c || !s) return 0;
    std::unique_ptr<base::net::Conn> server = std::move(*s);
    double r = Run(**c, [&] { server->WriteString(line); });
    server->Close();
    return r;
  };

  auto res = bench::AlternateRounds(5, watch, raw);
  cancel();
  (*wl)->Close();
  running.wait();
  (*rl)->Close();
  b->Shutdown();
  fs::remove_all(dir);
  bool ok = bench::Report("watch-vav-bus lines over the pipe vs raw writes of the same lines",
                          "lines/s", res.candidate, res.baseline, res.ratio, false, 0.5);
  return ok ? 0 : 1;
}
