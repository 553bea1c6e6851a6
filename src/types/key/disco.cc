/*
 * Implements discovery keys from generation to sealed messages. NewDisco makes a private key,
 * Public derives the half to hand out, and Shared combines a private key with a peer's public key
 * into the DiscoShared that Seal and Open use. Zero means unset throughout, and key agreement,
 * sealing and opening refuse it with an error. Secret keys are compared in constant time, public
 * ones with ordinary comparisons.
 */
#include "types/key/disco.h"

#include <cstring>

#include "types/key/keyhex.h"
#include "types/key/node.h"

namespace types::key {

namespace {
constexpr std::string_view kPubPrefix = "discokey:";
}  // namespace

bool DiscoPrivate::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool DiscoPrivate::Equal(const DiscoPrivate& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

DiscoPublic DiscoPrivate::Public() const {
  DiscoPublic pub;
  // Tested before the derivation so that an unset private key yields an unset public key, which
  // Shared on the other side then refuses.
  if (IsZero()) return pub;
  base::crypto::X25519PublicKey p = base::crypto::X25519PublicFromPrivate(k_);
  std::memcpy(pub.k_.data(), p.data(), DiscoPublic::kSize);
  return pub;
}

base::Result<DiscoShared> DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero() || peer.IsZero()) return base::Unexpected(ErrSharedZeroKeys);
  auto shared = base::crypto::BoxPrecompute(base::crypto::X25519PublicKey(peer.k_), k_);
  if (!shared) return base::Unexpected(base::Errorf("key: shared: %w", shared.error()));
  DiscoShared out;
  std::memcpy(out.k_.data(), shared->data(), out.k_.size());
  return out;
}

void DiscoPrivate::Format(base::FmtState& f, char32_t /*verb*/) const { f.Pad("[redacted]"); }

DiscoPrivate NewDisco() {
  DiscoPrivate k;
  internal::RandomBytes(k.k_.MutableBytes());
  // Must follow the random fill, which would overwrite it. Clamping sets a high bit of the scalar,
  // so a generated key is never the zero key.
  internal::ClampCurve25519(k.k_.MutableBytes());
  return k;
}

bool DiscoPublic::IsZero() const { return internal::IsAllZero(k_); }

std::string DiscoPublic::String() const { return internal::HexText(kPubPrefix, k_); }

void DiscoPublic::AppendText(std::string& dst) const { internal::AppendHex(dst, kPubPrefix, k_); }

base::Error DiscoPublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kPubPrefix);
}

void DiscoPublic::AppendTo(std::vector<uint8_t>& dst) const {
  dst.insert(dst.end(), k_.begin(), k_.end());
}

std::string DiscoPublic::ShortString() const {
  if (IsZero()) return "";
  // Eight of the 32 bytes are shown, so different keys can share this text; use it for display,
  // not as an identity.
  return internal::HexText("d:", std::span<const uint8_t>(k_).first(8));
}

int DiscoPublic::Compare(const DiscoPublic& other) const {
  int c = std::memcmp(k_.data(), other.k_.data(), kSize);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw) {
  // The length has to be settled here because the copy below reads 32 bytes whatever the span
  // holds.
  if (raw.size() != DiscoPublic::kSize) base::Fatal("input has wrong size");
  DiscoPublic k;
  std::memcpy(k.k_.data(), raw.data(), DiscoPublic::kSize);
  return k;
}

bool DiscoShared::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool DiscoShared::Equal(const DiscoShared& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

base::Result<std::vector<uint8_t>> DiscoShared::Seal(std::span<const uint8_t> cleartext) const {
  if (IsZero()) return base::Unexpected(ErrSealZeroKey);
  std::vector<uint8_t> out(base::crypto::kSecretboxNonceSize);
  internal::RandomBytes(out);
  // At this point out holds just the nonce, so it can be passed whole; the box is appended
  // afterwards. Ten bytes of cleartext give 24 + 10 + 16 = 50 bytes.
  auto boxed = base::crypto::SecretboxSeal(cleartext, out, k_);
  if (!boxed) return base::Unexpected(base::Errorf("key: seal: %w", boxed.error()));
  out.insert(out.end(), boxed->begin(), boxed->end());
  return out;
}

base::Result<std::vector<uint8_t>> DiscoShared::Open(std::span<const uint8_t> sealed) const {
  if (IsZero()) return base::Unexpected(ErrOpenZeroKey);
  // Splitting a span beyond its end is undefined, so this comes before subspan and first. Exactly
  // 24 bytes pass and leave an empty box, which has no authenticator and fails to open.
  if (sealed.size() < base::crypto::kSecretboxNonceSize) return base::Unexpected(ErrOpenFailed);
  auto opened = base::crypto::SecretboxOpen(sealed.subspan(base::crypto::kSecretboxNonceSize),
                                            sealed.first(base::crypto::kSecretboxNonceSize), k_);
  if (!opened) return base::Unexpected(ErrOpenFailed);
  return std::move(*opened);
}

void DiscoShared::Format(base::FmtState& f, char32_t /*verb*/) const { f.Pad("[redacted]"); }

std::string SortedPairOfDiscoPublic::String() const {
  return k_[0].ShortString() + " <=> " + k_[1].ShortString();
}

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys take the else branch, where the order makes no difference. Equality and hashing of
  // the pair depend on this ordering.
  if (a.Compare(b) < 0) {
    p.k_ = {a, b};
  } else {
    p.k_ = {b, a};
  }
  return p;
}

}  // namespace types::key
