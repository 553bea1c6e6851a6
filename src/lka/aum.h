// Updates of the network lock's chain (AUM) in their canonical byte form: the update, the
// authority state a checkpoint carries and the signature entries, with the update's identity
// hash and the hash its signatures sign.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor/record.h"
#include "base/errors.h"
#include "lka/aum_hash.h"
#include "lka/lock_records.h"

namespace lka {

// An update's kind; kinds of later versions are carried as their number.
using AUMKind = uint8_t;
inline constexpr AUMKind AUMInvalid = 0;
inline constexpr AUMKind AUMAddKey = 1;
inline constexpr AUMKind AUMRemoveKey = 2;
inline constexpr AUMKind AUMNoOp = 3;
inline constexpr AUMKind AUMUpdateKey = 4;
inline constexpr AUMKind AUMCheckpoint = 5;

// "invalid", "add-key", "remove-key", "no-op", "update-key", "checkpoint", or "AUM?<%d>".
std::string AUMKindName(AUMKind k);

// The canonical bytes of one update.
using MarshaledAUM = std::vector<uint8_t>;

// A hash field: a byte string of exactly 32 bytes.
void CborPut(std::vector<uint8_t>& out, const AUMHash& h);
base::Error CborGet(base::cbor::Reader& r, AUMHash& h);

// One signature on an update: the signing key's ID and its Ed25519 signature of SigHash.
struct AUMSignature {
  std::vector<uint8_t> KeyID;
  std::vector<uint8_t> Signature;

  friend bool operator==(const AUMSignature&, const AUMSignature&) = default;
  LK_CBOR(AUMSignature, "lka.Signature", LK_CBOR_FIELD(1, KeyID, kAlways),
          LK_CBOR_FIELD(2, Signature, kAlways));
};

// The authority state: the keys trusted and the disablement values, as a checkpoint carries it.
struct State {
  std::optional<AUMHash> LastAUMHash;  // absent in a checkpoint's state
  std::optional<std::vector<std::vector<uint8_t>>> DisablementValues;
  std::optional<std::vector<Key>> Keys;
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;

  friend bool operator==(const State&, const State&) = default;
  LK_CBOR(State, "lka.State", LK_CBOR_FIELD(1, LastAUMHash, kAlways),
          LK_CBOR_FIELD(2, DisablementValues, kAlways), LK_CBOR_FIELD(3, Keys, kAlways),
          LK_CBOR_FIELD(4, StateID1, kOmitEmpty), LK_CBOR_FIELD(5, StateID2, kOmitEmpty));
};

// Checks a checkpoint's state: no parent, 1 to 32 distinct 32-byte disablement values, 1 to
// 512 valid keys with distinct IDs.
base::Error StaticValidateCheckpoint(const State& s);

// One update of the chain.
struct AUM {
  AUMKind MessageKind = AUMInvalid;
  // The parent's hash; absent only for a genesis update (present but empty is malformed).
  std::optional<std::vector<uint8_t>> PrevAUMHash;
  std::optional<lka::Key> Key;                             // add-key
  std::optional<std::vector<uint8_t>> KeyID;               // remove-key, update-key
  std::optional<lka::State> State;                         // checkpoint
  std::optional<uint64_t> Votes;                           // update-key
  std::optional<std::map<std::string, std::string>> Meta;  // update-key
  std::vector<AUMSignature> Signatures;

  // The canonical bytes: map keys ascending, shortest integers, absent optional fields left
  // out, absent always-written fields as null.
  MarshaledAUM Serialize() const;
  // Fills this (previously empty) update from data, which need not be canonical: duplicate
  // keys, indefinite lengths, tags, deep nesting, oversized arrays or maps, bad UTF-8, values
  // that do not fit and trailing bytes are errors; unknown keys are ignored. On failure the
  // update is partly filled and must be discarded.
  base::Error Unserialize(std::span<const uint8_t> data);
  // BLAKE2s-256 of Serialize: the update's identity.
  AUMHash Hash() const;
  // BLAKE2s-256 of Serialize without the signatures: what each signature signs.
  AUMHash SigHash() const;
  // The parent's hash (its first 32 bytes, zero-filled when shorter) and whether there is one.
  std::pair<AUMHash, bool> Parent() const;
  // Checks what the update alone decides: its key, the shape of its parent and signatures, a
  // checkpoint's state, and which fields its kind allows. Signatures are not verified.
  base::Error StaticValidate() const;
  // A debug listing of the fields with their names.
  std::string DebugString() const;

  friend bool operator==(const AUM&, const AUM&) = default;
  LK_CBOR(AUM, "lka.AUM", LK_CBOR_NAMED(1, MessageKind, kAlways, "lka.AUMKind"),
          LK_CBOR_FIELD(2, PrevAUMHash, kAlways), LK_CBOR_FIELD(3, Key, kOmitAbsent),
          LK_CBOR_FIELD(4, KeyID, kOmitEmpty), LK_CBOR_FIELD(5, State, kOmitAbsent),
          LK_CBOR_FIELD(6, Votes, kOmitAbsent), LK_CBOR_FIELD(7, Meta, kOmitEmpty),
          LK_CBOR_FIELD(23, Signatures, kOmitEmpty));
};

}  // namespace lka
