// Parses arbitrary bytes with this codec and with ldns: no crash or over-read, and where both
// accept the message they agree on the header, the questions and the section counts.
#include <cstdio>
#include <cstdlib>

#include "net/dns/dnsmessage/ldns_compare.h"

// ldns leaks a replaced TSIG record on messages with several; its leaks are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string diff = net::dns::dnsmessage::testing::CompareWithLdns({data, size});
  if (!diff.empty()) {
    std::fprintf(stderr, "ours and ldns disagree: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
