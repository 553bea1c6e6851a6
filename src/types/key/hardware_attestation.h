// Hardware attestation keys: the public half as an uncompressed NIST P-256 point, and the seam
// through which the platform (a TPM) supplies the private key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"

namespace types::key {

class HardwareAttestationKey;

// The public half of a hardware attestation key: the uncompressed P-256 point (0x04, X, Y).
// Compared in constant time (== uses Equal). Text form "hwattestpub:" + 130 hex digits; the
// zero key writes the empty text.
class HardwareAttestationPublic {
 public:
  static constexpr size_t kSize = 65;

  HardwareAttestationPublic() = default;

  bool IsZero() const;
  bool Equal(const HardwareAttestationPublic& other) const;
  friend bool operator==(const HardwareAttestationPublic& a, const HardwareAttestationPublic& b) {
    return a.Equal(b);
  }

  // The text form; "" for the zero key.
  std::string String() const;
  // Appends "hwattestpub:" and the hex digits, even for the zero key.
  void AppendText(std::string& dst) const;
  // The text form; "" for the zero key.
  std::string MarshalText() const { return String(); }
  // Empty text gives the zero key. Otherwise "hwattestpub:" + 130 hex digits that must encode a
  // point on P-256 (else ErrNotP256Point). On failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // The 65 bytes.
  std::span<const uint8_t, kSize> Bytes() const { return k_; }

 private:
  friend HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(
      const HardwareAttestationKey* k);
  std::array<uint8_t, kSize> k_{};
};

// The bytes are not an uncompressed point on NIST P-256.
inline const base::Error& ErrNotP256Point = base::Sentinel("key: not an uncompressed P-256 point");

// The public key a platform key hands out.
struct PlatformPublicKey {
  enum class Algorithm { kECDSA, kRSA, kOther };
  Algorithm algorithm = Algorithm::kOther;
  // ECDSA only: the curve's name ("P-256", "P-384", ...) and the affine coordinates, big-endian.
  std::string curve;
  std::vector<uint8_t> x, y;
};

// How a digest handed to Sign was made.
struct SignerOpts {
  std::string hash = "SHA-256";
};

// A private key held by the platform. Implemented by the platform's key provider.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;

  // A second handle to the same key.
  virtual std::shared_ptr<HardwareAttestationKey> Clone() const = 0;
  // Releases the handle.
  virtual base::Error Close() = 0;
  // True when the handle holds no key.
  virtual bool IsZero() const = 0;
  // The handle's JSON form, defined by the provider.
  virtual base::Error MarshalJSON(base::json::Writer& w) const = 0;
  virtual base::Error UnmarshalJSON(std::string_view raw) = 0;
  // The public key; an ECDSA key on P-256.
  virtual PlatformPublicKey Public() const = 0;
  // Signs digest. The platform draws any randomness the signature needs itself.
  virtual base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                                  const SignerOpts& opts) = 0;
};

// A record field holding a possibly null handle. JSON: the handle's own form; null (and
// omitzero leaves it out) when there is no handle or the handle holds no key. Decoding a key
// needs a handle placed beforehand (NewEmptyHardwareAttestationKey): decoding one into no
// handle fails, and JSON null drops the handle.
class HardwareAttestationKeyPtr {
 public:
  HardwareAttestationKeyPtr() = default;
  HardwareAttestationKeyPtr(std::nullptr_t) {}  // NOLINT
  template <class K>
  requires std::is_convertible_v<K*, HardwareAttestationKey*> HardwareAttestationKeyPtr(
      std::shared_ptr<K> k)  // NOLINT
      : k_(std::move(k)) {}

  explicit operator bool() const { return k_ != nullptr; }
  HardwareAttestationKey* operator->() const { return k_.get(); }
  HardwareAttestationKey& operator*() const { return *k_; }
  HardwareAttestationKey* get() const { return k_.get(); }
  const std::shared_ptr<HardwareAttestationKey>& shared() const { return k_; }

  // No handle, or a handle without a key.
  bool IsZero() const { return !k_ || k_->IsZero(); }
  // A new handle to the same key (Clone of the handle); null stays null.
  HardwareAttestationKeyPtr Clone() const { return k_ ? k_->Clone() : nullptr; }

  base::Error MarshalJSON(base::json::Writer& w) const;
  base::Error UnmarshalJSON(std::string_view raw);

 private:
  std::shared_ptr<HardwareAttestationKey> k_;
};

// Returned when no platform constructor is registered; compare with base::Is.
inline const base::Error& ErrHardwareAttestationUnsupported =
    base::Sentinel("key type not supported on this platform");

using EmptyHardwareAttestationKeyFn = std::function<std::shared_ptr<HardwareAttestationKey>()>;
using CreateHardwareAttestationKeyFn =
    std::function<base::Result<std::shared_ptr<HardwareAttestationKey>>()>;

// Registers the platform's constructors, once, at start-up: empty makes a handle without a key
// (for decoding into), create makes a new key. A second registration stops the process.
void RegisterHardwareAttestationKeyFns(EmptyHardwareAttestationKeyFn empty,
                                       CreateHardwareAttestationKeyFn create);
// A handle without a key, from the registered constructor; ErrHardwareAttestationUnsupported
// when none is registered.
base::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey();
// A new platform key; ErrHardwareAttestationUnsupported when no constructor is registered.
base::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey();

// The public half of k as 65 bytes; the zero key for null. A public key that is not ECDSA, or
// not an uncompressed P-256 point, stops the process: the platform broke its contract.
HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);

namespace internal {
// Clears the registered constructors (tests only).
void ResetHardwareAttestationKeyFnsForTest();
}  // namespace internal

}  // namespace types::key
