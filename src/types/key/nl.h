// Network-lock keys: the Ed25519 signing key of the network lock and its public half, with the
// signatures the lock's update log asks of them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/types.h"
#include "base/errors.h"
#include "base/format.h"
#include "types/lkatype/lkatype.h"

namespace types::key {

class NLPublic;

// The network-lock private key: the 32-byte Ed25519 seed followed by the 32-byte public key.
// Wiped on destruction; no == (use Equal, constant time over 64 bytes) and no hash. Text form
// "nlpriv:" + 128 hex digits through AppendText and MarshalText; %v and %s print a placeholder.
class NLPrivate {
 public:
  static constexpr size_t kSize = 64;

  NLPrivate() = default;
  bool operator==(const NLPrivate&) const = delete;

  bool IsZero() const;
  bool Equal(const NLPrivate& other) const;

  // The last 32 bytes, as the public key.
  NLPublic Public() const;
  // The same 32 public-key bytes, as the lock's key identifier.
  lkatype::KeyID KeyID() const;

  void AppendText(std::string& dst) const;
  std::string MarshalText() const;
  // Parses "nlpriv:" + 128 hex digits; on failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Signs the signature hash of an update: one signature whose KeyID is this key's public key.
  // Never fails; the Result matches the signer interface of the update log.
  base::Result<std::vector<lkatype::Signature>> SignAUM(std::span<const uint8_t> sigHash) const;
  // The 64-byte Ed25519 signature of the signature hash of a node-key signature.
  base::Result<std::vector<uint8_t>> SignNKS(std::span<const uint8_t> sigHash) const;

  // Prints "nlpriv:[redacted]" under every verb.
  void Format(base::FmtState& f, char32_t verb) const;

 private:
  friend NLPrivate NewNLPrivate();
  std::vector<uint8_t> Sign(std::span<const uint8_t> msg) const;
  base::crypto::SecretBytes<kSize, struct NLPrivateTag> k_;
};

// A new Ed25519 key pair from the system's cryptographic random source.
NLPrivate NewNLPrivate();

// The network-lock public key (Ed25519). Compared in constant time (== uses Equal). Text form
// "nlpub:" + 64 hex digits; reading also accepts the older "llpub:".
class NLPublic {
 public:
  static constexpr size_t kSize = 32;

  NLPublic() = default;

  bool IsZero() const;
  bool Equal(const NLPublic& other) const;
  friend bool operator==(const NLPublic& a, const NLPublic& b) { return a.Equal(b); }

  std::string String() const;
  void AppendText(std::string& dst) const;
  std::string MarshalText() const { return String(); }
  // Parses "nlpub:" or "llpub:" + 64 hex digits; a text with neither prefix fails with the
  // message naming "llpub:". On failure the key is unchanged.
  base::Error UnmarshalText(std::string_view text);
  // "llpub:" + 64 hex digits, the form of command-line listings.
  std::string CLIString() const;

  // The 32 key bytes.
  std::span<const uint8_t, kSize> Bytes() const { return k_; }

 private:
  friend NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);
  friend class NLPrivate;
  std::array<uint8_t, kSize> k_{};
};

// An NLPublic from an Ed25519 public key, copying at most 32 bytes without checking the length
// (a shorter input leaves the rest zero).
NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);

}  // namespace types::key
