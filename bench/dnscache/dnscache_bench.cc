// A cached DNS reply (an A query with three answers) from the message cache, against ldns
// parsing the same query and packing the same reply.
#include <cstdio>
#include <string>

#include "bench.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dnscache/msgcache.h"

#include "ldnsbaseline.h"

namespace {

namespace dm = net::dns::dnsmessage;

class Sink : public base::io::Writer {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    n += p.size();
    return {p.size(), nullptr};
  }
  size_t n = 0;
};

// The A query for www.example.com, or its answer with three addresses.
std::string Message(bool answer) {
  const dm::Name name = dm::Name::FromText("www.example.com.").value();
  std::string m;
  dm::Builder b(
      m,
      dm::Header{
          .ID = 0x1234, .Response = answer, .RecursionDesired = true, .RecursionAvailable = answer},
      false);
  (void)b.StartQuestions();
  (void)b.AddQuestion({name, dm::kTypeA, dm::kClassINET});
  (void)b.StartAnswers();
  for (uint8_t i = 1; answer && i <= 3; i++) {
    (void)b.AResource({name, dm::kTypeA, dm::kClassINET, 300}, {192, 0, 2, i});
  }
  (void)b.Finish();
  return m;
}

std::string Query() { return Message(false); }
std::string Response() { return Message(true); }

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
