// Differential fuzzer: ChaCha20-Poly1305 sealing through every code path this CPU has must give
// OpenSSL's bytes, and opening must give the plaintext back.
// Input: key (32) || nonce (12) || ad length (1) || ad || plaintext.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/chacha20.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes OpensslSeal(const uint8_t* key, const uint8_t* nonce, const Bytes& pt, const Bytes& ad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0;
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1) {
    std::abort();
  }
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size()));
  if (!pt.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), int(pt.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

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
  Bytes ad(data, data + ad_len);
  Bytes pt(data + ad_len, data + size);
  Bytes want = OpensslSeal(key, nonce, pt, ad);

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
