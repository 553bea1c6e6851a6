/*
 * Keeps an Ed25519 key as 64 bytes, seed first and public key second, and signs with it. Public
 * and KeyID read the second half; Sign uses only the first. Both signing entry points share Sign
 * and differ in how they wrap the result.
 */
#include "types/key/nl.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/ed25519.h"
#include "types/key/keyhex.h"

namespace types::key {

namespace {
constexpr std::string_view kPrivPrefix = "nlpriv:";
constexpr std::string_view kPubPrefix = "nlpub:";
constexpr std::string_view kOldPubPrefix = "llpub:";
}  // namespace

bool NLPrivate::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool NLPrivate::Equal(const NLPrivate& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

NLPublic NLPrivate::Public() const {
  NLPublic pub;
  // Offset 32 skips the seed. A wrong offset here would hand out secret bytes as a public key.
  std::memcpy(pub.k_.data(), k_.data() + 32, NLPublic::kSize);
  return pub;
}

lkatype::KeyID NLPrivate::KeyID() const { return lkatype::KeyID(k_.data() + 32, k_.data() + 64); }

void NLPrivate::AppendText(std::string& dst) const {
  internal::AppendHex(dst, kPrivPrefix, k_.Bytes());
}

std::string NLPrivate::MarshalText() const { return internal::HexText(kPrivPrefix, k_.Bytes()); }

base::Error NLPrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_.MutableBytes(), text, kPrivPrefix);
}

std::vector<uint8_t> NLPrivate::Sign(std::span<const uint8_t> msg) const {
  // The key pair is rebuilt from the seed for each signature; the stored public half plays no
  // part.
  base::crypto::Ed25519Seed seed(k_.Bytes().first<32>());
  auto priv = base::crypto::Ed25519PrivateKey::FromSeed(seed);
  base::crypto::Ed25519Signature sig = base::crypto::Sign(priv, msg);
  return std::vector<uint8_t>(sig.data(), sig.data() + sig.size());
}

base::Result<std::vector<lkatype::Signature>> NLPrivate::SignAUM(
    std::span<const uint8_t> sigHash) const {
  std::vector<lkatype::Signature> out(1);
  // The identifier lets a verifier find the public key that belongs to this signature.
  out[0].KeyID = KeyID();
  out[0].Sig = Sign(sigHash);
  return out;
}

base::Result<std::vector<uint8_t>> NLPrivate::SignNKS(std::span<const uint8_t> sigHash) const {
  return Sign(sigHash);
}

void NLPrivate::Format(base::FmtState& f, char32_t /*verb*/) const { f.Pad("nlpriv:[redacted]"); }

NLPrivate NewNLPrivate() {
  auto priv = base::crypto::Ed25519PrivateKey::Generate();
  NLPrivate k;
  base::crypto::Ed25519Seed seed = priv.Seed();
  base::crypto::Ed25519PublicKey pub = priv.Public();
  // This order, seed then public key, is what Public, KeyID, Sign and the text form rely on.
  std::memcpy(k.k_.data(), seed.data(), 32);
  std::memcpy(k.k_.data() + 32, pub.data(), 32);
  return k;
}

bool NLPublic::IsZero() const { return internal::ConstantTimeIsZero(k_); }

bool NLPublic::Equal(const NLPublic& other) const {
  return internal::ConstantTimeEqual(k_, other.k_);
}

std::string NLPublic::String() const { return internal::HexText(kPubPrefix, k_); }

void NLPublic::AppendText(std::string& dst) const { internal::AppendHex(dst, kPubPrefix, k_); }

base::Error NLPublic::UnmarshalText(std::string_view text) {
  // Anything without the newer prefix is tried as the older one, so ParseHex produces the error
  // for unknown prefixes.
  std::string_view prefix = text.starts_with(kPubPrefix) ? kPubPrefix : kOldPubPrefix;
  return internal::ParseHex(k_, text, prefix);
}

std::string NLPublic::CLIString() const { return internal::HexText(kOldPubPrefix, k_); }

NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub) {
  NLPublic k;
  // The smaller size wins: 16 bytes leave the last 16 zero, and 40 bytes are cut to 32.
  std::memcpy(k.k_.data(), pub.data(), std::min(pub.size(), NLPublic::kSize));
  return k;
}

}  // namespace types::key
