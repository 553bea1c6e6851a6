/*
 * Derives keys in two steps: one HMAC pass condenses salt and input into a 32-byte key, then a
 * chain of HMAC blocks stretches that key to the requested length. Both steps are templates over
 * the hash, which the public functions fix to SHA-256 or BLAKE2s. Sizes are checked in the SHA-256
 * expand alone, before any output is written.
 */
#include "base/crypto/hkdf.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/crypto/hmac_internal.h"
#include "base/crypto/sha.h"

namespace base::crypto {
namespace {

// HKDF-Expand (RFC 5869 §2.3): T(i) = HMAC(prk, T(i-1) || info || i), out = T(1) || T(2) || ...
template <class H>
void Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  internal::Hmac<H> mac(prk);
  typename internal::Hmac<H>::Digest t{};
  size_t done = 0;
  // The one-byte counter allows 255 blocks, so callers must bound out. At exactly 255 blocks i
  // wraps to 0 only after the last one, when the loop ends anyway.
  for (uint8_t i = 1; done < out.size(); i++) {
    if (i > 1) mac.Write(t);
    mac.Write(info);
    mac.Write(std::span<const uint8_t>(&i, 1));
    // Sum restarts the MAC under prk, so one object serves every block.
    t = mac.Sum();
    // Cuts the last block to fit: with 32-byte digests, 42 bytes take 32 from T(1) and 10 from
    // T(2).
    size_t n = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + done);
    done += n;
  }
  Wipe(t.data(), t.size());
}

template <class H>
SymmetricKey Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  internal::Hmac<H> mac(salt);
  mac.Write(ikm);
  auto d = mac.Sum();
  SymmetricKey k{std::span<const uint8_t, 32>(d)};
  Wipe(d.data(), d.size());
  return k;
}

template <size_t N>
std::array<SymmetricKey, N> Blake2sKdf(std::span<const uint8_t> key,
                                       std::span<const uint8_t> input) {
  SymmetricKey prk = Extract<Blake2s>(key, input);
  std::array<uint8_t, 32 * N> okm;
  Expand<Blake2s>(prk.Bytes(), {}, okm);
  std::array<SymmetricKey, N> out;
  for (size_t i = 0; i < N; i++) {
    out[i] = SymmetricKey(std::span<const uint8_t, 32>(okm.data() + 32 * i, 32));
  }
  Wipe(okm.data(), okm.size());
  return out;
}

}  // namespace

SymmetricKey HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return Extract<Sha256>(salt, ikm);
}

Error HkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::span<uint8_t> out) {
  if (prk.size() < Sha256::kSize) return Errorf("hkdf-sha256 expand: %w", ErrKeySize);
  if (out.size() > 255 * Sha256::kSize) return Errorf("hkdf-sha256 expand: %w", ErrSize);
  Expand<Sha256>(prk, info, out);
  return nullptr;
}

Error HkdfSha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  // The temporary key lives until the full expression ends, so its span stays valid during the
  // call.
  return HkdfSha256Expand(HkdfSha256Extract(salt, ikm).Bytes(), info, out);
}

SymmetricKey Kdf1(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return Blake2sKdf<1>(key, input)[0];
}

std::array<SymmetricKey, 2> Kdf2(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return Blake2sKdf<2>(key, input);
}

std::array<SymmetricKey, 3> Kdf3(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return Blake2sKdf<3>(key, input);
}

}  // namespace base::crypto
