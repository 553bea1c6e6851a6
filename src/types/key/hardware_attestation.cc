/*
 * Converts hardware attestation public keys to and from text, and connects the program to the
 * platform's private keys. Text is decoded and checked against the P-256 curve before it replaces
 * a key, while a platform key's coordinates are laid out in the same 65-byte form. The platform's
 * two constructors live in one process-wide pair of slots, which must be filled before the New
 * functions can return a handle. The JSON methods of the pointer type handle null themselves and
 * leave the rest to the handle.
 */
#include "types/key/hardware_attestation.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "types/key/keyhex.h"

namespace types::key {

namespace {

constexpr std::string_view kPrefix = "hwattestpub:";

// Reports whether b is an uncompressed point on P-256 (not the point at infinity).
bool IsP256Point(std::span<const uint8_t> b) {
  // The size test comes first so that an empty span is never indexed. The 0x04 test also turns
  // away the hybrid encodings, which have the same length and which OpenSSL would decode.
  if (b.size() != HardwareAttestationPublic::kSize || b[0] != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  if (!g) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(g.get()), EC_POINT_free);
  if (!p) return false;
  // oct2point checks that the coordinates are below the field prime and on the curve.
  return EC_POINT_oct2point(g.get(), p.get(), b.data(), b.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(g.get(), p.get(), nullptr) == 1;
}

struct Slots {
  EmptyHardwareAttestationKeyFn empty;
  CreateHardwareAttestationKeyFn create;
};

// Written once during start-up, before any task reads them.
Slots& slots() {
  // Built on the first call, so registration works even from another file's static initializer.
  static Slots s;
  return s;
}

}  // namespace

bool HardwareAttestationPublic::IsZero() const { return internal::IsAllZero(k_); }

bool HardwareAttestationPublic::Equal(const HardwareAttestationPublic& other) const {
  return internal::ConstantTimeEqual(k_, other.k_);
}

std::string HardwareAttestationPublic::String() const {
  // The zero key needs the empty text to survive a round trip: written as hex digits it would lack
  // the leading 0x04 and be refused by UnmarshalText.
  if (IsZero()) return "";
  return internal::HexText(kPrefix, k_);
}

void HardwareAttestationPublic::AppendText(std::string& dst) const {
  internal::AppendHex(dst, kPrefix, k_);
}

base::Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    k_ = {};
    return nullptr;
  }
  // Decoded into a temporary because valid hex can still fail the curve check, and k_ must then
  // keep its old value.
  std::array<uint8_t, kSize> tmp{};
  if (base::Error err = internal::ParseHex(tmp, text, kPrefix)) return err;
  if (!IsP256Point(tmp)) return ErrNotP256Point;
  k_ = tmp;
  return nullptr;
}

base::Error HardwareAttestationKeyPtr::MarshalJSON(base::json::Writer& w) const {
  if (!k_) {
    w.Null();
    return nullptr;
  }
  return k_->MarshalJSON(w);
}

base::Error HardwareAttestationKeyPtr::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") {
    k_.reset();
    return nullptr;
  }
  if (!k_) {
    return base::NewError("json: cannot unmarshal into a null HardwareAttestationKey");
  }
  return k_->UnmarshalJSON(raw);
}

void RegisterHardwareAttestationKeyFns(EmptyHardwareAttestationKeyFn empty,
                                       CreateHardwareAttestationKeyFn create) {
  Slots& s = slots();
  // After a normal registration this check stops a repeat before either slot is changed.
  if (s.empty) base::Fatal("emptyPlatformHardwareAttestationKey already registered");
  s.empty = std::move(empty);
  if (s.create) base::Fatal("createPlatformHardwareAttestationKey already registered");
  s.create = std::move(create);
}

base::Result<std::shared_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey() {
  if (!slots().empty) return base::Unexpected(ErrHardwareAttestationUnsupported);
  return slots().empty();
}

base::Result<std::shared_ptr<HardwareAttestationKey>> NewHardwareAttestationKey() {
  if (!slots().create) return base::Unexpected(ErrHardwareAttestationUnsupported);
  return slots().create();
}

HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(
    const HardwareAttestationKey* k) {
  HardwareAttestationPublic out;
  if (k == nullptr) return out;
  PlatformPublicKey pub = k->Public();
  if (pub.algorithm != PlatformPublicKey::Algorithm::kECDSA) {
    base::Fatal("hardware attestation key is not ECDSA");
  }
  // Uncompressed encoding: 0x04, then X and Y each padded to the curve's field size.
  size_t field;
  if (pub.curve == "P-256") {
    field = 32;
  } else if (pub.curve == "P-384") {
    field = 48;
  } else if (pub.curve == "P-521") {
    field = 66;
  } else {
    base::Fatal(base::Sprintf("key: unsupported ECDSA curve %q", pub.curve));
  }
  // The copies below subtract these sizes from an end position, so a longer coordinate would start
  // too early and overwrite bytes outside its own field.
  if (pub.x.size() > field || pub.y.size() > field) {
    base::Fatal("key: invalid ECDSA public key coordinates");
  }
  std::vector<uint8_t> enc(1 + 2 * field, 0);
  enc[0] = 0x04;
  // Coordinates are right-aligned and the zero fill supplies leading zeros. With a 32-byte field,
  // a 31-byte X starts at 1 + 32 - 31 = 2, leaving byte 1 zero, and a 32-byte Y starts at 33.
  std::copy(pub.x.begin(), pub.x.end(), enc.begin() + 1 + field - pub.x.size());
  std::copy(pub.y.begin(), pub.y.end(), enc.begin() + 1 + 2 * field - pub.y.size());
  // P-256 gives 1 + 2 * 32 = 65 bytes and passes; P-384 gives 97 and P-521 gives 133, so both stop
  // here, before the copy into the 65-byte array.
  if (enc.size() != HardwareAttestationPublic::kSize) {
    base::Fatal("hardware attestation key is not uncompressed ECDSA P-256");
  }
  std::memcpy(out.k_.data(), enc.data(), enc.size());
  return out;
}

namespace internal {
void ResetHardwareAttestationKeyFnsForTest() { slots() = Slots{}; }
}  // namespace internal

}  // namespace types::key
