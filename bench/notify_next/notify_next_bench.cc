// 10,000 VAV-bus Notify lines read through the LocalAPI client's watcher (WatchVAVBus, then Next
// until the stream ends) against a plain JSON parse of the same lines into the same record: the
// watcher's message rate at least 0.6 of the plain parse's. The stream comes from an in-memory
// transport that hands out one line per read, as a daemon flushes each message, so that the
// comparison is of the reading and decoding alone.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/status.h"
#include "base/json/json.h"
#include "bench.h"
#include "client/local/local.h"
#include "vav/notify.h"

namespace {

constexpr int kLines = 10000;

std::string Key(std::string_view kind, int i) { return base::Sprintf("%s:%064x", kind, i + 1); }

// The messages of a watch as a daemon sends them, one kind after another: engine statistics,
// a state change, a changed peer and a sign-in link.
std::vector<std::string> Kinds() {
  const std::string v = R"("Version":"1.104.7-bw.ccf438ddb")";
  std::string live;
  for (int i = 0; i < 3; i++) {
    live += base::Sprintf(
        R"(%s"%s":{"NodeKey":"%s","TxBytes":%d,"RxBytes":%d,"LastHandshake":"2026-12-30T14:0%d:00.123456789Z"})",
        i ? "," : "", Key("nodekey", i), Key("nodekey", i), 1000 * i + 17, 2000 * i + 5, i);
  }
  return {
      "{" + v + R"(,"Engine":{"RBytes":1234567,"WBytes":7654321,"NumLive":3,"LiveVARUs":1,)" +
          R"("LivePeers":{)" + live + "}}}",
      "{" + v + R"(,"State":6})",
      "{" + v +
          R"(,"PeersChanged":[{"ID":12,"StableID":"nStbl12CNTRL","Name":"peer12.example.net.",)" +
          R"("User":3,"Key":")" + Key("nodekey", 12) + R"(","DiscoKey":")" + Key("discokey", 12) +
          R"(","Addresses":["100.64.0.12/32","fd7a:115c:a1e0::c/128"],)" +
          R"("AllowedIPs":["100.64.0.12/32","fd7a:115c:a1e0::c/128"],)" +
          R"("Endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],"HomeVARU":1,)" +
          R"("LastSeen":"2026-12-30T14:00:00Z","Online":true,"MachineAuthorized":true}]})",
      "{" + v + R"(,"BrowseToURL":"https://login.example.com/a/0123456789abcdef"})",
  };
}

// A stream body handing out at most one line per read.
class LineBody final : public base::io::ReadCloser {
 public:
  explicit LineBody(std::string_view s) : s_(s) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (s_.empty()) return {0, base::io::ErrEOF};
    size_t n = s_.find('\n');
    n = std::min(n == std::string_view::npos ? s_.size() : n + 1, p.size());
    std::copy_n(s_.data(), n, p.data());
    s_.remove_prefix(n);
    return {n, nullptr};
  }
  base::Error Close() override { return nullptr; }

 private:
  std::string_view s_;
};

// Answers the watch request with the stream.
class Stream final : public base::http::RoundTripper {
 public:
  explicit Stream(const std::string& body) : body_(body) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    if (req.Body) (void)req.Body->Close();
    base::http::Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Header.Set("Content-Type", "application/json");
    r.Body = std::make_unique<LineBody>(body_);
    return r;
  }

 private:
  const std::string& body_;
};

[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err ? err.String().c_str() : "wrong result");
  std::exit(1);
}

// What a decoded message carries, summed so that no decoding is skipped.
size_t Weight(const vav::Notify& n) {
  return n.Version.size() + (n.State ? 1 : 0) + (n.Engine ? n.Engine->LivePeers.size() : 0) +
         (n.PeersChanged ? n.PeersChanged->size() : 0) +
         (n.BrowseToURL ? n.BrowseToURL->size() : 0);
}

}  // namespace

int main() {
  const std::vector<std::string> kinds = Kinds();
  std::string stream;
  std::vector<std::string_view> lines;
  for (int i = 0; i < kLines; i++) stream += kinds[i % kinds.size()] + "\n";
  for (size_t at = 0; at < stream.size();) {
    size_t nl = stream.find('\n', at);
    lines.push_back(std::string_view(stream).substr(at, nl - at));
    at = nl + 1;
  }
  // Every kind decodes, and to the same weight both ways.
  size_t want = 0;
  for (std::string_view l : lines) {
    vav::Notify n;
    if (base::Error err = base::json::Unmarshal(l, n)) Die("message", err);
    want += Weight(n);
  }

  client::local::Client lc;
  lc.Transport = std::make_shared<Stream>(stream);
  const base::Context ctx = base::Background();
  auto candidate = [&] {
    return bench::NsPerOp(
        [&](int64_t rounds) {
          for (int64_t r = 0; r < rounds; r++) {
            auto w = lc.WatchVAVBus(ctx, vav::NotifyWatchOpt{});
            if (!w) Die("watch", w.error());
            size_t got = 0;
            int count = 0;
            for (;;) {
              auto n = (*w)->Next();
              if (!n) {
                if (n.error() != base::json::ErrEOF) Die("Next", n.error());
                break;
              }
              got += Weight(*n);
              count++;
            }
            if (count != kLines || got != want) Die("Next", nullptr);
          }
        },
        5, 100);
  };
  auto baseline = [&] {
    return bench::NsPerOp(
        [&](int64_t rounds) {
          for (int64_t r = 0; r < rounds; r++) {
            size_t got = 0;
            for (std::string_view l : lines) {
              vav::Notify n;
              if (base::Error err = base::json::Unmarshal(l, n)) Die("Unmarshal", err);
              got += Weight(n);
            }
            if (got != want) Die("Unmarshal", nullptr);
          }
        },
        5, 100);
  };
  auto res = bench::AlternateRounds(5, candidate, baseline);
  // Message rate of the watcher over the plain parse's: the inverse of the time ratio.
  const bool ok = bench::Report(
      "10,000 Notify lines through the watcher's Next (messages/s vs plain JSON parse)",
      "ns/10000 lines", res.candidate, res.baseline, 1 / res.ratio, false, 0.6);
  return ok ? 0 : 1;
}
