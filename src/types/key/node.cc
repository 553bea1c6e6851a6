/*
 * Implements an X25519 key pair that can seal and open messages, and the several written forms of
 * its public half. SealTo and OpenFrom are mirror images: each combines its own private key with
 * the peer's public key into the same shared key, and the nonce travels in front of the
 * ciphertext. The public key is a plain value with prefixed hex, untyped hex, binary and short
 * forms. The hash helper here also serves the machine key's std::hash.
 */
#include "types/key/node.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/crypto/box.h"
#include "base/encoding.h"
#include "base/wgstring.h"
#include "types/key/keyhex.h"

namespace types::key {

namespace {
constexpr std::string_view kPrivPrefix = "privkey:";
constexpr std::string_view kNodePubPrefix = "nodekey:";
constexpr std::string_view kBinaryPrefix = "np";
}  // namespace

namespace internal {
size_t HashKeyBytes(std::span<const uint8_t> b) {
  // Key bytes are uniformly distributed: their leading word is a good hash.
  size_t h = 0;
  // Copies at most one size_t, and fewer bytes if the key is shorter, leaving the rest of h zero.
  // The result depends on the machine's byte order and word size, so it suits in-memory tables but
  // not stored data.
  std::memcpy(&h, b.data(), std::min(sizeof h, b.size()));
  return h;
}
}  // namespace internal

// --- NodePrivate -----------------------------------------------------------------------------

bool NodePrivate::IsZero() const { return internal::ConstantTimeIsZero(k_.Bytes()); }

bool NodePrivate::Equal(const NodePrivate& other) const {
  return internal::ConstantTimeEqual(k_.Bytes(), other.k_.Bytes());
}

NodePublic NodePrivate::Public() const {
  NodePublic pub;
  // Without this check the zero scalar would be clamped and give a non-zero public key.
  if (IsZero()) return pub;
  base::crypto::X25519PublicKey p = base::crypto::X25519PublicFromPrivate(k_);
  std::memcpy(pub.k_.data(), p.data(), NodePublic::kSize);
  return pub;
}

void NodePrivate::AppendText(std::string& dst) const {
  internal::AppendHex(dst, kPrivPrefix, k_.Bytes());
}

std::string NodePrivate::MarshalText() const { return internal::HexText(kPrivPrefix, k_.Bytes()); }

base::Error NodePrivate::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_.MutableBytes(), text, kPrivPrefix);
}

base::Result<std::vector<uint8_t>> NodePrivate::SealTo(const NodePublic& peer,
                                                       std::span<const uint8_t> cleartext) const {
  // A zero key means "not set". It is refused before any key agreement, with an error of its own.
  if (IsZero() || peer.IsZero()) return base::Unexpected(ErrSealZeroKeys);
  auto shared = base::crypto::BoxPrecompute(base::crypto::X25519PublicKey(peer.k_), k_);
  if (!shared) return base::Unexpected(base::Errorf("key: seal: %w", shared.error()));
  // The output starts as the nonce alone. It is filled with fresh random bytes for each message,
  // because reusing a nonce under the same shared key breaks the encryption.
  std::vector<uint8_t> out(base::crypto::kBoxNonceSize);
  internal::RandomBytes(out);
  auto boxed = base::crypto::BoxSealAfterPrecomputation(cleartext, out, *shared);
  if (!boxed) return base::Unexpected(base::Errorf("key: seal: %w", boxed.error()));
  // The ciphertext follows the nonce, which is the layout OpenFrom splits again.
  out.insert(out.end(), boxed->begin(), boxed->end());
  return out;
}

base::Result<std::vector<uint8_t>> NodePrivate::OpenFrom(const NodePublic& peer,
                                                         std::span<const uint8_t> sealed) const {
  if (IsZero() || peer.IsZero()) return base::Unexpected(ErrOpenZeroKeys);
  // first and subspan below need at least a full nonce; a shorter span would be undefined
  // behaviour. An input of exactly the nonce size passes here and goes on with an empty box.
  if (sealed.size() < base::crypto::kBoxNonceSize) return base::Unexpected(ErrOpenFailed);
  auto shared = base::crypto::BoxPrecompute(base::crypto::X25519PublicKey(peer.k_), k_);
  // Every failure past the zero-key check gives the same error, so the caller can't tell a bad key
  // from an altered message. SealTo, in contrast, wraps the cause.
  if (!shared) return base::Unexpected(ErrOpenFailed);
  auto nonce = sealed.first(base::crypto::kBoxNonceSize);
  auto opened = base::crypto::BoxOpenAfterPrecomputation(
      sealed.subspan(base::crypto::kBoxNonceSize), nonce, *shared);
  if (!opened) return base::Unexpected(ErrOpenFailed);
  return std::move(*opened);
}

void NodePrivate::Format(base::FmtState& f, char32_t /*verb*/) const {
  f.Pad("privkey:[redacted]");
}

NodePrivate NewNode() {
  NodePrivate k;
  internal::RandomBytes(k.k_.MutableBytes());
  // Must follow the random fill, which would undo it.
  internal::ClampCurve25519(k.k_.MutableBytes());
  return k;
}

// --- NodePublic ------------------------------------------------------------------------------

bool NodePublic::IsZero() const { return internal::IsAllZero(k_); }

std::string NodePublic::String() const { return internal::HexText(kNodePubPrefix, k_); }

void NodePublic::AppendText(std::string& dst) const {
  internal::AppendHex(dst, kNodePubPrefix, k_);
}

base::Error NodePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kNodePubPrefix);
}

std::string NodePublic::UntypedHexString() const { return internal::HexText("", k_); }

void NodePublic::AppendTo(std::vector<uint8_t>& dst) const {
  dst.insert(dst.end(), k_.begin(), k_.end());
}

std::vector<uint8_t> NodePublic::MarshalBinary() const {
  // Starts with the two prefix characters, without a terminator, and AppendTo adds the 32 key
  // bytes for 34 in total.
  std::vector<uint8_t> out(kBinaryPrefix.begin(), kBinaryPrefix.end());
  AppendTo(out);
  return out;
}

base::Error NodePublic::UnmarshalBinary(std::span<const uint8_t> data) {
  // The size test comes first so that data[0] and data[1] exist. Nothing is written until both the
  // prefix and the length have passed.
  if (data.size() < 2 || data[0] != 'n' || data[1] != 'p') {
    return base::Errorf("missing/incorrect type prefix %s", kBinaryPrefix);
  }
  constexpr size_t kWant = kBinaryPrefix.size() + kSize;
  if (data.size() != kWant) {
    return base::Errorf("incorrect len for NodePublic (%d != %d)", data.size(), kWant);
  }
  std::memcpy(k_.data(), data.data() + 2, kSize);
  return nullptr;
}

int NodePublic::Compare(const NodePublic& other) const {
  int c = std::memcmp(k_.data(), other.k_.data(), kSize);
  // memcmp promises only the sign of its result, so it is reduced to exactly -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string NodePublic::ShortString() const {
  if (IsZero()) return "";
  std::string b64 = base::Base64::Std.Encode(std::span<const uint8_t>(k_));
  return "[" + b64.substr(0, 5) + "]";
}

std::string NodePublic::WireGuardGoString() const {
  // The text takes 17 bytes, with the ellipsis as three in UTF-8, so it fits. It is copied into a
  // string before the buffer goes out of scope.
  std::array<char, 24> buf;
  return std::string(base::WireGuardString(k_, buf));
}

base::Result<NodePublic> ParseNodePublicUntyped(std::string_view text) {
  std::array<uint8_t, NodePublic::kSize> raw{};
  // The empty prefix matches any text, which leaves the size and digit checks to refuse a typed
  // key.
  if (base::Error err = internal::ParseHex(raw, text, "")) return base::Unexpected(err);
  return NodePublicFromRaw32(raw);
}

NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw) {
  // A wrong length is treated as a programming error and stops the process, so input from outside
  // must be measured first.
  if (raw.size() != NodePublic::kSize) base::Fatal("input has wrong size");
  NodePublic k;
  std::memcpy(k.k_.data(), raw.data(), NodePublic::kSize);
  return k;
}

NodePublic NodePublicWithBadOldPrefix(const NodePublic& k) {
  static constexpr uint8_t kBad[] = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};
  NodePublic out = k;
  // Overwrites the first six bytes of a copy. Bytes 6 to 31 and the caller's key stay as they
  // were.
  std::copy(std::begin(kBad), std::end(kBad), out.k_.begin());
  return out;
}

}  // namespace types::key
