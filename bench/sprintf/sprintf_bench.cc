// Sprintf of typical log lines against fmt::format producing the same text.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/time.h"
#include "bench.h"

namespace {

// Stand-ins for an endpoint address and a public key, with their text forms.
struct Addr {
  uint8_t ip[4];
  uint16_t port;
  std::string String() const {
    char buf[24];
    char* p = buf;
    for (int i = 0; i < 4; i++) {
      if (i) *p++ = '.';
      // to_chars writes a uint8_t as a decimal number, not as a character, and its ptr is where
      // the next character goes.
      p = std::to_chars(p, buf + sizeof buf, ip[i]).ptr;
    }
    *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, port).ptr;
    return std::string(buf, p);
  }
};

struct Key {
  uint8_t b[32];
  // The short form: "[" + first five base64-ish characters + "]".
  std::string String() const {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "[";
    // The mask keeps the low six bits, so the index stays within the 64 characters of the
    // alphabet. Bytes 7, 19, 33, 41, 58 give [HThp6].
    for (int i = 0; i < 5; i++) s += alphabet[b[i] & 63];
    s += ']';
    return s;
  }
};

}  // namespace

// The three specialisations inherit the parsing of the format spec from the string_view formatter
// and hand it the text of String(). The temporary string lives until the call has copied it to the
// output. They must stand before the first fmt::format that uses these types.
template <>
struct fmt::formatter<Addr> : fmt::formatter<std::string_view> {
  auto format(const Addr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<Key> : fmt::formatter<std::string_view> {
  auto format(const Key& k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
template <>
struct fmt::formatter<base::Duration> : fmt::formatter<std::string_view> {
  auto format(const base::Duration& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};

int main() {
  Addr src{{100, 64, 12, 7}, 41641};
  Addr dst{{192, 168, 1, 20}, 3478};
  Key key{{7, 19, 33, 41, 58}};
  base::Duration latency = 23 * base::Millisecond + 417 * base::Microsecond;
  std::string region = "fra";
  int64_t packets = 182734;

  // %q adds the quotes that the fmt version spells out in its format string. The texts agree
  // because "fra" holds nothing that needs escaping.
  auto ours = [&] {
    return base::Sprintf(
        "magicsock: endpoint %v -> %v for peer %v: latency %v via varu %q, %d packets sent", src,
        dst, key, latency, region, packets);
  };
  auto theirs = [&] {
    return fmt::format(
        "magicsock: endpoint {} -> {} for peer {}: latency {} via varu \"{}\", {} packets sent",
        src, dst, key, latency, region, packets);
  };
  // The timings are comparable only if both sides produce the same text, so a difference ends the
  // run before anything is timed.
  if (ours() != theirs()) {
    std::fprintf(stderr, "texts differ:\n  %s\n  %s\n", ours().c_str(), theirs().c_str());
    return 1;
  }
  std::printf("line: %s\n", ours().c_str());

  double cand = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(ours());
  });
  // This variable hides the namespace of the same name only for plain uses: lookup of a name
  // before :: ignores variables, so base::Sprintf still works below.
  double base = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(theirs());
  });
  bool ok = bench::Report("sprintf log line", "ns/op", cand, base, cand / base, true, 2.0);

  // A line of integers and plain strings only: the formatting machinery itself.
  auto ours2 = [&] {
    // Both sides give "peer fra rx=182734 tx=548202 drops=7".
    return base::Sprintf("peer %s rx=%d tx=%d drops=%d", region, packets, packets * 3, 7);
  };
  auto theirs2 = [&] {
    return fmt::format("peer {} rx={} tx={} drops={}", region, packets, packets * 3, 7);
  };
  if (ours2() != theirs2()) return 1;
  cand = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(ours2());
  });
  base = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) bench::DoNotOptimize(theirs2());
  });
  // &= keeps a miss of the first comparison while this one is still measured and printed.
  ok &= bench::Report("sprintf ints and strings", "ns/op", cand, base, cand / base, true, 2.0);
  return ok ? 0 : 1;
}
