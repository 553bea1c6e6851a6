// Test and fuzz helpers: ChaCha20-Poly1305 sealing and the Poly1305 MAC through OpenSSL, the
// oracle our own implementation is checked against.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace base::crypto::testing {

// ciphertext || tag for a 32-byte key and a 12-byte nonce.
inline std::vector<uint8_t> OpensslSeal(const uint8_t* key, const uint8_t* nonce,
                                        const std::vector<uint8_t>& pt,
                                        const std::vector<uint8_t>& ad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(pt.size() + 16);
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

// The Poly1305 tag of m under a 32-byte one-time key.
inline std::vector<uint8_t> OpensslPoly1305(const uint8_t* key, const std::vector<uint8_t>& m) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  std::vector<uint8_t> tag(16);
  size_t n = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key, 32, nullptr) != 1 ||
      EVP_MAC_update(ctx, m.data(), m.size()) != 1 ||
      EVP_MAC_final(ctx, tag.data(), &n, tag.size()) != 1 || n != 16) {
    std::abort();
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return tag;
}

}  // namespace base::crypto::testing
