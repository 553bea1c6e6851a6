// LocalAPI `status` over a Unix socket with a keep-alive client: the request through the
// LocalAPI frame and the status route of a real backend, against the same client fetching the
// same body from a bare base::http server on another Unix socket. The LocalAPI must reach at
// least half the bare server's request rate.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "bench.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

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
  ~UnixServer() {
    (void)srv_.Close();
    thread_.join();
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

}  // namespace

int main() {
  ipnlocal::LocalBackend backend(ipnlocal::LocalBackend::Options{});
  const std::string pid = std::to_string(getpid());
  UnixServer lapi("/tmp/bench-lapi-" + pid + ".sock",
                  [&](base::http::ResponseWriter& w, base::http::Request& r) {
                    localapi::Handler h = localapi::NewHandler(nullptr, &backend, {}, {});
                    h.PermitRead = true;
                    h.ServeHTTP(w, r);
                  });
  const std::string url = "http://larkspire-localapi/localapi/v0/status";
  base::http::Client lc = unixClient(lapi.path());
  const std::string body = fetch(lc, url);

  UnixServer bare("/tmp/bench-lapi-bare-" + pid + ".sock",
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
  return ok ? 0 : 1;
}
