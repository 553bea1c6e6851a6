// Decodes a MapResponse, a Node and the network-lock answers from the input and re-encodes what
// decodes: decoding hostile JSON must fail cleanly, and a decoded record must encode and decode
// again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/json.h"
#include "larkcfg/map.h"
#include "larkcfg/netlock.h"
#include "larkcfg/node.h"

namespace {

template <class T>
void Check(std::string_view in) {
  T v{};
  if (base::json::Unmarshal(in, v)) return;
  auto out = base::json::Marshal(v);
  if (!out) return;  // a non-finite float cannot be encoded
  T again{};
  if (base::Error err = base::json::Unmarshal(*out, again)) {
    base::Fatal("re-decoding an encoded record failed: " + err.String());
  }
  auto out2 = base::json::Marshal(again);
  if (!out2 || *out2 != *out) base::Fatal("encoding is not stable across a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<larkcfg::MapResponse>(in);
  Check<larkcfg::Node>(in);
  Check<larkcfg::LKABootstrapResponse>(in);
  Check<larkcfg::LKASyncOfferResponse>(in);
  Check<larkcfg::LKASyncSendResponse>(in);
  Check<larkcfg::LKAInitBeginResponse>(in);
  Check<larkcfg::LKASignaturesUsingKeyResponse>(in);
  return 0;
}
