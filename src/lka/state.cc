/*
 * Advances a lock state by one update and answers questions about its keys and disablement
 * secrets. ApplyVerifiedAUM checks that the update follows the state, copies the state with the
 * update's hash as its new head, and edits the copy. The input state is not modified, and a
 * failure yields an empty State. No signature is checked here, so that must happen before the
 * call.
 */
#include "lka/state.h"

#include <argon2.h>

#include <algorithm>

#include "base/crypto/types.h"
#include "base/format.h"
#include "lka/disablement_salt.h"

namespace lka {

const base::Error& ErrKeyNotFound = base::Sentinel("key not found");

std::string KeyKindName(KeyKind k) {
  switch (k) {
    case 0:
      return "invalid";
    case 1:
      return "25519";
  }
  return base::Sprintf("Key?<%d>", int(k));
}

base::Error StaticValidate(const Key& k) {
  if (k.Votes > kMaxKeyVotes) {
    return base::Errorf("excessive key weight: %d > %d", k.Votes, kMaxKeyVotes);
  }
  if (k.Votes == 0) return base::NewError("key votes must be non-zero");
  if (k.Meta) {
    // The size is the sum of all name and value lengths: one entry "a" with value "bc" counts 3. A
    // total equal to the limit still passes.
    size_t n = 0;
    for (const auto& [key, v] : *k.Meta) n += key.size() + v.size();
    if (n > kMaxKeyMetaBytes) {
      return base::Errorf("key metadata too big (%d > %d)", n, kMaxKeyMetaBytes);
    }
  }
  if (k.Kind != 1) return base::Errorf("unrecognized key kind: %s", KeyKindName(k.Kind));
  return nullptr;
}

// A kind 1 key is identified by its public key bytes, and by an empty ID when Public is absent. On
// error id is left untouched.
base::Error KeyIDOf(const Key& k, std::vector<uint8_t>& id) {
  if (k.Kind != 1) return base::Errorf("unknown key kind: %s", KeyKindName(k.Kind));
  id = k.Public.value_or(std::vector<uint8_t>{});
  return nullptr;
}

namespace {

bool sameID(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The position of the first key of s whose ID is id: -1 when none.
base::Error findKey(const State& s, std::span<const uint8_t> id, long& at) {
  at = -1;
  if (!s.Keys) return nullptr;
  std::vector<uint8_t> kid;
  for (size_t i = 0; i < s.Keys->size(); i++) {
    // A key of unknown kind ends the search with an error, but only if it stands before the match.
    if (base::Error err = KeyIDOf((*s.Keys)[i], kid)) return err;
    if (sameID(kid, id)) {
      at = long(i);
      return nullptr;
    }
  }
  return nullptr;
}

base::Error apply(const State& s, const AUM& a, State& out) {
  if (!ParentMatches(s, a)) return base::NewError("parent AUMHash mismatch");
  switch (a.MessageKind) {
    case AUMCheckpoint:
      if (!a.State) return base::NewError("missing checkpoint state");
      // A checkpoint replaces the keys and everything else in the state, so both state IDs must
      // agree to show that it belongs to the same lock.
      if (a.State->StateID1 != s.StateID1 || a.State->StateID2 != s.StateID2) {
        return base::NewError("checkpointed state has an incorrect stateID");
      }
      out = CloneForUpdate(*a.State, a);
      return nullptr;
    case AUMAddKey: {
      if (!a.Key) return base::NewError("no key to add provided");
      std::vector<uint8_t> id;
      if (base::Error err = KeyIDOf(*a.Key, id)) return err;
      long at;
      if (base::Error err = findKey(s, id, at)) return err;
      if (at >= 0) return base::NewError("key already exists");
      out = CloneForUpdate(s, a);
      if (!out.Keys) out.Keys.emplace();
      out.Keys->push_back(*a.Key);
      return nullptr;
    }
    case AUMUpdateKey: {
      const std::vector<uint8_t> id = a.KeyID.value_or(std::vector<uint8_t>{});
      Key k;
      if (base::Error err = GetKey(s, id, k)) return err;
      // Absent fields keep their old values. Meta is replaced as a whole, not merged, and the
      // combined result is validated before the state is copied.
      if (a.Votes) k.Votes = *a.Votes;
      if (a.Meta) k.Meta = *a.Meta;
      if (base::Error err = StaticValidate(k)) {
        return base::Errorf("updated key fails validation: %v", err);
      }
      out = CloneForUpdate(s, a);
      std::vector<uint8_t> kid;
      // GetKey found a match, so Keys is present. It read the first match, while this loop
      // overwrites every key with that ID.
      for (Key& e : *out.Keys) {
        if (base::Error err = KeyIDOf(e, kid)) return err;
        if (sameID(kid, id)) e = k;
      }
      return nullptr;
    }
    case AUMRemoveKey: {
      long at;
      if (base::Error err = findKey(s, a.KeyID.value_or(std::vector<uint8_t>{}), at)) return err;
      if (at < 0) return ErrKeyNotFound;
      out = CloneForUpdate(s, a);
      // The copy keeps the order of the keys, so a position found in s is valid in out.
      out.Keys->erase(out.Keys->begin() + at);
      return nullptr;
    }
    default:  // no-op, invalid and kinds of later versions
      // The keys stay as they are, but the head still moves, so the next update must name this one
      // as its parent.
      out = CloneForUpdate(s, a);
      return nullptr;
  }
}

}  // namespace

base::Error GetKey(const State& s, std::span<const uint8_t> id, Key& out) {
  long at;
  if (base::Error err = findKey(s, id, at)) return err;
  if (at < 0) return ErrKeyNotFound;
  out = (*s.Keys)[size_t(at)];
  return nullptr;
}

State CloneForUpdate(const State& s, const AUM& a) {
  State c = s;
  c.LastAUMHash = a.Hash();
  return c;
}

bool ParentMatches(const State& s, const AUM& a) {
  // A state with no head yet accepts any parent. Otherwise the length is checked first, because
  // std::equal takes no end for the second range and would read past the hash.
  if (!s.LastAUMHash) return true;
  if (!a.PrevAUMHash || a.PrevAUMHash->size() != AUMHash::kSize) return false;
  return std::equal(a.PrevAUMHash->begin(), a.PrevAUMHash->end(), s.LastAUMHash->Bytes().begin());
}

base::Error ApplyVerifiedAUM(const State& s, const AUM& a, State& out) {
  // The result is built in a scratch state, so a failure midway leaks no partial result, and out
  // may be the same object as s.
  State next;
  base::Error err = apply(s, a, next);
  out = err ? State{} : std::move(next);
  return err;
}

std::vector<uint8_t> DisablementKDF(std::span<const uint8_t> secret) {
  // The cost is 4 passes over 16 MiB (16 * 1024 KiB) in 4 lanes. Changing a parameter, the salt or
  // the output length would make stored disablement values stop matching their secrets.
  std::vector<uint8_t> out(32);
  // Fixed, valid parameters: libargon2 can fail only on memory exhaustion.
  const int rc =
      argon2i_hash_raw(4, 16 * 1024, 4, secret.data(), secret.size(), kDisablementSalt.data(),
                       kDisablementSalt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) base::Fatal(base::Sprintf("disablement KDF: %s", argon2_error_message(rc)));
  return out;
}

bool CheckDisablement(const State& s, std::span<const uint8_t> secret) {
  const std::vector<uint8_t> v = DisablementKDF(secret);
  if (!s.DisablementValues) return false;
  for (const auto& d : *s.DisablementValues) {
    if (base::crypto::ConstantTimeEqual(d, v)) return true;
  }
  return false;
}

}  // namespace lka
