// A cached DNS reply (an A query with three answers) from the message cache, against ldns
// parsing the same query and packing the same reply.
#include <cstdio>
#include <string>

#include "bench.h"
#include "net/dnscache/dnsmsg.h"
#include "net/dnscache/msgcache.h"

#include "ldnsbaseline.h"

namespace {

namespace dnsmsg = net::dnscache::dnsmsg;

class Sink : public base::io::Writer {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    n += p.size();
    return {p.size(), nullptr};
  }
  size_t n = 0;
};

std::string Query() {
  std::string q;
  dnsmsg::Builder b(q);
  b.StartHeader({.ID = 0x1234, .Flags = 0x0100, .QDCount = 1});
  (void)b.AddQuestion("www.example.com.", dnsmsg::kTypeA, dnsmsg::kClassIN);
  return q;
}

std::string Response() {
  std::string r;
  dnsmsg::Builder b(r);
  b.StartHeader({.ID = 0x1234, .Flags = 0x8180, .QDCount = 1, .ANCount = 3});
  (void)b.AddQuestion("www.example.com.", dnsmsg::kTypeA, dnsmsg::kClassIN);
  for (int i = 1; i <= 3; i++) {
    (void)b.AddResource("www.example.com.", dnsmsg::kTypeA, dnsmsg::kClassIN, 300,
                        std::string("\xC0\x00\x02", 3) + static_cast<char>(i));
  }
  return r;
}

}  // namespace

int main() {
  const std::string query = Query();
  net::dnscache::MessageCache cache;
  if (base::Error e = cache.AddCacheEntry(query, Response())) {
    std::fprintf(stderr, "add: %s\n", e.String().c_str());
    return 1;
  }
  Sink sink;
  if (base::Error e = cache.ReplyFromCache(sink, query)) {
    std::fprintf(stderr, "reply: %s\n", e.String().c_str());
    return 1;
  }
  double ours = bench::NsPerOp([&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      base::Error e = cache.ReplyFromCache(sink, query);
      bench::DoNotOptimize(e);
    }
  });
  // The same reply as an ldns packet, packed after parsing each query.
  double theirs = bench::LdnsParsePackNsPerOp(query, Response());
  if (theirs < 0) {
    std::fprintf(stderr, "ldns: cannot parse the reply\n");
    return 1;
  }
  bool ok = bench::Report("dnscache ReplyFromCache hit vs ldns parse+pack", "ns/op", ours, theirs,
                          ours / theirs, true, 0.5);
  return ok ? 0 : 1;
}
