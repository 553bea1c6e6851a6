#include "base/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "base/crypto/hmac_internal.h"

namespace base::crypto {
namespace {

EVP_MAC* Blake2sMac() {
  // Fetched once: an implicit fetch on every call would take the provider store's lock.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) Fatal("crypto: OpenSSL has no BLAKE2SMAC");
  return mac;
}

// Keyed BLAKE2s: the key goes into the parameter block and the first block, and the output size
// is part of the parameter block, so a 16-byte MAC is not a truncated 32-byte one.
Error KeyedBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data,
                   std::span<uint8_t> out) {
  if (key.empty() || key.size() > 32) return Errorf("blake2s mac: %w", ErrKeySize);
  // One context per thread, initialised afresh with each key: making a context costs more
  // than the MAC of a short message.
  thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      EVP_MAC_CTX_new(Blake2sMac()), &EVP_MAC_CTX_free);
  if (ctx == nullptr) Fatal("crypto: out of memory");
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t written = 0;
  bool ok = EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 &&
            written == out.size();
  // The context outlives the call: rekey it so the key does not stay behind in it.
  static constexpr uint8_t kZeroKey[32] = {};
  (void)EVP_MAC_init(ctx.get(), kZeroKey, sizeof kZeroKey, nullptr);
  if (!ok) return NewError("blake2s mac: OpenSSL failed");
  return nullptr;
}

}  // namespace

Blake2sDigest Blake2s::Sum() {
  Blake2sDigest d;
  ctx_.Finish(d.data());
  return d;
}

Blake2sDigest Blake2s256(std::span<const uint8_t> data) {
  Blake2s h;
  h.Write(data);
  return h.Sum();
}

Result<Blake2sMac128Digest> Blake2sMac128(std::span<const uint8_t> key,
                                          std::span<const uint8_t> data) {
  Blake2sMac128Digest out;
  if (Error err = KeyedBlake2s(key, data, out)) return Unexpected(err);
  return out;
}

Result<Blake2sDigest> Blake2sMac256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2sDigest out;
  if (Error err = KeyedBlake2s(key, data, out)) return Unexpected(err);
  return out;
}

Blake2sDigest HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  internal::Hmac<Blake2s> mac(key);
  mac.Write(data);
  return mac.Sum();
}

}  // namespace base::crypto
