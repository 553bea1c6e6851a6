#include "wireguard/device/aead.h"

#include "base/crypto/aead.h"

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
    return const_cast<base::crypto::ChaCha20Poly1305&>(c_).OpenInPlace(nonce, sealed, ad)
        .has_value();
  }

 private:
  base::crypto::ChaCha20Poly1305 c_;
};

}  // namespace

std::unique_ptr<AEAD> NewPlatformAEAD(std::span<const uint8_t, 32> key) {
  return std::make_unique<PlatformAEAD>(*base::crypto::ChaCha20Poly1305::New(key));
}

base::Result<std::unique_ptr<AEAD>> chacha20poly1305New(std::span<const uint8_t> key) {
  auto c = base::crypto::ChaCha20Poly1305::New(key);
  if (!c) return base::Unexpected(c.error());
  return std::unique_ptr<AEAD>(std::make_unique<PlatformAEAD>(std::move(*c)));
}

}  // namespace wireguard::device
