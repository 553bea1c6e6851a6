// The network lock's status and log as versioned JSON documents (schema "1"): every key, hash,
// signature and update in a fixed text form that scripts can rely on while the records behind it
// change. The daemon's debug route and the command line build the log document alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/reflect.h"
#include "lka/aum.h"
#include "lka/sig.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::lklockjsonv1 {

// The head of every document, written at its top level.
struct ResponseEnvelope {
  std::string SchemaVersion;
  std::string Warning;
  LK_RECORD(ResponseEnvelope, LK_FIELD(SchemaVersion), LK_FIELD(Warning, "_WARNING,omitempty"));
};

struct Key {
  std::string Kind;
  uint64_t Votes = 0;
  std::string Public;
  std::optional<std::map<std::string, std::string>> Meta;
  LK_RECORD(Key, LK_FIELD(Kind, ",omitempty"), LK_FIELD(Votes), LK_FIELD(Public),
            LK_FIELD(Meta, ",omitzero"));
};

struct NodeKeySignature {
  std::string SigKind;
  std::string PublicKey;
  std::string KeyID;
  std::string Signature;
  std::shared_ptr<NodeKeySignature> Nested;
  std::string WrappingPublicKey;
  LK_RECORD(NodeKeySignature, LK_FIELD(SigKind), LK_FIELD(PublicKey, ",omitempty"),
            LK_FIELD(KeyID, ",omitempty"), LK_FIELD(Signature), LK_FIELD(Nested, ",omitempty"),
            LK_FIELD(WrappingPublicKey, ",omitempty"));
};

struct Peer {
  std::string ID;
  std::string DNSName;
  std::optional<std::vector<std::string>> LarkspireIPs;
  std::string NodeKey;
  LK_RECORD(Peer, LK_FIELD(ID), LK_FIELD(DNSName), LK_FIELD(LarkspireIPs), LK_FIELD(NodeKey));
};

struct TrustedPeer : Peer {
  std::optional<lklockjsonv1::NodeKeySignature> NodeKeySignature;
  LK_RECORD(TrustedPeer, LK_EMBED(Peer), LK_FIELD(NodeKeySignature, ",omitzero"));
};

struct StatusResponse : ResponseEnvelope {
  bool Enabled = false;
  std::string PublicKey;
  std::string NodeKey;
  std::string Head;
  std::optional<bool> NodeKeySigned;
  std::optional<lklockjsonv1::NodeKeySignature> NodeKeySignature;
  std::optional<std::vector<Key>> TrustedKeys;
  std::optional<std::vector<TrustedPeer>> VisiblePeers;
  std::optional<std::vector<Peer>> FilteredPeers;
  uint64_t State = 0;
  LK_RECORD(StatusResponse, LK_EMBED(ResponseEnvelope), LK_FIELD(Enabled),
            LK_FIELD(PublicKey, ",omitempty"), LK_FIELD(NodeKey, ",omitempty"),
            LK_FIELD(Head, ",omitempty"), LK_FIELD(NodeKeySigned, ",omitzero"),
            LK_FIELD(NodeKeySignature, ",omitzero"), LK_FIELD(TrustedKeys, ",omitzero"),
            LK_FIELD(VisiblePeers, ",omitzero"), LK_FIELD(FilteredPeers, ",omitzero"),
            LK_FIELD(State, ",omitempty"));
};

struct LKAState {
  std::string LastAUMHash;
  std::optional<std::vector<std::string>> DisablementValues;
  std::optional<std::vector<Key>> Keys;
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;
  LK_RECORD(LKAState, LK_FIELD(LastAUMHash, ",omitempty"), LK_FIELD(DisablementValues),
            LK_FIELD(Keys), LK_FIELD(StateID1), LK_FIELD(StateID2));
};

struct Signature {
  std::string KeyID;
  std::string Sig;
  LK_RECORD(Signature, LK_FIELD(KeyID), LK_FIELD(Sig, "Signature"));
};

struct AUM {
  std::string MessageKind;
  std::string PrevAUMHash;
  std::optional<lklockjsonv1::Key> Key;
  std::string KeyID;
  std::optional<LKAState> State;
  uint64_t Votes = 0;
  std::optional<std::map<std::string, std::string>> Meta;
  std::vector<Signature> Signatures;
  LK_RECORD(AUM, LK_FIELD(MessageKind), LK_FIELD(PrevAUMHash, ",omitempty"),
            LK_FIELD(Key, ",omitzero"), LK_FIELD(KeyID, ",omitempty"), LK_FIELD(State, ",omitzero"),
            LK_FIELD(Votes, ",omitempty"), LK_FIELD(Meta, ",omitzero"),
            LK_FIELD(Signatures, ",omitempty"));
};

struct LogMessage {
  std::string Hash;
  lklockjsonv1::AUM AUM;
  std::string Raw;
  LK_RECORD(LogMessage, LK_FIELD(Hash), LK_FIELD(AUM), LK_FIELD(Raw));
};

struct LogResponse : ResponseEnvelope {
  std::vector<LogMessage> Messages;
  LK_RECORD(LogResponse, LK_EMBED(ResponseEnvelope), LK_FIELD(Messages));
};

// The status document of st; never fails.
StatusResponse MakeStatusResponse(const vav::ipnstate::LarknetLockStatus& st);

// The log document of the entries, newest first as given. Fails "decoding: %w" on an entry whose
// bytes do not decode and "incorrect AUM hash: got %v, want %v" on one whose bytes hash to
// another value than its hash; no partial document is returned.
base::Result<LogResponse> MakeLogResponse(const std::vector<vav::ipnstate::LarknetLockUpdate>& log);

// The log document of the entries as MarshalIndent(MakeLogResponse(log), "", indent) writes it,
// byte for byte, written in one pass as each entry decodes (no records in between). Fails as
// MakeLogResponse does.
base::Result<std::string> LogJSONIndent(const std::vector<vav::ipnstate::LarknetLockUpdate>& log,
                                        std::string_view indent);

// The record of one signature, its nested chain included.
NodeKeySignature nodeKeySignature(const lka::NodeKeySignature& s);
// The document's form of a trusted key of an update.
Key lkaKey(const lka::Key& k);

}  // namespace cmd::larkspire::lklockjsonv1
