// Differential fuzzer: ChaCha20-Poly1305 sealing through every code path this CPU has must give
// OpenSSL's bytes, and opening must give the plaintext back.
// Input: key (32) || nonce (12) || ad length (1) || ad || plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/chacha20.h"
#include "base/crypto/openssl_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using base::crypto::ChaCha20Poly1305;
  namespace internal = base::crypto::internal;
  if (size < 45) return 0;
  const uint8_t* key = data;
  const uint8_t* nonce = data + 32;
  size_t ad_len = data[44];
  data += 45;
  size -= 45;
  if (ad_len > size) ad_len = size;
  using Bytes = std::vector<uint8_t>;
  Bytes ad(data, data + ad_len);
  Bytes pt(data + ad_len, data + size);
  Bytes want = base::crypto::testing::OpensslSeal(key, nonce, pt, ad);

  auto c = ChaCha20Poly1305::New({key, 32});
  if (!c) std::abort();
  for (int l = 0; l <= int(internal::BestSimd()); l++) {
    internal::SetSimdForTesting(internal::Simd(l));
    Bytes buf = pt;
    buf.resize(pt.size() + 16);
    if (!c->SealInPlace({nonce, 12}, buf, pt.size(), ad) || buf != want) std::abort();
    auto n = c->OpenInPlace({nonce, 12}, buf, ad);
    buf.resize(pt.size());
    if (!n || *n != pt.size() || buf != pt) std::abort();
  }
  internal::SetSimdForTesting(internal::BestSimd());
  return 0;
}
