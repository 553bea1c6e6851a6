// Records of the network lock that local clients hand to the backend or read from it: a trusted
// key and the result of checking a signing deep link.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cbor/record.h"
#include "base/reflect.h"

namespace lka {

// A key's kind: 1 is an Ed25519 key, the only usable kind.
using KeyKind = uint8_t;

// A key the lock trusts.
struct Key {
  KeyKind Kind = 0;
  uint64_t Votes = 0;                          // weight in chain selection, 1 to 4096
  std::optional<std::vector<uint8_t>> Public;  // 32 bytes for kind 1
  std::optional<std::map<std::string, std::string>> Meta;

  friend bool operator==(const Key&, const Key&) = default;

  LK_RECORD(Key, LK_FIELD(Kind), LK_FIELD(Votes), LK_FIELD(Public), LK_FIELD(Meta, ",omitempty"));
  LK_CBOR(Key, "lka.Key", LK_CBOR_NAMED(1, Kind, kAlways, "lka.KeyKind"),
          LK_CBOR_FIELD(2, Votes, kAlways), LK_CBOR_FIELD(3, Public, kAlways),
          LK_CBOR_FIELD(12, Meta, kOmitEmpty));
};

// What checking a signing deep link found.
struct DeeplinkValidationResult {
  bool IsValid = false;
  std::string Error;  // why it failed; empty when valid
  uint8_t Version = 0;
  std::string NodeKey;
  std::string LLPub;
  std::string DeviceName;
  std::string OSName;
  std::string EmailAddress;

  LK_RECORD(DeeplinkValidationResult, LK_FIELD(IsValid), LK_FIELD(Error), LK_FIELD(Version),
            LK_FIELD(NodeKey), LK_FIELD(LLPub), LK_FIELD(DeviceName), LK_FIELD(OSName),
            LK_FIELD(EmailAddress));
};

}  // namespace lka
