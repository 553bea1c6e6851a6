/*
 * Holds a 32-byte X25519 key pair and moves it between raw bytes and prefixed hex. A private key
 * comes from NewMachine or UnmarshalText, and Public derives the other half on each call without
 * storing it. Text goes through the shared hex helpers, which check the whole input before
 * writing, so parsing straight into the key is fine.
 */
#include "types/key/machine.h"

#include <cstring>

#include "base/encoding.h"
#include "types/key/keyhex.h"

namespace types::key {

namespace {
constexpr std::string_view kPrivPrefix = "privkey:";
constexpr std::string_view kPubPrefix = "mkey:";
}  // namespace

bool MachinePrivate::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool MachinePrivate::Equal(const MachinePrivate& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

MachinePublic MachinePrivate::Public() const {
  MachinePublic pub;
  // X25519 would clamp an all-zero scalar into a usable one and return a real-looking public key.
  // Returning early keeps an unset private key paired with an unset public key.
  if (IsZero()) return pub;
  base::crypto::X25519PublicKey p = base::crypto::X25519PublicFromPrivate(k_);
  std::memcpy(pub.k_.data(), p.data(), MachinePublic::kSize);
  return pub;
}

void MachinePrivate::AppendText(std::string& dst) const {
  internal::AppendHex(dst, kPrivPrefix, k_.Bytes());
}

std::string MachinePrivate::MarshalText() const {
  return internal::HexText(kPrivPrefix, k_.Bytes());
}

base::Error MachinePrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_.MutableBytes(), text, kPrivPrefix);
}

void MachinePrivate::Format(base::FmtState& f, char32_t /*verb*/) const {
  f.Pad("privkey:[redacted]");
}

MachinePrivate NewMachine() {
  MachinePrivate k;
  internal::RandomBytes(k.k_.MutableBytes());
  // Clamping must come after the random fill, which overwrites all 32 bytes.
  internal::ClampCurve25519(k.k_.MutableBytes());
  return k;
}

bool MachinePublic::IsZero() const { return internal::IsAllZero(k_); }

std::string MachinePublic::String() const { return internal::HexText(kPubPrefix, k_); }

void MachinePublic::AppendText(std::string& dst) const { internal::AppendHex(dst, kPubPrefix, k_); }

base::Error MachinePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kPubPrefix);
}

std::string MachinePublic::ShortString() const {
  if (IsZero()) return "";
  std::string b64 = base::Base64::Std.Encode(std::span<const uint8_t>(k_));
  return "[" + b64.substr(0, 5) + "]";
}

base::Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text) {
  std::array<uint8_t, MachinePublic::kSize> raw{};
  // Parses into a scratch array, so the caller gets either a whole key or the error, and the size
  // passed on is always 32.
  if (base::Error err = internal::ParseHex(raw, text, "")) return base::Unexpected(err);
  return MachinePublicFromRaw32(raw);
}

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != MachinePublic::kSize) base::Fatal("input has wrong size");
  MachinePublic k;
  std::memcpy(k.k_.data(), raw.data(), MachinePublic::kSize);
  return k;
}

}  // namespace types::key
