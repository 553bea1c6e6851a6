/*
 * Puts two ChaCha20-Poly1305 implementations behind the AEAD interface and picks one for each key.
 * chacha20poly1305New supplies the detected processor features and the environment value;
 * chacha20poly1305NewFor makes the whole decision from its arguments, so any combination can be
 * tried on any machine.
 */
#include "wireguard/device/aead.h"

#include "base/crypto/aead.h"

#include <cstdlib>
#include <string_view>

namespace wireguard::device {
namespace {

class PlatformAEAD final : public AEAD {
 public:
  explicit PlatformAEAD(base::crypto::ChaCha20Poly1305 c) : c_(std::move(c)) {}
  void SealInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> buf, size_t len,
                   std::span<const uint8_t> ad) const override {
    // The cipher only reads its key, so sharing it between workers is safe.
    (void)const_cast<base::crypto::ChaCha20Poly1305&>(c_).SealInPlace(nonce, buf, len, ad);
  }
  bool OpenInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed,
                   std::span<const uint8_t> ad) const override {
    return const_cast<base::crypto::ChaCha20Poly1305&>(c_)
        .OpenInPlace(nonce, sealed, ad)
        .has_value();
  }
  bool Own() const override { return false; }

 private:
  base::crypto::ChaCha20Poly1305 c_;
};

class OwnAEAD final : public AEAD {
 public:
  explicit OwnAEAD(lkasm::AEAD a) : a_(std::move(a)) {}
  void SealInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> buf, size_t len,
                   std::span<const uint8_t> ad) const override {
    // Input and output start at the same address; the output also covers the 16 tag bytes behind
    // the text.
    a_.Seal(nonce, buf.first(len), ad, buf);
  }
  bool OpenInPlace(std::span<const uint8_t, 12> nonce, std::span<uint8_t> sealed,
                   std::span<const uint8_t> ad) const override {
    // Without this check the unsigned size() - 16 below would wrap for input shorter than a tag.
    if (sealed.size() < 16) return false;
    // Open's result is true on failure, hence the negation. A 48-byte input leaves 32 bytes of
    // plaintext at its front.
    return !a_.Open(nonce, sealed, ad, sealed.first(sealed.size() - 16));
  }
  bool Own() const override { return true; }

 private:
  lkasm::AEAD a_;
};

// Decided once at program start.
const lkasm::CPUFeatures& ProcessCPU() {
  // Detection runs on the first call; the language makes that initialisation happen once even when
  // threads race here.
  static const lkasm::CPUFeatures cpu = lkasm::DetectCPU();
  return cpu;
}

}  // namespace

base::Result<std::unique_ptr<AEAD>> chacha20poly1305NewFor(std::span<const uint8_t> key,
                                                           const lkasm::CPUFeatures& cpu,
                                                           const char* env) {
  // SSSE3 with AVX2 but no BMI2 still counts as usable; only the pair rules it out.
  bool usable = cpu.ssse3 && !(cpu.avx2 && cpu.bmi2);
  // Only the exact text "0" turns it off: an unset or empty variable, or "00", leaves it on.
  if (usable && !(env != nullptr && std::string_view(env) == "0")) {
    auto a = lkasm::AEAD::New(key, cpu);
    if (!a) return base::Unexpected(a.error());
    return std::unique_ptr<AEAD>(std::make_unique<OwnAEAD>(std::move(*a)));
  }
  auto c = base::crypto::ChaCha20Poly1305::New(key);
  if (!c) return base::Unexpected(c.error());
  return std::unique_ptr<AEAD>(std::make_unique<PlatformAEAD>(std::move(*c)));
}

std::unique_ptr<AEAD> NewPlatformAEAD(std::span<const uint8_t, 32> key) {
  // The span type fixes the key at 32 bytes, so the result is dereferenced without a check.
  return std::make_unique<PlatformAEAD>(*base::crypto::ChaCha20Poly1305::New(key));
}

base::Result<std::unique_ptr<AEAD>> chacha20poly1305New(std::span<const uint8_t> key) {
  return chacha20poly1305NewFor(key, ProcessCPU(), std::getenv("LK_WG_ASM"));
}

}  // namespace wireguard::device
