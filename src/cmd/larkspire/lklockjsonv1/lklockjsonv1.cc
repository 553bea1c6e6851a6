#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"

#include "base/encoding.h"
#include "base/format.h"
#include "lka/nks.h"
#include "lka/state.h"

namespace cmd::larkspire::lklockjsonv1 {

namespace {

// The CLI form of key bytes: "llpub:" and lower-case hex, whatever key they hold.
std::string llpub(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(6 + 2 * b.size());
  s = "llpub:";
  base::AppendHexEncode(s, b);
  return s;
}

std::string urlBase64(std::span<const uint8_t> b) { return base::Base64::URL.Encode(b); }

Peer peer(const vav::ipnstate::LKAPeer& p) {
  Peer out;
  out.ID = p.StableID.String();
  out.DNSName = p.Name;
  if (p.LarkspireIPs) {
    out.LarkspireIPs.emplace();
    for (const auto& a : *p.LarkspireIPs) out.LarkspireIPs->push_back(a.String());
  }
  out.NodeKey = p.NodeKey.String();
  return out;
}

TrustedPeer trustedPeer(const vav::ipnstate::LKAPeer& p) {
  TrustedPeer out;
  static_cast<Peer&>(out) = peer(p);
  out.NodeKeySignature = nodeKeySignature(p.NodeKeySignature);
  return out;
}

LogMessage logMessage(const lka::AUM& a, const vav::ipnstate::LarknetLockUpdate& entry) {
  LogMessage m;
  m.Hash = a.Hash().String();
  m.Raw = urlBase64(entry.Raw.value_or(std::vector<uint8_t>{}));
  AUM& out = m.AUM;
  out.MessageKind = lka::AUMKindName(a.MessageKind);
  if (auto [parent, ok] = a.Parent(); ok) out.PrevAUMHash = parent.String();
  if (a.Key) out.Key = lkaKey(*a.Key);
  if (a.KeyID && !a.KeyID->empty()) out.KeyID = llpub(*a.KeyID);
  if (a.State) {
    LKAState st;
    if (a.State->LastAUMHash) st.LastAUMHash = a.State->LastAUMHash->String();
    if (a.State->DisablementValues) {
      st.DisablementValues.emplace();
      for (const auto& v : *a.State->DisablementValues) {
        st.DisablementValues->push_back(base::HexEncode(v));
      }
    }
    if (a.State->Keys) {
      st.Keys.emplace();
      for (const auto& k : *a.State->Keys) st.Keys->push_back(lkaKey(k));
    }
    st.StateID1 = a.State->StateID1;
    st.StateID2 = a.State->StateID2;
    out.State = std::move(st);
  }
  out.Votes = a.Votes.value_or(0);
  out.Meta = a.Meta;
  for (const auto& s : a.Signatures) {
    out.Signatures.push_back(Signature{.KeyID = llpub(s.KeyID), .Sig = urlBase64(s.Signature)});
  }
  return m;
}

}  // namespace

Key lkaKey(const lka::Key& k) {
  Key out;
  out.Kind = lka::KeyKindName(k.Kind);
  out.Votes = k.Votes;
  out.Public = llpub(k.Public.value_or(std::vector<uint8_t>{}));
  out.Meta = k.Meta;
  return out;
}

NodeKeySignature nodeKeySignature(const lka::NodeKeySignature& s) {
  NodeKeySignature out;
  out.SigKind = lka::SigKindName(s.SigKind);
  if (!s.Pubkey.empty()) out.PublicKey = llpub(s.Pubkey);
  if (!s.KeyID.empty()) out.KeyID = llpub(s.KeyID);
  out.Signature = urlBase64(s.Signature);
  if (s.Nested) out.Nested = std::make_shared<NodeKeySignature>(nodeKeySignature(*s.Nested));
  const auto wrapping = lka::UnverifiedWrappingPublic(s);
  if (!wrapping.empty()) out.WrappingPublicKey = llpub(wrapping);
  return out;
}

StatusResponse MakeStatusResponse(const vav::ipnstate::LarknetLockStatus& st) {
  StatusResponse out;
  out.SchemaVersion = "1";
  out.Enabled = st.Enabled;
  if (!st.PublicKey.IsZero()) out.PublicKey = st.PublicKey.CLIString();
  if (st.NodeKey) out.NodeKey = st.NodeKey->String();
  if (!st.Enabled) return out;
  if (st.Head) out.Head = lka::AUMHash(*st.Head).String();
  out.NodeKeySigned = st.NodeKeySigned;
  if (st.NodeKeySignature) out.NodeKeySignature = nodeKeySignature(*st.NodeKeySignature);
  out.TrustedKeys.emplace();
  out.VisiblePeers.emplace();
  out.FilteredPeers.emplace();
  for (const auto& k : st.TrustedKeys.value_or(std::vector<vav::ipnstate::LKAKey>{})) {
    out.TrustedKeys->push_back(
        Key{.Kind = k.Kind, .Votes = k.Votes, .Public = k.Key.CLIString(), .Meta = k.Metadata});
  }
  if (st.VisiblePeers) {
    for (const auto& p : *st.VisiblePeers) {
      if (p) out.VisiblePeers->push_back(trustedPeer(*p));
    }
  }
  if (st.FilteredPeers) {
    for (const auto& p : *st.FilteredPeers) {
      if (p) out.FilteredPeers->push_back(peer(*p));
    }
  }
  out.State = st.StateID;
  return out;
}

base::Result<LogResponse> MakeLogResponse(
    const std::vector<vav::ipnstate::LarknetLockUpdate>& log) {
  LogResponse out;
  out.SchemaVersion = "1";
  out.Messages.reserve(log.size());
  for (const auto& entry : log) {
    lka::AUM a;
    const std::vector<uint8_t> empty;
    if (base::Error err = a.Unserialize(entry.Raw ? *entry.Raw : empty)) {
      return base::Unexpected(base::Errorf("decoding: %w", err));
    }
    const lka::AUMHash got = a.Hash(), want(entry.Hash);
    if (got != want) {
      return base::Unexpected(base::Errorf("incorrect AUM hash: got %v, want %v", got, want));
    }
    out.Messages.push_back(logMessage(a, entry));
  }
  return out;
}

}  // namespace cmd::larkspire::lklockjsonv1
