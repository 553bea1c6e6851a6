// The reply writer on records filled from arbitrary bytes: an error or a reply, and every reply
// reads back with this codec and agrees with ldns on header and question.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/dns/resolver/reply.h"

// Last: ldns defines macros that clash with libstdc++ internals.
#include "net/dns/dnsmessage/ldns_compare.h"

// ldns leaks a replaced TSIG record on messages with several; its leaks are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dm = net::dns::dnsmessage;
  using namespace net::dns::resolver;
  if (size < 4) return 0;
  static const uint16_t types[] = {dm::kTypeA,   dm::kTypeAAAA, dm::kTypeALL, dm::kTypeNS,
                                   dm::kTypeCNAME, dm::kTypePTR, dm::kTypeTXT, dm::kTypeSRV,
                                   dm::kTypeMX,  0};
  // The rest: texts separated by zero bytes.
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = 4; i < size; i++) {
    if (data[i] == 0) {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  f.push_back(cur);
  f.resize(8);
  response r;
  r.Header = dm::Header::FromBits(static_cast<uint16_t>(data[2] << 8 | data[3]),
                                  static_cast<uint16_t>(data[1] << 8 | data[1]));
  auto qname = dm::Name::FromText(f[0]);
  if (!qname) return 0;
  r.Question = {*qname, types[data[0] % std::size(types)], dm::kClassINET};
  r.Name = f[1];
  r.CNAME = f[2];
  r.NSs = {f[3], f[4]};
  r.TXT = {f[5], f[4]};
  r.SRVs = {{1, 2, 3, f[6]}};
  r.SOAZone = f[7];
  for (int i = 0; i < (data[0] >> 4) % 4; i++) {
    r.IPs.push_back(base::netip::AddrFrom4({100, 64, 0, static_cast<uint8_t>(i)}));
    r.IPs.push_back(base::netip::AddrFrom16({0xfd, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             static_cast<uint8_t>(i)}));
  }
  if (data[1] & 1) r.IP = base::netip::AddrFrom4({100, 100, 100, 100});
  std::string out;
  if (marshalResponse(r, out)) return 0;
  auto msg = std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  if (!dm::testing::ParseOurs(msg).ok) {
    std::fprintf(stderr, "reply does not parse\n");
    std::abort();
  }
  std::string diff = dm::testing::CompareWithLdns(msg);
  if (!diff.empty()) {
    std::fprintf(stderr, "reply: ours and ldns disagree: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
