// Trusted keys and the authority state they make up: key validation and identity, key lookup,
// applying a verified update to a state, and the disablement secret check. Every operation
// leaves its inputs unchanged and returns new values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "lka/aum.h"

namespace lka {

inline constexpr uint64_t kMaxKeyVotes = 4096;
inline constexpr size_t kMaxKeyMetaBytes = 512;
inline constexpr size_t kMaxKeys = 512;
inline constexpr size_t kMaxDisablementValues = 32;

// "invalid", "25519", or "Key?<%d>".
std::string KeyKindName(KeyKind k);

// Checks votes (1 to 4096), the metadata's size (at most 512 bytes of keys and values) and the
// kind (only 1). The length of Public is left to verification.
base::Error StaticValidate(const Key& k);
// The key's identifier: for kind 1 its public bytes; other kinds are an error.
base::Error KeyIDOf(const Key& k, std::vector<uint8_t>& id);

// "key not found": compared by identity.
extern const base::Error& ErrKeyNotFound;

// The first key of s whose ID is id, or ErrKeyNotFound.
base::Error GetKey(const State& s, std::span<const uint8_t> id, Key& out);
// A copy of s whose last update is a.
State CloneForUpdate(const State& s, const AUM& a);
// Whether a may follow s: any update after a state with no last update, else a 32-byte parent
// equal to it.
bool ParentMatches(const State& s, const AUM& a);
// The state after applying the (already verified) update a to s; on error the result is the
// empty state. Kinds this version does not know pass through as no-ops.
base::Error ApplyVerifiedAUM(const State& s, const AUM& a, State& out);

// The disablement value of a secret: Argon2i (version 0x13, 4 passes, 16 MiB, 4 lanes,
// 32 bytes) under the fixed salt.
std::vector<uint8_t> DisablementKDF(std::span<const uint8_t> secret);
// Whether secret derives to one of s's disablement values (each compared in constant time).
bool CheckDisablement(const State& s, std::span<const uint8_t> secret);

}  // namespace lka
