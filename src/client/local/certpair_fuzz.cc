// The certificate answer's split and parse: any bytes give a (certificate, key) pair that makes
// up the whole answer, or the split's error; the TLS parse of the pair returns, never aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/tls/tls.h"
#include "client/local/local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto r = client::local::SplitCertPair(in);
  if (!r) {
    const std::string e = r.error().String();
    if (e != "unexpected output: no delimiter" && e != "unexpected output: key in cert") {
      std::abort();
    }
    return 0;
  }
  if (r->second + r->first != in || !r->second.ends_with("--\n") || !r->first.starts_with("--") ||
      r->first.find(" PRIVATE KEY-----") != std::string::npos) {
    std::abort();
  }
  auto cert = base::tls::X509KeyPair(r->first, r->second);
  if (!cert && cert.error().String().empty()) std::abort();
  return 0;
}
