// The LocalAPI over a Unix socket, each against a bare base::http server on another Unix socket
// in the same run:
// - `status` with a keep-alive client: the request through the LocalAPI frame and the status
//   route of a real backend, against the same client fetching the same body; at least half the
//   bare server's request rate.
// - VAV-bus lines: messages the backend sends reaching a `watch-vav-bus` client, against the
//   bare server writing the same lines (one write and flush each) to the same client; at least
//   half the bare server's line rate. Both go in batches the watch queue holds, the next batch
//   after the client has read the last.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "bench.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"
#include "vav/notify.h"

namespace {

// A server on a fresh Unix socket, serving h until destroyed.
class UnixServer {
 public:
  UnixServer(std::string path, base::http::Handler h) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    auto l = base::net::Listen("unix", path_);
    if (!l) {
      std::fprintf(stderr, "listen %s: %s\n", path_.c_str(), l.error().String().c_str());
      std::exit(1);
    }
    l_ = std::move(*l);
    srv_.Handler = std::move(h);
    thread_ = std::thread([this] { (void)srv_.Serve(*l_); });
  }
  ~UnixServer() { Close(); }
  // Closes the server and its connections (their streams end) and waits for it.
  void Close() {
    (void)srv_.Close();
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<base::net::Listener> l_;
  base::http::Server srv_;
  std::thread thread_;
};

// A keep-alive client whose every connection goes to the Unix socket at path.
base::http::Client unixClient(const std::string& path) {
  auto t = std::make_shared<base::http::Transport>();
  t->Dial = [path](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", path);
  };
  base::http::Client c;
  c.Transport = t;
  return c;
}

// Fetches url once and returns the body; exits on failure.
std::string fetch(base::http::Client& c, const std::string& url) {
  auto resp = c.Get(base::Background(), url);
  if (!resp || resp->StatusCode != 200) {
    std::fprintf(stderr, "GET %s failed\n", url.c_str());
    std::exit(1);
  }
  auto body = base::io::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  return body.value_or("");
}

// Lines per batch (below the watch queue's length) and batches per measured round.
constexpr int kBatch = 64;
constexpr int kBatches = 64;

// A streaming reader of one GET: counts the lines it receives; keeps the first.
class LineReader {
 public:
  LineReader(base::http::Client& c, const std::string& url) {
    auto resp = c.Get(base::Background(), url);
    if (!resp || resp->StatusCode != 200) {
      std::fprintf(stderr, "GET %s failed\n", url.c_str());
      std::exit(1);
    }
    resp_ = std::make_unique<base::http::Response>(std::move(*resp));
    thread_ = std::thread([this] {
      uint8_t buf[16384];
      std::string first;
      for (;;) {
        auto r = resp_->Body->Read(buf);
        for (size_t i = 0; i < r.n; i++) {
          if (lines_.load(std::memory_order_relaxed) == 0 && firstDone_ == false) {
            first.push_back(char(buf[i]));
            if (buf[i] == '\n') {
              std::lock_guard lk(mu_);
              first_ = first;
              firstDone_ = true;
            }
          }
          if (buf[i] == '\n') lines_.fetch_add(1, std::memory_order_release);
        }
        if (r.err) return;
      }
    });
  }
  // Waits for the stream to end (the server closes it), then closes the body.
  ~LineReader() {
    thread_.join();
    (void)resp_->Body->Close();
  }
  // Waits until at least n lines have arrived.
  void WaitFor(int64_t n) const {
    while (lines_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  int64_t Lines() const { return lines_.load(std::memory_order_acquire); }
  std::string First() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  std::unique_ptr<base::http::Response> resp_;
  std::atomic<int64_t> lines_{0};
  std::mutex mu_;
  std::string first_;
  bool firstDone_ = false;
  std::thread thread_;
};

// The bare server's stream: writes a batch of the line each time Go is called.
class BareStream {
 public:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Flush();
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_ > 0 || stop_ || r.Context().Err(); });
      if (stop_ || r.Context().Err()) return;
      int n = pending_;
      pending_ = 0;
      lk.unlock();
      for (int i = 0; i < n; i++) {
        (void)w.WriteString(line_);
        if (w.Flush()) return;
      }
      lk.lock();
    }
  }
  void SetLine(std::string l) { line_ = std::move(l); }
  void Go(int n) {
    std::lock_guard lk(mu_);
    pending_ += n;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::string line_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;    // guarded by mu_
  bool stop_ = false;  // guarded by mu_
};

// Nanoseconds per line for one round: kBatches batches, each sent by send and read in full.
double lineRound(LineReader& rd, const std::function<void(int)>& send) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t base = rd.Lines();
  for (int b = 1; b <= kBatches; b++) {
    send(kBatch);
    rd.WaitFor(base + int64_t(b) * kBatch);
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return ns / (kBatch * kBatches);
}

}  // namespace

int main() {
  ipnlocal::LocalBackend backend(ipnlocal::LocalBackend::Options{});
  const std::string pid = std::to_string(getpid());
  UnixServer lapi(::testing::TmpDir() + "/bench-lapi-" + pid + ".sock",
                  [&](base::http::ResponseWriter& w, base::http::Request& r) {
                    localapi::Handler h = localapi::NewHandler(nullptr, &backend, {}, {});
                    h.PermitRead = true;
                    h.ServeHTTP(w, r);
                  });
  const std::string url = "http://larkspire-localapi/localapi/v0/status";
  base::http::Client lc = unixClient(lapi.path());
  const std::string body = fetch(lc, url);

  UnixServer bare(::testing::TmpDir() + "/bench-lapi-bare-" + pid + ".sock",
                  [&](base::http::ResponseWriter& w, base::http::Request&) {
                    w.Header().Set("Content-Type", "application/json");
                    (void)w.WriteString(body);
                  });
  base::http::Client bc = unixClient(bare.path());
  if (fetch(bc, url) != body) {
    std::fprintf(stderr, "bare server's body differs\n");
    return 1;
  }

  auto loop = [&](base::http::Client& c) {
    return [&c, &url](int64_t n) {
      for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(fetch(c, url).size());
    };
  };
  auto res = bench::AlternateRounds(
      5, [&] { return bench::NsPerOp(loop(lc), 5, 100); },
      [&] { return bench::NsPerOp(loop(bc), 5, 100); });
  // Throughput ratio: requests per second of the LocalAPI over those of the bare server.
  bool ok = bench::Report("localapi status, keep-alive (requests/s vs bare server)", "ns/req",
                          res.candidate, res.baseline, 1 / res.ratio, false, 0.5);

  // VAV-bus lines. Each message carries a small payload, as a state change does.
  vav::Notify n;
  n.State = vav::State::Running;
  n.ErrMessage = "";
  LineReader watch(lc, "http://larkspire-localapi/localapi/v0/watch-vav-bus?mask=0");
  backend.SendNotify(n);
  watch.WaitFor(1);
  BareStream stream;
  stream.SetLine(watch.First());
  UnixServer bareStream(
      ::testing::TmpDir() + "/bench-lapi-stream-" + pid + ".sock",
      [&](base::http::ResponseWriter& w, base::http::Request& r) { stream.Serve(w, r); });
  base::http::Client sc = unixClient(bareStream.path());
  LineReader raw(sc, "http://bare/stream");
  auto lines = bench::AlternateRounds(
      5,
      [&] {
        return lineRound(watch, [&](int k) {
          for (int i = 0; i < k; i++) backend.SendNotify(n);
        });
      },
      [&] { return lineRound(raw, [&](int k) { stream.Go(k); }); });
  if (raw.First() != watch.First()) {
    std::fprintf(stderr, "the bare stream's line differs\n");
    std::exit(1);
  }
  bool okLines = bench::Report("localapi watch-vav-bus lines (lines/s vs raw writes)", "ns/line",
                               lines.candidate, lines.baseline, 1 / lines.ratio, false, 0.5);
  // End both streams from the server side before their readers go.
  stream.Stop();
  bareStream.Close();
  lapi.Close();
  return ok && okLines ? 0 : 1;
}
