// Differential fuzzer: ChaCha20-Poly1305 sealing through every code path this CPU has must give
// OpenSSL's bytes, opening must give the plaintext back, and opening with one bit flipped must
// fail and leave the buffer alone. Poly1305 under the input's key as it stands (any r and s) must
// give OpenSSL's tag.
// Input: key (32) || nonce (12) || ad length (1) || ad || plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/chacha20.h"
#include "base/crypto/openssl_oracle.h"
#include "base/crypto/poly1305.h"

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
    Bytes forged = buf;
    forged[ad_len % forged.size()] ^= uint8_t(1 << (size % 8));
    Bytes before = forged;
    if (c->OpenInPlace({nonce, 12}, forged, ad) || forged != before) std::abort();
    auto n = c->OpenInPlace({nonce, 12}, buf, ad);
    buf.resize(pt.size());
    if (!n || *n != pt.size() || buf != pt) std::abort();
    uint8_t tag[16];
    internal::Poly1305Mac(key, pt.data(), pt.size(), tag);
    if (Bytes(tag, tag + 16) != base::crypto::testing::OpensslPoly1305(key, pt)) std::abort();
  }
  internal::SetSimdForTesting(internal::BestSimd());
  return 0;
}
