// One large value read from a stream in many small pieces, as a watcher reads a big first status
// message from its pipe, against the same value handed over in 1 MiB pieces (the decoder's
// buffer grows alike in both): the 4 KiB read at most 1.5 times the 1 MiB read's time. A decoder
// that scans a cut value from its start on every piece spends time growing with the number of
// pieces times the value's size and misses by far.
#include <cstdio>
#include <string>

#include "base/json/json.h"
#include "bench.h"

namespace {

constexpr size_t kPiece = 4 << 10;  // what one read of the pipe brings
constexpr size_t kLargePiece = 1 << 20;

// A message of about 8 MiB: many peers, each with strings holding escapes and brackets.
std::string BigMessage() {
  std::string s = R"({"Version":"v","Peers":[)";
  for (int i = 0; i < 40000; i++) {
    if (i) s += ',';
    s += R"({"ID":)" + std::to_string(i) + R"(,"Name":"peer-)" + std::to_string(i) +
         R"(.example.mesh.test.","Note":"a \"quoted\" text with } and ] and \\ inside",)"
         R"("Addrs":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"Tags":["tag:a","tag:b"],)"
         R"("Hostinfo":{"OS":"windows","Services":[{"Proto":"tcp","Port":22},{"Proto":"udp",)"
         R"("Port":41641}]}})";
  }
  s += "]}\n";
  return s;
}

void Decode(const std::string& msg, size_t piece) {
  base::json::Decoder dec;
  base::json::RawMessage v;
  for (size_t at = 0;; at += piece) {
    if (at < msg.size()) dec.Feed(std::string_view(msg).substr(at, piece));
    base::Error err = dec.Decode(v);
    if (!err) break;
    if (err != base::json::ErrNeedMore || at >= msg.size()) {
      std::fprintf(stderr, "decode: %s\n", err.String().c_str());
      std::exit(1);
    }
  }
  bench::DoNotOptimize(v.String().size());
}

}  // namespace

int main() {
  const std::string msg = BigMessage();
  auto run = [&](size_t piece) {
    return [&msg, piece] {
      return bench::NsPerOp(
          [&](int64_t n) {
            for (int64_t i = 0; i < n; i++) Decode(msg, piece);
          },
          5, 200);
    };
  };
  auto res = bench::AlternateRounds(3, run(kPiece), run(kLargePiece));
  bool ok = bench::Report("one " + std::to_string(msg.size() >> 20) +
                              " MiB value read in 4 KiB pieces (vs 1 MiB pieces)",
                          "ns/value", res.candidate, res.baseline, res.ratio, true, 1.5);
  return ok ? 0 : 1;
}
