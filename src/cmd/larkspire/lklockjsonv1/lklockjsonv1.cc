/*
 * Builds the status document as records, and the log document in two ways: as records for a
 * general JSON encoder, or as indented text through indentedWriter. Both log paths pass each entry
 * through decodeEntry before using it, so they reject the same entry with the same error. The
 * record builders and the write functions must agree on key order, omitted keys and text forms, so
 * a change to a log field belongs in both and in its LK_RECORD. Status conversion shares the key
 * and signature text helpers but does no hash check.
 */
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"

#include <array>
#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"
#include "lka/nks.h"
#include "lka/state.h"

namespace cmd::larkspire::lklockjsonv1 {

namespace {

// The CLI form of key bytes: "llpub:" and lower-case hex, whatever key they hold.
std::string llpub(std::span<const uint8_t> b) {
  std::string s;
  // Six characters of prefix and two hex digits a byte: a 32-byte key takes 70.
  s.reserve(6 + 2 * b.size());
  s = "llpub:";
  base::AppendHexEncode(s, b);
  return s;
}

// The URL-safe alphabet with padding: the bytes fb fb become "-_s=", and no bytes give an empty
// string.
std::string urlBase64(std::span<const uint8_t> b) { return base::Base64::URL.Encode(b); }

Peer peer(const vav::ipnstate::LKAPeer& p) {
  Peer out;
  out.ID = p.StableID.String();
  out.DNSName = p.Name;
  // An absent list stays unset and is written as null, because this field has no omit option; a
  // present but empty one gives [].
  if (p.LarkspireIPs) {
    out.LarkspireIPs.emplace();
    for (const auto& a : *p.LarkspireIPs) out.LarkspireIPs->push_back(a.String());
  }
  out.NodeKey = p.NodeKey.String();
  return out;
}

TrustedPeer trustedPeer(const vav::ipnstate::LKAPeer& p) {
  TrustedPeer out;
  // Fills only the base part, so the members shared with filtered peers are converted in one
  // place.
  static_cast<Peer&>(out) = peer(p);
  out.NodeKeySignature = nodeKeySignature(p.NodeKeySignature);
  return out;
}

// Expects a to be the update decodeEntry made from this same entry: the hash comes from a, the raw
// bytes from entry.
LogMessage logMessage(const lka::AUM& a, const vav::ipnstate::LarknetLockUpdate& entry) {
  LogMessage m;
  m.Hash = a.Hash().String();
  m.Raw = urlBase64(entry.Raw.value_or(std::vector<uint8_t>{}));
  AUM& out = m.AUM;
  out.MessageKind = lka::AUMKindName(a.MessageKind);
  if (auto [parent, ok] = a.Parent(); ok) out.PrevAUMHash = parent.String();
  if (a.Key) out.Key = lkaKey(*a.Key);
  // An empty id must count as absent here: llpub would turn it into "llpub:", which is not empty
  // and so would escape omitempty.
  if (a.KeyID && !a.KeyID->empty()) out.KeyID = llpub(*a.KeyID);
  if (a.State) {
    LKAState st;
    if (a.State->LastAUMHash) st.LastAUMHash = a.State->LastAUMHash->String();
    // Unset and empty are kept apart, since they are written as null and [].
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
  // Absent votes and zero votes both become 0, which omitempty then drops; writeAUM makes the same
  // choice.
  out.Votes = a.Votes.value_or(0);
  out.Meta = a.Meta;
  for (const auto& s : a.Signatures) {
    out.Signatures.push_back(Signature{.KeyID = llpub(s.KeyID), .Sig = urlBase64(s.Signature)});
  }
  return m;
}

// Writes JSON laid out as MarshalIndent does: every member and element on a line of its own,
// indented once a level; an empty object or array stays "{}" or "[]".
class indentedWriter {
 public:
  // Keeps a reference to out and a view of indent, so both must outlive the writer. The line break
  // and the indent of 16 levels are built once here, and newline copies a prefix of them.
  indentedWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {
    breaks_.push_back('\n');
    for (size_t i = 0; i < empty_.size(); i++) breaks_ += indent;
  }

  // The level starts out empty, which tells next to skip the comma and close to stay on the same
  // line. Nesting must stay below the 16 slots of empty_, as the index is not checked.
  void open(char c) {
    out_.push_back(c);
    empty_[++depth_] = true;
  }
  void close(char c) {
    // A level that got a member puts its bracket on a new line, one step shallower; an untouched
    // one closes at once, as "{}" or "[]".
    if (!empty_[depth_]) newline(depth_ - 1);
    depth_--;
    out_.push_back(c);
  }
  // Starts the next member; name needs no escaping.
  void key(std::string_view name) {
    next();
    out_.push_back('"');
    out_ += name;
    out_ += "\": ";
  }
  // Starts the next element of an array.
  void elem() { next(); }

  // Quotes and escapes, as needed for texts such as Meta keys and values that may hold any
  // character.
  void str(std::string_view s) { base::json::AppendQuoted(out_, s); }
  void num(uint64_t v) {
    // The largest uint64_t has 20 digits, so the conversion always fits and its error code can be
    // ignored.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void null() { out_ += "null"; }
  // The text forms: none needs escaping.
  void llpub(std::span<const uint8_t> b) {
    out_ += "\"llpub:";
    base::AppendHexEncode(out_, b);
    out_.push_back('"');
  }
  void hex(std::span<const uint8_t> b) {
    out_.push_back('"');
    base::AppendHexEncode(out_, b);
    out_.push_back('"');
  }
  void urlBase64(std::span<const uint8_t> b) {
    out_.push_back('"');
    base::Base64::URL.AppendEncode(out_, b);
    out_.push_back('"');
  }
  // Must give the same text as AUMHash::String, which the record path uses.
  void hash(const lka::AUMHash& h) {
    out_.push_back('"');
    base::Base32::RawStd.AppendEncode(out_, h.Bytes());
    out_.push_back('"');
  }
  // Map keys are data, so they go through str for escaping rather than through key. The ordered
  // map fixes their order.
  void meta(const std::map<std::string, std::string>& m) {
    open('{');
    for (const auto& [k, v] : m) {
      next();
      str(k);
      out_ += ": ";
      str(v);
    }
    close('}');
  }

 private:
  // Puts a comma before every member but the first of its level, then breaks the line at the
  // current depth.
  void next() {
    if (!empty_[depth_]) out_.push_back(',');
    empty_[depth_] = false;
    newline(depth_);
  }
  // With a two-space indent, depth 3 copies 1 + 3 * 2 = 7 characters: the line break and six
  // spaces.
  void newline(int depth) { out_.append(breaks_, 0, 1 + size_t(depth) * indent_.size()); }

  std::string& out_;
  std::string_view indent_;
  int depth_ = 0;
  // Deepest path: document, Messages, entry, AUM, State, Keys, one key, its Meta. Slot 0 stands
  // for the outside of the document.
  std::array<bool, 16> empty_{};  // the document nests eight deep
  std::string breaks_;            // a newline and the indent of the deepest level
};

void writeKey(indentedWriter& w, const lka::Key& k) {
  w.open('{');
  const std::string kind = lka::KeyKindName(k.Kind);
  if (!kind.empty()) {
    w.key("Kind");
    w.str(kind);
  }
  w.key("Votes");
  w.num(k.Votes);
  w.key("Public");
  // A missing public key is written as "llpub:" with no digits, as in lkaKey, not as null.
  w.llpub(k.Public ? std::span<const uint8_t>(*k.Public) : std::span<const uint8_t>());
  if (k.Meta) {
    w.key("Meta");
    w.meta(*k.Meta);
  }
  w.close('}');
}

void writeState(indentedWriter& w, const lka::State& st) {
  w.open('{');
  if (st.LastAUMHash) {
    w.key("LastAUMHash");
    w.hash(*st.LastAUMHash);
  }
  // This key and Keys are written in every state, with null for an unset list and [] for an empty
  // one.
  w.key("DisablementValues");
  if (st.DisablementValues) {
    w.open('[');
    for (const auto& v : *st.DisablementValues) {
      w.elem();
      w.hex(v);
    }
    w.close(']');
  } else {
    w.null();
  }
  w.key("Keys");
  if (st.Keys) {
    w.open('[');
    for (const auto& k : *st.Keys) {
      w.elem();
      writeKey(w, k);
    }
    w.close(']');
  } else {
    w.null();
  }
  w.key("StateID1");
  w.num(st.StateID1);
  w.key("StateID2");
  w.num(st.StateID2);
  w.close('}');
}

// The keys must come in the order of the LK_RECORD of AUM, or the text stops matching the record
// path.
void writeAUM(indentedWriter& w, const lka::AUM& a) {
  w.open('{');
  w.key("MessageKind");
  w.str(lka::AUMKindName(a.MessageKind));
  if (auto [parent, ok] = a.Parent(); ok) {
    w.key("PrevAUMHash");
    w.hash(parent);
  }
  if (a.Key) {
    w.key("Key");
    writeKey(w, *a.Key);
  }
  if (a.KeyID && !a.KeyID->empty()) {
    w.key("KeyID");
    w.llpub(*a.KeyID);
  }
  if (a.State) {
    w.key("State");
    writeState(w, *a.State);
  }
  // A non-zero result also proves that Votes is present, which the dereference below relies on.
  if (a.Votes.value_or(0) != 0) {
    w.key("Votes");
    w.num(*a.Votes);
  }
  if (a.Meta) {
    w.key("Meta");
    w.meta(*a.Meta);
  }
  if (!a.Signatures.empty()) {
    w.key("Signatures");
    w.open('[');
    for (const auto& s : a.Signatures) {
      w.elem();
      w.open('{');
      w.key("KeyID");
      w.llpub(s.KeyID);
      w.key("Signature");
      w.urlBase64(s.Signature);
      w.close('}');
    }
    w.close(']');
  }
  w.close('}');
}

// The update of a log entry, its bytes checked against its hash.
base::Error decodeEntry(const vav::ipnstate::LarknetLockUpdate& entry, lka::AUM& a) {
  // A named vector lets the conditional below bind to either operand without copying the raw
  // bytes.
  const std::vector<uint8_t> empty;
  if (base::Error err = a.Unserialize(entry.Raw ? *entry.Raw : empty)) {
    return base::Errorf("decoding: %w", err);
  }
  // The hash is recomputed from the decoded update, so an entry that carries the hash of another
  // update is caught here.
  const lka::AUMHash got = a.Hash(), want(entry.Hash);
  if (got != want) return base::Errorf("incorrect AUM hash: got %v, want %v", got, want);
  return nullptr;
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
  // Recurses once for each nested signature, so the record has the same depth as the chain.
  if (s.Nested) out.Nested = std::make_shared<NodeKeySignature>(nodeKeySignature(*s.Nested));
  // Looked up through the chain: a rotation with no wrapping key of its own shows the one of the
  // direct signature nested in it.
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
  // A disabled lock stops here, so head, signature, lists and state stay out of the document even
  // if st holds them.
  if (!st.Enabled) return out;
  if (st.Head) out.Head = lka::AUMHash(*st.Head).String();
  out.NodeKeySigned = st.NodeKeySigned;
  if (st.NodeKeySignature) out.NodeKeySignature = nodeKeySignature(*st.NodeKeySignature);
  // Set before filling, so that an enabled lock with no keys or peers writes [] instead of
  // dropping the keys.
  out.TrustedKeys.emplace();
  out.VisiblePeers.emplace();
  out.FilteredPeers.emplace();
  for (const auto& k : st.TrustedKeys.value_or(std::vector<vav::ipnstate::LKAKey>{})) {
    out.TrustedKeys->push_back(
        Key{.Kind = k.Kind, .Votes = k.Votes, .Public = k.Key.CLIString(), .Meta = k.Metadata});
  }
  if (st.VisiblePeers) {
    for (const auto& p : *st.VisiblePeers) {
      // Null pointers are skipped, so the list can be shorter than the source.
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
    // A fresh update for each entry, so no optional field is carried over from the one before.
    lka::AUM a;
    if (base::Error err = decodeEntry(entry, a)) return base::Unexpected(err);
    out.Messages.push_back(logMessage(a, entry));
  }
  return out;
}

base::Result<std::string> LogJSONIndent(const std::vector<vav::ipnstate::LarknetLockUpdate>& log,
                                        std::string_view indent) {
  std::string out;
  size_t raw = 0;
  // Only sizes the buffer; the string still grows if the estimate is short.
  for (const auto& entry : log) raw += entry.Raw ? entry.Raw->size() : 0;
  // The text forms take about four bytes for each byte of the updates.
  out.reserve(64 + 4 * raw + 512 * log.size());
  indentedWriter w(out, indent);
  w.open('{');
  w.key("SchemaVersion");
  w.str("1");
  w.key("Messages");
  w.open('[');
  for (const auto& entry : log) {
    lka::AUM a;
    // On failure the text begun in out is discarded and only the error is returned.
    if (base::Error err = decodeEntry(entry, a)) return base::Unexpected(err);
    w.elem();
    w.open('{');
    w.key("Hash");
    // decodeEntry has shown this equal to the update's own hash, so it matches what logMessage
    // writes.
    w.hash(lka::AUMHash(entry.Hash));
    w.key("AUM");
    writeAUM(w, a);
    w.key("Raw");
    w.urlBase64(entry.Raw ? std::span<const uint8_t>(*entry.Raw) : std::span<const uint8_t>());
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return out;
}

}  // namespace cmd::larkspire::lklockjsonv1
