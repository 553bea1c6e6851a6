#include "base/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <utility>

#include "base/crypto/sodium_init.h"

namespace base::crypto {
namespace {

// Output may start exactly at the input (in place) or lie wholly apart from it.
bool BadOverlap(const uint8_t* in, size_t in_len, const uint8_t* out, size_t out_len) {
  if (in_len == 0 || out_len == 0 || in == out) return false;
  auto a = reinterpret_cast<uintptr_t>(in);
  auto b = reinterpret_cast<uintptr_t>(out);
  return a < b + out_len && b < a + in_len;
}

// Checks the arguments shared by both ciphers' Seal.
Error CheckSeal(size_t nonce_size, size_t want_nonce, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (nonce_size != want_nonce) return ErrNonceSize;
  if (plaintext.size() > INT_MAX - 16 || ad.size() > INT_MAX) return ErrSize;
  if (dst.size() < plaintext.size() + 16) return ErrBufferSize;
  if (BadOverlap(plaintext.data(), plaintext.size(), dst.data(), dst.size())) return ErrOverlap;
  return nullptr;
}

// Checks the arguments shared by both ciphers' Open.
Error CheckOpen(size_t nonce_size, size_t want_nonce, std::span<const uint8_t> sealed,
                std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (nonce_size != want_nonce) return ErrNonceSize;
  if (sealed.size() < 16) return ErrOpen;
  if (sealed.size() > INT_MAX || ad.size() > INT_MAX) return ErrSize;
  size_t n = sealed.size() - 16;
  if (dst.size() < n) return ErrBufferSize;
  if (BadOverlap(sealed.data(), sealed.size(), dst.data(), n)) return ErrOverlap;
  return nullptr;
}

const EVP_CIPHER* ChaChaCipher() {
  // Fetched once: an implicit fetch on every init would take the provider store's lock.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) Fatal("crypto: OpenSSL has no ChaCha20-Poly1305");
  return c;
}

}  // namespace

// ---- ChaCha20-Poly1305 (OpenSSL) -------------------------------------------------------------

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return Unexpected(Errorf("chacha20poly1305: %w", ErrKeySize));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) Fatal("chacha20poly1305: out of memory");
  // The key is set once here; Seal and Open pass only a nonce, which keeps the key schedule.
  if (EVP_CipherInit_ex2(ctx, ChaChaCipher(), key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Unexpected(NewError("chacha20poly1305: cipher init failed"));
  }
  return ChaCha20Poly1305(ctx);
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

Result<size_t> ChaCha20Poly1305::Seal(std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t> ad, std::span<uint8_t> dst) {
  if (Error err = CheckSeal(nonce.size(), kNonceSize, plaintext, ad, dst)) return Unexpected(err);
  const int n = static_cast<int>(plaintext.size());
  int outl = 0;
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx_, dst.data(), &outl, plaintext.data(), n) == 1;
  int fin = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx_, dst.data() + n, &fin) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst.data() + n) == 1;
  if (!ok) {
    Wipe(dst.data(), plaintext.size() + kTagSize);
    return Unexpected(NewError("chacha20poly1305: seal failed"));
  }
  return plaintext.size() + kTagSize;
}

Result<size_t> ChaCha20Poly1305::SealInPlace(std::span<const uint8_t> nonce, std::span<uint8_t> buf,
                                             size_t len, std::span<const uint8_t> ad) {
  if (len > buf.size()) return Unexpected(ErrBufferSize);
  return Seal(nonce, buf.first(len), ad, buf);
}

Result<size_t> ChaCha20Poly1305::Open(std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                      std::span<uint8_t> dst) {
  if (Error err = CheckOpen(nonce.size(), kNonceSize, sealed, ad, dst)) return Unexpected(err);
  const size_t len = sealed.size() - kTagSize;
  const int n = static_cast<int>(len);
  // Copy the tag first: decrypting in place must not be able to disturb it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  int outl = 0;
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx_, dst.data(), &outl, sealed.data(), n) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
  int fin = 0;
  // Final compares the tags in constant time.
  if (ok) ok = EVP_CipherFinal_ex(ctx_, dst.data() + n, &fin) == 1;
  if (!ok) {
    // OpenSSL decrypts before it checks the tag: leave no unauthenticated plaintext behind.
    Wipe(dst.data(), len);
    return Unexpected(ErrOpen);
  }
  return len;
}

Result<size_t> ChaCha20Poly1305::OpenInPlace(std::span<const uint8_t> nonce,
                                             std::span<uint8_t> sealed,
                                             std::span<const uint8_t> ad) {
  return Open(nonce, sealed, ad, sealed);
}

// ---- XChaCha20-Poly1305 (libsodium) ----------------------------------------------------------

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32 &&
              crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24 &&
              crypto_aead_xchacha20poly1305_ietf_ABYTES == 16);

Result<XChaCha20Poly1305> XChaCha20Poly1305::New(std::span<const uint8_t> key) {
  auto k = SymmetricKey::FromBytes(key);
  if (!k) return Unexpected(Errorf("xchacha20poly1305: %w", k.error()));
  internal::EnsureSodium();
  return XChaCha20Poly1305(*k);
}

Result<size_t> XChaCha20Poly1305::Seal(std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> ad, std::span<uint8_t> dst) const {
  if (Error err = CheckSeal(nonce.size(), kNonceSize, plaintext, ad, dst)) return Unexpected(err);
  // libsodium encrypts in place when dst == plaintext.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      dst.data(), dst.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
      ad.data(), ad.size(), nullptr, nonce.data(), key_.data());
  return plaintext.size() + kTagSize;
}

Result<size_t> XChaCha20Poly1305::SealInPlace(std::span<const uint8_t> nonce,
                                              std::span<uint8_t> buf, size_t len,
                                              std::span<const uint8_t> ad) const {
  if (len > buf.size()) return Unexpected(ErrBufferSize);
  return Seal(nonce, buf.first(len), ad, buf);
}

Result<size_t> XChaCha20Poly1305::Open(std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                                       std::span<uint8_t> dst) const {
  if (Error err = CheckOpen(nonce.size(), kNonceSize, sealed, ad, dst)) return Unexpected(err);
  const size_t len = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  // The detached form verifies the tag before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst.data(), nullptr, sealed.data(), len,
                                                          tag, ad.data(), ad.size(), nonce.data(),
                                                          key_.data()) != 0) {
    return Unexpected(ErrOpen);
  }
  return len;
}

Result<size_t> XChaCha20Poly1305::OpenInPlace(std::span<const uint8_t> nonce,
                                              std::span<uint8_t> sealed,
                                              std::span<const uint8_t> ad) const {
  return Open(nonce, sealed, ad, sealed);
}

}  // namespace base::crypto
