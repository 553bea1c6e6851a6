// The lock command group: starting the network lock, its status, trusted-key changes, signing
// node and auth keys, turning it off, its log and the multi-node recovery that revokes
// compromised keys. Every command reads the state from the daemon and calls its lock routes;
// only disablement values, disablement secrets and auth-key wrapping keys are made here.
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/json/json.h"
#include "base/rand.h"
#include "base/time.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/jsonoutput.h"
#include "cmd/larkspire/cli/lock.h"
#include "cmd/larkspire/cli/risks.h"
#include "cmd/larkspire/cli/up.h"
#include "cmd/larkspire/cli/withheld.h"
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"
#include "lka/aum.h"
#include "lka/nks.h"
#include "lka/state.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace cmd::larkspire::cli {

namespace {

using Blob = std::vector<uint8_t>;

// console and consoleln write to ProcessStdout(), while outln writes to the Stdout writer, so
// moving a message from one to the other can change where it ends up.
void console(const std::string& s) { ProcessStdout().WriteString(s); }
void consoleln(const std::string& s) { console(s + "\n"); }
void outln(const std::string& s) { Stdout->WriteString(s + "\n"); }

std::string prog() { return programName(); }

// Two upper-case digits a byte: the bytes 10 and 255 give "0AFF".
std::string hexUpper(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) base::AppendHexByte(out, c, true);
  return out;
}

// The flag values of the lock subcommands in one place. lockCmd resets them and binds the flags to
// their addresses, and the run functions read them after parsing. status and log each have their
// own JSON state, so neither can turn on the other's.
struct lockArgsT {
  int64_t genDisablements = 1;
  bool genSupport = false;
  bool confirm = false;
  jsonoutput::SchemaVersion statusJSON;
  bool reSign = true;
  int64_t logLimit = 50;
  jsonoutput::SchemaVersion logJSON;
  bool cosign = false;
  bool finish = false;
  std::string forkFrom;
} lockArgs;

// A kind without a name is printed with its number, such as Key?<7>, so a log that holds one can
// still be shown.
std::string kindText(lka::KeyKind k) {
  if (k == 1) return "25519";
  if (k == 0) return "invalid";
  return base::Sprintf("Key?<%d>", k);
}

// Go's strconv error for a bad unsigned number.
std::string parseUintError(std::string_view s, bool range) {
  return base::Sprintf("strconv.ParseUint: parsing %q: %s", s,
                       range ? "value out of range" : "invalid syntax");
}

}  // namespace

// Sorts the arguments into keys and disablements, keeping their order and any duplicates; the
// first bad one ends the parse with an error. The two switches say what a command accepts: init
// takes both kinds, add, remove and revoke-keys take keys, and disable takes disablements.
base::Result<parsedLockArgs> parseNLArgs(const std::vector<std::string>& args, bool parseKeys,
                                         bool parseDisablements) {
  parsedLockArgs out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Errors count the arguments from 1, so a fault in the first one is reported as number 1.
    const size_t n = i + 1;
    // Tested before the key form. When disablements are not accepted, an argument with one of
    // these prefixes falls through to the key parser instead.
    if (parseDisablements &&
        (a.starts_with("disablement:") || a.starts_with("disablement-secret:"))) {
      auto b = base::HexDecode(std::string_view(a).substr(a.find(':') + 1));
      if (!b) return base::Unexpected(base::Errorf("parsing disablement %d: %v", n, b.error()));
      out.disablements.push_back(std::move(*b));
      continue;
    }
    if (!parseKeys) {
      return base::Unexpected(
          base::Errorf("parsing argument %d: expected value with \"disablement:\" or "
                       "\"disablement-secret:\" prefix, got %q",
                       n, a));
    }
    // A key can carry a vote count after a question mark: a key followed by "?3" gets 3 votes.
    // Without the mark q is npos, so substr takes the whole text and the votes stay at 1.
    const size_t q = a.find('?');
    const std::string_view keyText = std::string_view(a).substr(0, q);
    types::key::NLPublic pub;
    if (base::Error err = pub.UnmarshalText(keyText)) {
      return base::Unexpected(base::Errorf("parsing key %d: %v", n, err));
    }
    lka::Key k;
    k.Kind = 1;
    k.Votes = 1;
    k.Public = Blob(pub.Bytes().begin(), pub.Bytes().end());
    if (q != std::string::npos) {
      const std::string_view v = std::string_view(a).substr(q + 1);
      uint64_t votes = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), votes);
      // from_chars stops at the first character that is not a digit, so p has to reach the end:
      // "3x" is refused although 3 was read. A key that ends in "?" and a signed number such as
      // "-1" are refused too.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
        return base::Unexpected(
            base::Errorf("parsing key %d votes: %v", n,
                         base::NewError(parseUintError(v, ec == std::errc::result_out_of_range))));
      }
      k.Votes = votes;
    }
    out.keys.push_back(std::move(k));
  }
  return out;
}

// Walks the chain of nested signatures from the outermost inwards, with two more spaces of indent
// at each level. Empty fields are left out. The final newline is trimmed, so the caller adds its
// own, as runStatus does.
std::string nksText(const lka::NodeKeySignature& s) {
  std::string out;
  std::string indent;
  // Fits the bytes into 32, so an odd length can be shown without reading past the end: 2 bytes
  // come out as those two followed by 30 zero bytes, and 40 bytes are cut to the first 32.
  auto llpub32 = [](std::span<const uint8_t> b) {
    std::array<uint8_t, 32> k{};
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return "llpub:" + base::HexEncode(k);
  };
  for (const lka::NodeKeySignature* p = &s; p; p = p->Nested.get()) {
    out += indent + "SigKind: " + lka::SigKindName(p->SigKind) + "\n";
    if (!p->Pubkey.empty()) {
      types::key::NodePublic np;
      // A key that does not decode becomes an error text on its own line, so the rest of the
      // signature is still printed.
      if (base::Error err = np.UnmarshalBinary(p->Pubkey)) {
        out += indent + "Pubkey: <error: " + err.String() + ">\n";
      } else {
        out += indent + "Pubkey: " + np.ShortString() + "\n";
      }
    }
    if (!p->KeyID.empty()) out += indent + "KeyID: " + llpub32(p->KeyID) + "\n";
    if (!p->WrappingPubkey.empty()) {
      out += indent + "WrappingPubkey: " + llpub32(p->WrappingPubkey) + "\n";
    }
    if (p->Nested) out += indent + "Nested:\n";
    indent += "  ";
  }
  return std::string(trimSpace(out));
}

namespace {

// "map[k:v k2:v2]" in key order.
std::string metaText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// The lines for one key in the log, unindented for add-key and indented by two spaces inside a
// checkpoint. If the ID cannot be worked out, the error stands in the KeyID line and the log goes
// on.
std::string keyStanza(const lka::Key& k, const std::string& indent) {
  std::string out = indent + "Type: " + kindText(k.Kind) + "\n";
  std::vector<uint8_t> id;
  if (base::Error err = lka::KeyIDOf(k, id)) {
    out += indent + "KeyID: <Error: " + err.String() + ">\n";
  } else {
    out += indent + "KeyID: llpub:" + base::HexEncode(id) + "\n";
  }
  if (k.Meta) out += indent + "Metadata: " + metaText(*k.Meta) + "\n";
  return out;
}

// The JSON of an update under its field names, for kinds the log has no text for.
struct rawSignature {
  Blob KeyID;
  Blob Signature;
  LK_RECORD(rawSignature, LK_FIELD(KeyID), LK_FIELD(Signature));
};
// The optionals keep a field that is absent from the update apart from one that is present but
// empty.
struct rawState {
  std::optional<Blob> LastAUMHash;
  std::optional<std::vector<Blob>> DisablementValues;
  std::optional<std::vector<lka::Key>> Keys;
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;
  LK_RECORD(rawState, LK_FIELD(LastAUMHash), LK_FIELD(DisablementValues), LK_FIELD(Keys),
            LK_FIELD(StateID1), LK_FIELD(StateID2));
};
struct rawAUM {
  uint8_t MessageKind = 0;
  std::optional<Blob> PrevAUMHash;
  std::optional<lka::Key> Key;
  std::optional<Blob> KeyID;
  std::optional<rawState> State;
  std::optional<uint64_t> Votes;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<rawSignature>> Signatures;
  LK_RECORD(rawAUM, LK_FIELD(MessageKind), LK_FIELD(PrevAUMHash), LK_FIELD(Key), LK_FIELD(KeyID),
            LK_FIELD(State), LK_FIELD(Votes), LK_FIELD(Meta), LK_FIELD(Signatures));
};

// Copies the decoded update field by field into the record that is marshalled. A field added to
// the record has to be filled here too, or it stays at its default in the output.
rawAUM rawOf(const lka::AUM& a) {
  rawAUM r;
  r.MessageKind = a.MessageKind;
  r.PrevAUMHash = a.PrevAUMHash;
  r.Key = a.Key;
  r.KeyID = a.KeyID;
  if (a.State) {
    rawState s;
    // The hash is a type of its own in the update, so its bytes are copied out to be marshalled
    // like the other blobs.
    if (a.State->LastAUMHash) {
      const auto& h = a.State->LastAUMHash->Bytes();
      s.LastAUMHash = Blob(h.begin(), h.end());
    }
    s.DisablementValues = a.State->DisablementValues;
    s.Keys = a.State->Keys;
    s.StateID1 = a.State->StateID1;
    s.StateID2 = a.State->StateID2;
    r.State = std::move(s);
  }
  r.Votes = a.Votes;
  r.Meta = a.Meta;
  // The update holds a plain list while the record holds an optional one: an update without
  // signatures leaves the field absent instead of giving an empty list.
  if (!a.Signatures.empty()) {
    r.Signatures.emplace();
    for (const auto& sig : a.Signatures) r.Signatures->push_back({sig.KeyID, sig.Signature});
  }
  return r;
}

}  // namespace

// Gives one log entry as a heading line and the fields that go with its kind of change. The branch
// is chosen by the text in u.Change, but the fields come from the decoded update, so optional
// fields are tested or given a default before they are used. A kind without a branch is printed as
// indented JSON.
base::Result<std::string> nlDescribeUpdate(const vav::ipnstate::LarknetLockUpdate& u, bool color) {
  lka::AUM a;
  const Blob empty;
  // An update without raw bytes is decoded as empty input, which leaves it to Unserialize to
  // accept or refuse it.
  if (base::Error err = a.Unserialize(u.Raw ? *u.Raw : empty)) {
    return base::Unexpected(base::Errorf("decoding: %w", err));
  }
  // The escapes turn the heading yellow and reset the colour before the newline. Without color
  // both are empty, so plain output holds no escape codes.
  std::string out = base::Sprintf("%supdate %s (%s)%s\n", color ? "\033[33m" : "",
                                  a.Hash().String(), u.Change, color ? "\033[0m" : "");
  const auto keyID = [&] {
    return "KeyID: llpub:" + base::HexEncode(a.KeyID.value_or(Blob{})) + "\n";
  };
  if (u.Change == "add-key") {
    if (a.Key) out += keyStanza(*a.Key, "");
  } else if (u.Change == "remove-key") {
    out += keyID();
  } else if (u.Change == "update-key") {
    out += keyID();
    if (a.Votes) out += base::Sprintf("Votes: %d\n", *a.Votes);
    if (a.Meta) out += "Metadata: " + metaText(*a.Meta) + "\n";
  } else if (u.Change == "checkpoint") {
    // Both headings of a checkpoint are printed even when the lists under them are absent, so its
    // layout stays the same.
    out += "Disablement values:\n";
    if (a.State && a.State->DisablementValues) {
      for (const auto& v : *a.State->DisablementValues) out += " - " + base::HexEncode(v) + "\n";
    }
    out += "Keys:\n";
    if (a.State && a.State->Keys) {
      for (const auto& k : *a.State->Keys) out += keyStanza(k, "  ");
    }
  } else {
    const rawAUM r = rawOf(a);
    auto js = base::json::MarshalIndent(r, "", "\t");
    if (!js) return base::Unexpected(js.error());
    out += *js + "\n\n";
  }
  return out;
}

namespace {

// Asks the daemon anew on each call and keeps nothing, so two calls in one command could see
// different states; a command should pass the status on instead of reading it twice.
base::Result<vav::ipnstate::LarknetLockStatus> readStatus(const base::Context& ctx) {
  auto st = localClient().LarknetLockStatus(ctx);
  if (!st) return base::Unexpected(fixLarkspiredConnectError(st.error()));
  return st;
}

Blob publicBytes(const types::key::NLPublic& k) { return Blob(k.Bytes().begin(), k.Bytes().end()); }

// Runs in two passes. Without --confirm it prints the plan and the command to run next, and
// changes nothing. With --confirm it makes the secrets, starts the lock and then prints the
// secrets. The tests for an enabled lock and for this node's own key come before either, so a bad
// request fails in the first pass already.
base::Error runInit(const base::Context& ctx, const std::vector<std::string>& args) {
  const lockArgsT& f = lockArgs;
  auto st = readStatus(ctx);
  if (!st) return st.error();
  if (st->Enabled) return base::NewError("larknet lock is already enabled");
  auto parsed = parseNLArgs(args, true, true);
  if (!parsed) return parsed.error();
  bool hasSelf = false;
  for (const auto& k : parsed->keys) {
    Blob id;
    if (base::Error err = lka::KeyIDOf(k, id)) return err;
    // The comparison rests on the ID of a key of kind 1 being its public key bytes, which is the
    // kind that parseNLArgs makes.
    if (id == publicBytes(st->PublicKey)) hasSelf = true;
  }
  if (!hasSelf) {
    return base::NewError(
        "the larknet lock key of the current node must be one of the trusted keys during "
        "initialization");
  }
  std::string plan = "You are initializing larknet lock with the following trusted signing keys:\n";
  for (const auto& k : parsed->keys) {
    plan += base::Sprintf(" - llpub:%x (%s key)\n", k.Public.value_or(Blob{}), kindText(k.Kind));
  }
  // Printed with and without --confirm, so the trusted keys are also listed in the run that starts
  // the lock.
  console(plan + "\n");

  if (!f.confirm) {
    std::string s = base::Sprintf("%d disablement secrets will be generated.\n", f.genDisablements);
    if (f.genSupport)
      s += "A disablement secret will be generated and transmitted to Larkspire support.\n";
    // The arguments are repeated as they were typed, with their vote counts and disablements, so
    // the printed command asks for the same thing as this one.
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    s += "\nIf this is correct, please re-run this command with the --confirm flag:\n";
    s += base::Sprintf("\t%s lock init --confirm --gen-disablements %d %s%s\n", prog(),
                       f.genDisablements, f.genSupport ? "--gen-disablement-for-support " : "",
                       joined);
    console(s);
    return nullptr;
  }

  std::string secrets = base::Sprintf(
      "%d disablement secrets have been generated and are printed below. Take note of them now, "
      "they WILL NOT be shown again.\n",
      f.genDisablements);
  // The list starts with the disablements from the command line and gets one more for each secret
  // made below. With two given, --gen-disablements 2 and the support flag, five are sent.
  std::vector<Blob> values = parsed->disablements;
  for (int64_t i = 0; i < f.genDisablements; i++) {
    Blob secret(32);
    base::CryptoRandom(secret);
    secrets += "\tdisablement-secret:" + hexUpper(secret) + "\n";
    // The KDF result goes into the request, while the secret itself goes into the text to be
    // printed.
    values.push_back(lka::DisablementKDF(secret));
  }
  // Stays empty unless the support flag is set. Unlike the other secrets, this one is passed to
  // the init call itself, beside its KDF result, and is not printed.
  Blob support;
  if (f.genSupport) {
    support.resize(32);
    base::CryptoRandom(support);
    values.push_back(lka::DisablementKDF(support));
    secrets +=
        "A disablement secret for Larkspire support has been generated and transmitted to "
        "Larkspire.\n";
  }
  auto done = localClient().LarknetLockInit(ctx, parsed->keys, values, support);
  if (!done) return done.error();
  // Printed after the call has succeeded, so a failed start does not show secrets that belong to
  // no lock. They are not stored here, so this is the one place where the user gets them.
  console(secrets);
  consoleln("Initialization complete.");
  return nullptr;
}

// Tab-separated columns: name, addresses joined by commas, stable ID and node key. A peer without
// an address list gets an empty column, so the later ones keep their places.
std::string peerLine(const vav::ipnstate::LKAPeer& p) {
  std::string ips;
  for (const auto& a : p.LarkspireIPs.value_or(std::vector<base::netip::Addr>{})) {
    ips += (ips.empty() ? "" : ",") + a.String();
  }
  return "\t" + p.Name + "\t" + ips + "\t" + p.StableID.String() + "\t" + p.NodeKey.String();
}

// Also runs for a bare "larkspire lock". The --json flag belongs to the status subcommand's flag
// set, so that form starts with statusJSON unset and prints text.
base::Error runStatus(const base::Context& ctx, const std::vector<std::string>& args) {
  if (!args.empty()) return base::NewError("larkspire lock status: unexpected argument");
  auto st = readStatus(ctx);
  if (!st) return st.error();
  if (lockArgs.statusJSON.IsSet) {
    // Version 1 is the one form there is: --json and --json=1 pass, while --json=0 and --json=2
    // are refused. --json=false leaves IsSet off and gives the text form.
    if (lockArgs.statusJSON.Version != 1) {
      return base::Errorf("unrecognised version: %d", lockArgs.statusJSON.Version);
    }
    auto js = base::json::MarshalIndent(lklockjsonv1::MakeStatusResponse(*st), "", "  ");
    if (!js) return js.error();
    outln(*js);
    return nullptr;
  }
  std::string out =
      st->Enabled ? "Larknet Lock is ENABLED.\n\n" : "Larknet Lock is NOT enabled.\n\n";
  const bool haveLockKey = !st->PublicKey.IsZero();
  // The part about this node needs an enabled lock, a node key and a lock key, as the command
  // printed below uses both keys.
  if (st->Enabled && st->NodeKey && haveLockKey) {
    if (st->NodeKeySigned) {
      out += "This node is accessible under Larknet Lock. Node signature:\n";
      // The node can count as signed without the signature being in the status; then the heading
      // stands alone.
      if (st->NodeKeySignature) out += nksText(*st->NodeKeySignature) + "\n";
    } else {
      out +=
          "This node is LOCKED OUT by Larknet Lock, and action is required to establish "
          "connectivity.\n";
      // The keys are in the order that runSign reads them: the node key first, then this node's
      // lock key as the rotation key.
      out += base::Sprintf(
          "Run the following command on a node with a trusted key:\n\tlarkspire lock sign %v %s\n",
          st->NodeKey->String(), st->PublicKey.CLIString());
    }
    out += "\n";
  }
  if (haveLockKey) {
    out += base::Sprintf("This node's larknet-lock key: %s\n\n", st->PublicKey.CLIString());
  }
  if (st->Enabled && st->TrustedKeys && !st->TrustedKeys->empty()) {
    out += "Trusted signing keys:\n";
    for (const auto& k : *st->TrustedKeys) {
      // The last column is empty for an ordinary key. It gets "(self)" for this node's key and a
      // pre-auth mark for a key that the metadata below names as one.
      std::string line = "\t" + k.Key.CLIString() + "\t" + std::to_string(k.Votes) + "\t";
      if (k.Key == st->PublicKey) line += "(self)";
      if (k.Metadata) {
        // This reads back what runWrap stored with the key. The stable ID of the auth key is there
        // when runWrap could cut it out of the key text, so the line has a form without it.
        auto p = k.Metadata->find("purpose");
        if (p != k.Metadata->end() && p->second == "pre-auth key") {
          auto id = k.Metadata->find("authkey_stableid");
          if (id != k.Metadata->end() && !id->second.empty()) {
            line += "(pre-auth key " + id->second + ")";
          } else {
            line += "(pre-auth key)";
          }
        }
      }
      out += line + "\n";
    }
  }
  if (st->Enabled && st->FilteredPeers && !st->FilteredPeers->empty()) {
    out +=
        "\nThe following nodes are locked out by larknet lock and cannot connect to other "
        "nodes:\n";
    for (const auto& p : *st->FilteredPeers) {
      // Entries are pointers and can be null; those are skipped.
      if (p) out += peerLine(*p) + "\n";
    }
  }
  Stdout->WriteString(out);
  return nullptr;
}

const char* const kNoKeys = "missing argument, expected one or more larknet lock keys";

// The key arguments of add and remove with the status of an enabled lock.
base::Result<std::pair<std::vector<lka::Key>, vav::ipnstate::LarknetLockStatus>> keysOnEnabledLock(
    const base::Context& ctx, const std::vector<std::string>& args) {
  // The arguments are checked before the daemon is asked, so a mistyped key is reported even if
  // the daemon is not running.
  auto parsed = parseNLArgs(args, true, false);
  if (!parsed) return base::Unexpected(parsed.error());
  if (parsed->keys.empty()) return base::Unexpected(base::NewError(kNoKeys));
  auto st = readStatus(ctx);
  if (!st) return base::Unexpected(st.error());
  if (!st->Enabled) return base::Unexpected(base::NewError("larknet lock is not enabled"));
  // The status is returned with the keys, so runRemove can test the trusted keys and its own key
  // without a second call.
  return std::make_pair(std::move(parsed->keys), std::move(*st));
}

base::Error runAdd(const base::Context& ctx, const std::vector<std::string>& args) {
  auto ks = keysOnEnabledLock(ctx, args);
  if (!ks) return ks.error();
  // The first list holds keys to add and the second keys to remove; runRemove passes them the
  // other way round.
  return localClient().LarknetLockModify(ctx, ks->first, {});
}

// Unless --re-sign=false is given, it first signs the affected nodes again and removes the keys
// last. An error while signing therefore leaves the trusted keys unchanged, though nodes that were
// handled before the error keep their new signatures.
base::Error runRemove(const base::Context& ctx, const std::vector<std::string>& args) {
  auto ks = keysOnEnabledLock(ctx, args);
  if (!ks) return ks.error();
  const std::vector<lka::Key>& keys = ks->first;
  const vav::ipnstate::LarknetLockStatus* st = &ks->second;
  if (st->TrustedKeys && st->TrustedKeys->size() == 1) {
    return base::NewError(
        "cannot remove the last trusted signing key; use 'larkspire lock disable' to disable "
        "larknet lock instead, or add another signing key before removing one");
  }
  if (lockArgs.reSign) {
    // The IDs are all worked out and compared before the first signature is made, so a bad key in
    // the list ends the command with nothing signed yet.
    std::vector<Blob> ids;
    for (const auto& k : keys) {
      Blob id;
      if (base::Error err = lka::KeyIDOf(k, id)) {
        return base::Errorf("computing KeyID for key %v: %w", *base::json::Marshal(k), err);
      }
      // Signing again is done by this node, so its own key cannot be among those to remove: the
      // new signatures would lose their trust in the same command.
      if (id == publicBytes(st->PublicKey)) {
        return base::NewError(
            "cannot remove local trusted signing key while resigning; run command on a "
            "different node or with --re-sign=false");
      }
      ids.push_back(std::move(id));
    }
    for (const auto& id : ids) {
      auto sigs = localClient().LarknetLockAffectedSigs(ctx, id);
      if (!sigs) return base::Errorf("affected sigs for key %X: %w", id, sigs.error());
      // Each entry is an old signature made with the key. It gives the node key to sign again and
      // the wrapping key to carry over.
      for (const auto& raw : *sigs) {
        auto sig = lka::Unserialize(raw);
        if (!sig) return base::Errorf("failed decoding signature: %w", sig.error());
        types::key::NodePublic nk;
        if (base::Error err = nk.UnmarshalBinary(sig->Pubkey)) {
          return base::Errorf("failed decoding pubkey for signature: %w", err);
        }
        const auto wrapping = lka::UnverifiedWrappingPublic(*sig);
        // The old wrapping key goes in the place where runSign passes the rotation key, so the new
        // signature names the same one as before.
        if (base::Error err =
                localClient().LarknetLockSign(ctx, nk, Blob(wrapping.begin(), wrapping.end()))) {
          return base::Errorf("failed to sign %v: %w", nk.String(), err);
        }
      }
    }
  } else if (isatty(1)) {
    // The question is asked when standard output is a terminal. With output to a pipe or a file
    // the removal goes ahead without it, so a script does not hang on a prompt.
    console(
        "Warning\nRemoval of a signing key(s) without resigning nodes (--re-sign=false)\nwill "
        "cause any nodes signed by the given key(s) to be locked out\nof the Larkspire network. "
        "Proceed with caution.\n");
    if (!YesNo("Are you sure you want to remove the signing key(s)?", true)) {
      console("aborting removal of signing key(s)\n");
      // Status 0, because saying no is the user's choice and not a failure. An error is still
      // returned, which keeps the code from reaching the removal below.
      return base::MakeError<exitStatusError>(0);
    }
  }
  return localClient().LarknetLockModify(ctx, {}, keys);
}

// Declared ahead because runSign hands auth keys to it before its definition.
base::Error runWrap(const base::Context& ctx, const std::vector<std::string>& args);

base::Error runSign(const base::Context& ctx, const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  // Resolved before anything else, so the prefix test below sees the contents of a "file:"
  // argument and not its path. Working on a copy leaves the caller's arguments as they were.
  for (auto& a : args) {
    auto v = resolveValue(ctx, a);
    if (!v) return v.error();
    a = std::move(*v);
  }
  // This comes before the count test because runWrap has its own: it takes exactly one argument,
  // where signing a node takes one or two.
  if (!args.empty() && args[0].starts_with(kAuthKeyPrefix)) return runWrap(ctx, args);
  if (args.empty() || args.size() > 2) {
    return base::NewError("usage: larkspire lock sign <node-key> [<rotation-key>]");
  }
  types::key::NodePublic nk;
  if (base::Error err = nk.UnmarshalText(args[0]))
    return base::Errorf("decoding node-key: %w", err);
  // The call gets 32 bytes in either case; without a second argument they stay zero.
  Blob rotation(32, 0);
  if (args.size() == 2) {
    types::key::NLPublic rk;
    if (base::Error err = rk.UnmarshalText(args[1])) {
      return base::Errorf("decoding rotation-key: %w", err);
    }
    rotation = publicBytes(rk);
  }
  base::Error err = localClient().LarknetLockSign(ctx, nk, rotation);
  // The error is recognised by its text, so a change in that wording would silence this hint. The
  // hint is extra: the error itself is still returned below.
  if (err && err.String().find("this node is not trusted by Larknet Lock") != std::string::npos) {
    Stderr->WriteString(
        "Error: Signing is not available on this device because it does not have a trusted "
        "larknet lock key.\n\nTry again on a signing device instead. Larknet admins can see "
        "signing devices on the admin panel.\n\n");
  }
  return err;
}

base::Error runDisable(const base::Context& ctx, const std::vector<std::string>& args) {
  auto parsed = parseNLArgs(args, false, true);
  if (!parsed) return parsed.error();
  // A key argument has already failed in the parser, as keys are not accepted here. This catches
  // no disablement at all as well as two or more.
  if (parsed->disablements.size() != 1) {
    return base::NewError("usage: larkspire lock disable <disablement-secret>");
  }
  return localClient().LarknetLockDisable(ctx, parsed->disablements[0]);
}

base::Error runLocalDisable(const base::Context& ctx, const std::vector<std::string>&) {
  return localClient().LarknetLockForceLocalDisable(ctx);
}

// Works without the daemon. The input is bare hex, without the "disablement-secret:" prefix, and
// the output carries the "disablement:" prefix, so it can be passed to lock init as it is.
base::Error runKDF(const base::Context&, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return base::NewError("usage: larkspire lock disablement-kdf <hex-encoded-disablement-secret>");
  }
  auto secret = base::HexDecode(args[0]);
  if (!secret) return secret.error();
  console("disablement:" + base::HexEncode(lka::DisablementKDF(*secret)) + "\n");
  return nullptr;
}

base::Error runLog(const base::Context& ctx, const std::vector<std::string>&) {
  auto st = readStatus(ctx);
  if (!st) return st.error();
  if (!st->Enabled) return base::NewError("Larknet Lock is not enabled");
  auto log = localClient().LarknetLockLog(ctx, int(lockArgs.logLimit));
  if (!log) return fixLarkspiredConnectError(log.error());
  // The writer and the colour choice come from one call, so escape codes are used just where that
  // writer is meant to have them.
  auto [out, color] = colorableOutput();
  if (lockArgs.logJSON.IsSet) {
    // The same rule as in runStatus: version 1 or an error. The test comes after the log has been
    // fetched, so a daemon error is reported first.
    if (lockArgs.logJSON.Version != 1) {
      return base::Errorf("unrecognised version: %d", lockArgs.logJSON.Version);
    }
    auto js = lklockjsonv1::LogJSONIndent(*log, "  ");
    if (!js) return js.error();
    out->WriteString(*js + "\n");
    return nullptr;
  }
  std::string text;
  for (const auto& u : *log) {
    // The entries are collected and written together at the end, so one that does not decode gives
    // an error and no partial log.
    auto d = nlDescribeUpdate(u, color);
    if (!d) return d.error();
    text += *d + "\n";
  }
  out->WriteString(text);
  return nullptr;
}

// Makes a new lock key pair, has the daemon wrap the auth key with the private half, adds the
// public half as a trusted key with one vote and prints the wrapped key. It is reached from
// runSign and through the lkkey-wrap word in lockCmd.
base::Error runWrap(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return base::NewError("usage: lock lkkey-wrap <larkspire pre-auth key>");
  const std::string& authKey = args[0];
  // The text "--LL" marks a key that is already wrapped. It is refused before a key pair is made
  // or the daemon is asked.
  if (authKey.find("--LL") != std::string::npos) {
    return base::NewError("Error: provided key was already wrapped");
  }
  auto st = localClient().StatusWithoutPeers(ctx);
  if (!st) return fixLarkspiredConnectError(st.error());
  const types::key::NLPrivate priv = types::key::NewNLPrivate();
  lka::Key k;
  k.Kind = 1;
  k.Votes = 1;
  k.Public = publicBytes(priv.Public());
  // Stored with the trusted key, so that its origin can be seen later: runStatus looks up
  // "purpose" and "authkey_stableid" by these exact strings, so they have to change together. The
  // wrapper's ID is empty when the status has no entry for this node.
  std::map<std::string, std::string> meta{
      {"purpose", "pre-auth key"},
      {"wrapper_stableid", st->Self ? st->Self->ID.String() : ""},
      {"wrapper_createtime", std::to_string(base::Now().Unix())},
  };
  if (authKey.starts_with(kAuthKeyPrefix)) {
    const std::string rest = authKey.substr(kAuthKeyPrefix.size());
    // The stable ID is the text between the prefix and the next dash: "k12-abc" after the prefix
    // gives "k12". With no dash, or with the dash first, there is no ID to store and the entry is
    // left out.
    const size_t dash = rest.find('-');
    if (dash != std::string::npos && dash > 0) meta["authkey_stableid"] = rest.substr(0, dash);
  }
  k.Meta = std::move(meta);
  // Wrapping comes before the new key is trusted, so a failed wrap leaves no unused key behind.
  // The result is printed last, once the lock trusts the key that it depends on.
  auto wrapped = localClient().LarknetLockWrapPreauthKey(ctx, authKey, priv);
  if (!wrapped) return base::Errorf("wrapping failed: %w", wrapped.error());
  if (base::Error err = localClient().LarknetLockModify(ctx, {k}, {})) {
    return base::Errorf("add key failed: %w", err);
  }
  console(*wrapped + "\n");
  return nullptr;
}

// One command for three stages. Without a flag it takes keys and prints a recovery blob, --cosign
// adds a signature and prints a new blob, and --finish submits the blob. The state travels from
// machine to machine as hex in the argument; nothing is kept here between the stages.
base::Error runRevoke(const base::Context& ctx, const std::vector<std::string>& args) {
  const lockArgsT& f = lockArgs;
  if (f.cosign || f.finish) {
    if (args.empty()) return base::NewError("missing argument, expected a recovery blob");
    auto raw = base::HexDecode(args[0]);
    if (!raw) return base::Errorf("parsing hex: %v", raw.error());
    lka::AUM aum;
    // Decoded before the flags are told apart, so both stages refuse a damaged blob without
    // calling the daemon's recovery routes.
    if (base::Error err = aum.Unserialize(*raw)) {
      return base::Errorf("decoding recovery AUM: %v", err);
    }
    if (f.cosign) {
      auto signedRaw = localClient().LarknetLockCosignRecoveryAUM(ctx, aum);
      if (!signedRaw) return base::Errorf("co-signing recovery AUM failed: %w", signedRaw.error());
      // The update carries the new signature from here on: a --finish in the same run submits
      // it, not the one given.
      if (base::Error err = aum.Unserialize(*signedRaw)) {
        return base::Errorf("decoding recovery AUM: %v", err);
      }
      // The printed commands carry the blob that was just signed. The next signer has to use it
      // and not the one given here, or this signature is lost from the chain.
      const std::string blob = hexUpper(*signedRaw);
      console(base::Sprintf(
          "Co-signing completed successfully.\n\nTo accumulate an additional signature, run the "
          "following command on another machine with a trusted larknet lock key:\n\t%s lock "
          "revoke-keys --cosign %s\n\nAlternatively if you are done with co-signing, complete "
          "recovery by running the following command:\n\t%s lock revoke-keys --finish %s\n",
          prog(), blob, prog(), blob));
    }
    if (f.finish) {
      if (base::Error err = localClient().LarknetLockSubmitRecoveryAUM(ctx, aum)) {
        return base::Errorf("submitting recovery AUM failed: %w", err);
      }
      consoleln("Recovery completed.");
    }
    return nullptr;
  }
  auto parsed = parseNLArgs(args, true, false);
  if (!parsed) return parsed.error();
  if (parsed->keys.empty()) return base::NewError(kNoKeys);
  std::vector<Blob> ids;
  // The route for starting a recovery takes key IDs, so a vote count given with a key has no
  // effect here.
  for (const auto& k : parsed->keys) {
    Blob id;
    if (base::Error err = lka::KeyIDOf(k, id)) return base::Errorf("generating keyID: %v", err);
    ids.push_back(std::move(id));
  }
  // Without --fork-from the hash keeps its default value and is passed on like that.
  lka::AUMHash forkFrom;
  if (!f.forkFrom.empty()) {
    // 64 characters are read as hex and give 32 bytes, which just fill h; the copy below has no
    // bound of its own and relies on this test. A text of another length is taken as the hash's
    // own text form.
    if (f.forkFrom.size() == 64) {
      auto b = base::HexDecode(f.forkFrom);
      if (!b) return base::Errorf("invalid fork-from hash: %v", b.error());
      std::array<uint8_t, 32> h{};
      std::copy(b->begin(), b->end(), h.begin());
      forkFrom = lka::AUMHash(h);
    } else if (base::Error err = forkFrom.UnmarshalText(f.forkFrom)) {
      return base::Errorf("invalid fork-from hash: %v", err);
    }
  }
  auto raw = localClient().LarknetLockGenRecoveryAUM(ctx, ids, forkFrom);
  if (!raw) return base::Errorf("generation of recovery AUM failed: %w", raw.error());
  console(base::Sprintf(
      "Run the following command on another machine with a trusted larknet lock key:\n\t%s lock "
      "revoke-keys --cosign %s\n",
      prog(), hexUpper(*raw)));
  return nullptr;
}

// Builds one subcommand with its own flag set, named after the group and the subcommand, such as
// "lock init". Callers add flags to it afterwards.
std::shared_ptr<Command> sub(std::string name, std::string usage, std::string shortHelp,
                             std::string longHelp, RunFunc run) {
  auto c = std::make_shared<Command>();
  // Copied while the other texts are moved, because the flag set's name below still needs it.
  c->Name = name;
  c->ShortUsage = std::move(usage);
  c->ShortHelp = std::move(shortHelp);
  c->LongHelp = std::move(longHelp);
  c->Flags = newFlagSet("lock " + name, StartStderr);
  c->Exec = std::move(run);
  return c;
}

}  // namespace

std::shared_ptr<Command> lockCmd() {
  lockArgsT& a = lockArgs;
  // Reset in place and not replaced, as the flags below keep pointers to these fields. Building
  // the command again therefore also clears values parsed through an earlier one.
  a = lockArgsT{};
  auto init = sub(
      "init",
      "larkspire lock init [--gen-disablement-for-support] --gen-disablements N <trusted-key>...",
      "Initialize larknet lock",
      "The 'larkspire lock init' command initializes larknet lock for the\n"
      "entire larknet. The larknet lock keys specified are those initially\n"
      "trusted to sign nodes or to make further changes to larknet lock.\n\n"
      "You can identify the larknet lock key for a node you wish to trust by\n"
      "running 'larkspire lock' on that node, and copying the node's larknet\n"
      "lock key.\n\n"
      "To disable larknet lock, use the 'larkspire lock disable' command\n"
      "along with one of the disablement secrets.\n"
      "The number of disablement secrets to be generated is specified using the\n"
      "--gen-disablements flag. Initializing larknet lock requires at least\n"
      "one disablement.\n\n"
      "If --gen-disablement-for-support is specified, an additional disablement secret\n"
      "will be generated and transmitted to Larkspire, which support can use to disable\n"
      "larknet lock. We recommend setting this flag.",
      runInit);
  // The defaults given to the flags repeat those in lockArgsT, here 1, further down true for
  // re-sign and 50 for limit, so a change has to be made in both.
  init->Flags->IntVar(&a.genDisablements, "gen-disablements", 1,
                      "number of disablement secrets to generate");
  init->Flags->BoolVar(&a.genSupport, "gen-disablement-for-support", false,
                       "generates and transmits a disablement secret for Larkspire support");
  init->Flags->BoolVar(&a.confirm, "confirm", false, "do not prompt for confirmation");

  auto status =
      sub("status", "larkspire lock status", "Output the state of larknet lock", "", runStatus);
  // The wrapper holds a pointer to statusJSON, so the parsed version ends up in lockArgs, where
  // runStatus reads it.
  status->Flags->Var(jsonoutput::FlagValue(&a.statusJSON), "json", "output in JSON format");

  auto add = sub("add", "larkspire lock add <public-key>...",
                 "Add one or more trusted signing keys to larknet lock", "", runAdd);
  auto remove = sub("remove", "larkspire lock remove [--re-sign=false] <public-key>...",
                    "Remove one or more trusted signing keys from larknet lock", "", runRemove);
  remove->Flags->BoolVar(
      &a.reSign, "re-sign", true,
      "resign signatures which would be invalidated by removal of trusted signing keys");

  auto sign =
      sub("sign", "larkspire lock sign <node-key> [<rotation-key>]\nlarkspire lock sign <auth-key>",
          "Sign a node or pre-approved auth key",
          "Either:\n"
          "  - signs a node key and transmits the signature to the coordination\n"
          "    server, or\n"
          "  - signs a pre-approved auth key, printing it in a form that can be\n"
          "    used to bring up nodes under larknet lock\n\n"
          "If any of the key arguments begin with \"file:\", the key is retrieved from\n"
          "the file at the path specified in the argument suffix.",
          runSign);
  auto disable = sub("disable", "larkspire lock disable <disablement-secret>",
                     "Consume a disablement secret to shut down larknet lock for the larknet",
                     "The 'larkspire lock disable' command uses the specified disablement\n"
                     "secret to disable larknet lock.\n\n"
                     "If larknet lock is re-enabled, new disablement secrets can be generated.\n\n"
                     "Once this secret is used, it has been distributed\n"
                     "to all nodes in the larknet and should be considered public.",
                     runDisable);
  // One text serves as both the short and the long help.
  const std::string kdfHelp =
      "Compute a disablement value from a disablement secret (advanced users only)";
  auto kdf =
      sub("disablement-kdf", "larkspire lock disablement-kdf <hex-encoded-disablement-secret>",
          kdfHelp, kdfHelp, runKDF);
  auto log = sub("log", "larkspire lock log [--limit N]", "List changes applied to larknet lock",
                 "List changes applied to larknet lock", runLog);
  log->Flags->IntVar(&a.logLimit, "limit", 50, "max number of updates to list");
  // Bound to logJSON and not to statusJSON, so runLog sees just its own flag.
  log->Flags->Var(jsonoutput::FlagValue(&a.logJSON), "json", "output in JSON format");
  auto localDisable = sub(
      "local-disable", "larkspire lock local-disable", "Disable larknet lock for this node only",
      "The 'larkspire lock local-disable' command disables larknet lock for only\n"
      "the current node.\n\n"
      "If the current node is locked out, this does not mean that it can initiate\n"
      "connections in a larknet with larknet lock enabled. Rather, this means\n"
      "that the current node will accept traffic from other nodes in the larknet\n"
      "that are locked out.",
      runLocalDisable);
  auto revoke = sub(
      "revoke-keys",
      "larkspire lock revoke-keys <larknet-lock-key>...\n  revoke-keys [--cosign] [--finish] "
      "<recovery-blob>",
      "Revoke compromised larknet-lock keys",
      "Retroactively revoke the specified larknet lock keys (llpub:abc).\n\n"
      "Revoked keys are prevented from being used in the future. Any nodes previously signed\n"
      "by revoked keys lose their authorization and must be signed again.\n\n"
      "Revocation is a multi-step process that requires several signing nodes to `--cosign` "
      "the revocation. Use `larkspire lock remove` instead if the key has not been "
      "compromised.\n\n"
      "1. To start, run `larkspire revoke-keys <llpub-keys>` with the larknet lock keys to "
      "revoke.\n"
      "2. Re-run the `--cosign` command output by `revoke-keys` on other signing nodes. Use the\n"
      "   most recent command output on the next signing node in sequence.\n"
      "3. Once the number of `--cosign`s is greater than the number of keys being revoked,\n"
      "   run the command one final time with `--finish` instead of `--cosign`.",
      runRevoke);
  revoke->Flags->BoolVar(&a.cosign, "cosign", false,
                         "continue generating the recovery using the larknet lock key on this "
                         "device and the provided recovery blob");
  revoke->Flags->BoolVar(&a.finish, "finish", false,
                         "finish the recovery process by transmitting the revocation");
  revoke->Flags->StringVar(&a.forkFrom, "fork-from", "",
                           "parent AUM hash to rewrite from (advanced users only)");

  auto c = std::make_shared<Command>();
  c->Name = "lock";
  c->ShortUsage = "larkspire lock <subcommand> [arguments...]";
  c->ShortHelp = "Manage larknet lock";
  c->LongHelp = "Manage larknet lock";
  c->Flags = newFlagSet("lock", StartStderr);
  // jsonDocsWalk goes through this list in order, so the order here is also that of the JSON docs.
  c->Subcommands = {init, status, add, remove, sign, disable, kdf, log, localDisable, revoke};
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Error {
    // Handled here and not as an entry in the list above, so the JSON docs do not show it. It
    // needs at least one more argument; alone it ends in the unknown subcommand error below.
    if (args.size() >= 2 && args[0] == "lkkey-wrap") {
      // The word itself is dropped, so runWrap gets the same arguments as when runSign calls it.
      return runWrap(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // No arguments at all means the status; anything else that gets here is not a known
    // subcommand, and the error names its first word.
    if (args.empty()) return runStatus(ctx, args);
    return base::Errorf("larkspire lock: unknown subcommand: %s", args[0]);
  };
  return c;
}

}  // namespace cmd::larkspire::cli
