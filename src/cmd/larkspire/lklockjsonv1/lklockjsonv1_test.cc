// The status and log documents: which keys are written when, the key texts, and a log whose
// entry does not match its hash.
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cmd/larkspire/lklockjsonv1/entry_test.h"
#include "lka/nks.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace cmd::larkspire::lklockjsonv1 {
namespace {

using Blob = std::vector<uint8_t>;

// The compact form, so expected strings hold no line breaks or indent.
std::string JSON(const auto& v) { return *base::json::Marshal(v); }

// The object's keys, sorted.
std::vector<std::string> keysOf(const std::string& js) {
  base::json::Value v;
  EXPECT_EQ(base::json::Unmarshal(js, v), nullptr) << js;
  std::vector<std::string> out;
  // Any other kind of value gives an empty list, so the caller's comparison fails with the text
  // shown.
  if (v.kind() != base::json::Value::Kind::kObject) return out;
  for (const auto& [k, _] : v.AsObject()) out.push_back(k);
  return out;
}

// Compares the whole text, which pins the order of the keys as well as their presence.
TEST(StatusResponse, DisabledHoldsOnlyTheKeys) {
  vav::ipnstate::LarknetLockStatus st;
  st.PublicKey = types::key::NLPublicFromEd25519Unsafe(Blob(32, 0xab));
  st.NodeKey = types::key::NodePublicFromRaw32(Blob(32, 0xcd));
  // Set on purpose, yet missing from the expected text: the disabled path returns before it copies
  // this member.
  st.NodeKeySigned = false;
  const std::string js = JSON(MakeStatusResponse(st));
  EXPECT_EQ(js, "{\"SchemaVersion\":\"1\",\"Enabled\":false,\"PublicKey\":\"llpub:" +
                    base::HexEncode(Blob(32, 0xab)) +
                    "\",\"NodeKey\":\"nodekey:" + base::HexEncode(Blob(32, 0xcd)) + "\"}");
  // Without keys: envelope and Enabled only.
  EXPECT_EQ(JSON(MakeStatusResponse({})), "{\"SchemaVersion\":\"1\",\"Enabled\":false}");
}

// Covers the enabled path: which top-level keys appear, and the exact text of one visible peer
// with a nested signature.
TEST(StatusResponse, EnabledLists) {
  vav::ipnstate::LarknetLockStatus st;
  st.Enabled = true;
  st.Head = std::array<uint8_t, 32>{};
  (*st.Head)[0] = 1;
  st.TrustedKeys = std::vector<vav::ipnstate::LKAKey>{
      {.Kind = "25519",
       .Key = types::key::NLPublicFromEd25519Unsafe(Blob(32, 1)),
       .Metadata = std::map<std::string, std::string>{{"purpose", "pre-auth key"}},
       .Votes = 2}};
  // A visible peer with a rotation signature nesting a direct one.
  auto p = std::make_shared<vav::ipnstate::LKAPeer>();
  p->Name = "a.example.";
  p->StableID = larkcfg::StableNodeID("nA");
  p->LarkspireIPs = std::vector{*base::netip::ParseAddr("100.64.0.1")};
  // This outer signature gets no wrapping key, so the one expected on it below must come from the
  // nested signature.
  p->NodeKeySignature.SigKind = lka::SigRotation;
  p->NodeKeySignature.Pubkey = Blob(2, 9);
  // Three ff bytes are 24 set bits, or four groups of value 63, which the URL alphabet writes as
  // "____".
  p->NodeKeySignature.Signature = Blob(3, 0xff);
  p->NodeKeySignature.Nested = std::make_shared<lka::NodeKeySignature>();
  p->NodeKeySignature.Nested->SigKind = lka::SigDirect;
  p->NodeKeySignature.Nested->KeyID = Blob(2, 7);
  p->NodeKeySignature.Nested->WrappingPubkey = Blob(2, 8);
  st.VisiblePeers = std::vector{p};
  const StatusResponse doc = MakeStatusResponse(st);
  const std::string js = JSON(doc);
  // PublicKey, NodeKey, NodeKeySignature and State are missing because st leaves them unset or 0.
  // FilteredPeers is there although st has no such list.
  EXPECT_EQ(keysOf(js),
            (std::vector<std::string>{"Enabled", "FilteredPeers", "Head", "NodeKeySigned",
                                      "SchemaVersion", "TrustedKeys", "VisiblePeers"}))
      << js;
  // False is still written, because an enabled lock sets the optional; only an unset one drops the
  // key.
  EXPECT_NE(js.find("\"NodeKeySigned\":false"), std::string::npos);
  EXPECT_NE(js.find("\"FilteredPeers\":[]"), std::string::npos);
  EXPECT_NE(js.find("\"Meta\":{\"purpose\":\"pre-auth key\"}"), std::string::npos) << js;
  EXPECT_NE(js.find("\"Head\":\"" + lka::AUMHash(*st.Head).String() + "\""), std::string::npos);
  const std::string peer = JSON(doc.VisiblePeers->at(0));
  // The base members come first and flat, then the signature. The nested one has no PublicKey, as
  // its Pubkey is empty, but keeps its empty Signature, which has no omit option.
  EXPECT_EQ(
      peer,
      "{\"ID\":\"nA\",\"DNSName\":\"a.example.\",\"LarkspireIPs\":[\"100.64.0.1\"],"
      "\"NodeKey\":\"nodekey:" +
          base::HexEncode(Blob(32, 0)) +
          "\",\"NodeKeySignature\":{\"SigKind\":\"rotation\",\"PublicKey\":\"llpub:0909\","
          "\"Signature\":\"____\",\"Nested\":{\"SigKind\":\"direct\",\"KeyID\":\"llpub:0707\","
          "\"Signature\":\"\",\"WrappingPublicKey\":\"llpub:0808\"},"
          "\"WrappingPublicKey\":\"llpub:0808\"}}");
}

// Builds a two-entry log, a checkpoint and a key removal that names it as parent, and checks each
// update's exact JSON.
TEST(LogResponse, GenesisAndKeyUpdates) {
  lka::AUM genesis;
  genesis.MessageKind = lka::AUMCheckpoint;
  // DisablementValues and LastAUMHash are left unset: the first is expected as null, the second as
  // no key at all.
  genesis.State = lka::State{};
  genesis.State->Keys =
      std::vector<lka::Key>{{.Kind = 1, .Votes = 1, .Public = Blob(32, 3), .Meta = {}}};
  genesis.State->StateID1 = 5;
  genesis.State->StateID2 = 6;
  lka::AUM remove;
  remove.MessageKind = lka::AUMRemoveKey;
  const auto gh = genesis.Hash().Bytes();
  // The parent link is the genesis hash as raw bytes; the document shows it in the text form of
  // genesis.Hash().
  remove.PrevAUMHash = std::vector<uint8_t>(gh.begin(), gh.end());
  remove.KeyID = Blob(32, 3);
  // fb fb splits into 62, 63 and 44, the last padded with two zero bits, so the text is "-_s="
  // with padding.
  remove.Signatures = {{.KeyID = Blob(1, 4), .Signature = Blob(2, 0xfb)}};
  // Newest first, so Messages[0] is the removal and Messages[1] the genesis.
  auto doc = MakeLogResponse({testing::EntryOf(remove), testing::EntryOf(genesis)});
  ASSERT_TRUE(doc) << doc.error().String();
  const std::string js = JSON(*doc);
  ASSERT_EQ(doc->Messages.size(), 2u);
  // Key, State, Votes and Meta were never set, so none of them has a key here.
  EXPECT_EQ(JSON(doc->Messages[0].AUM),
            "{\"MessageKind\":\"remove-key\",\"PrevAUMHash\":\"" + genesis.Hash().String() +
                "\",\"KeyID\":\"llpub:" + base::HexEncode(Blob(32, 3)) +
                "\",\"Signatures\":[{\"KeyID\":\"llpub:04\",\"Signature\":\"-_s=\"}]}");
  EXPECT_EQ(JSON(doc->Messages[1].AUM),
            "{\"MessageKind\":\"checkpoint\",\"State\":{\"DisablementValues\":null,\"Keys\":[{"
            "\"Kind\":\"25519\",\"Votes\":1,\"Public\":\"llpub:" +
                base::HexEncode(Blob(32, 3)) + "\"}],\"StateID1\":5,\"StateID2\":6}}");
  EXPECT_EQ(doc->Messages[1].Hash, genesis.Hash().String());
  // Raw must encode the serialized bytes exactly, so a reader can decode and hash the update
  // again.
  EXPECT_EQ(doc->Messages[1].Raw, base::Base64::URL.Encode(genesis.Serialize()));

  // Messages has no omit option, so an empty log still writes [].
  EXPECT_EQ(JSON(*MakeLogResponse({})), "{\"SchemaVersion\":\"1\",\"Messages\":[]}");
}

// Both failures of decodeEntry: a hash that does not match, then bytes that do not decode.
TEST(LogResponse, BadEntriesFailTheWholeDocument) {
  lka::AUM noop;
  noop.MessageKind = lka::AUMNoOp;
  auto wrong = testing::EntryOf(noop);
  // Flips one bit of the stored hash and leaves the bytes alone, so decoding succeeds and only the
  // comparison can fail.
  wrong.Hash[31] ^= 0x80;
  // The good entry comes first, to show that messages already converted are not returned once a
  // later one fails.
  auto doc = MakeLogResponse({testing::EntryOf(noop), wrong});
  ASSERT_FALSE(doc);
  // "got" is the hash computed from the update, "want" the altered one stored in the entry.
  EXPECT_EQ(doc.error().String(), "incorrect AUM hash: got " + noop.Hash().String() + ", want " +
                                      lka::AUMHash(wrong.Hash).String());
  auto junk = testing::EntryOf(noop);
  junk.Raw = Blob{0xff, 0x00};
  doc = MakeLogResponse({junk});
  ASSERT_FALSE(doc);
  // Only the prefix is compared, as the rest is the decoder's own text.
  EXPECT_TRUE(doc.error().String().starts_with("decoding: ")) << doc.error().String();
}

// The one-pass writer writes what the records' indented JSON holds, byte for byte: every kind of
// update, absent and empty optional fields, texts that need escaping, unknown kinds, an empty
// log; and it fails where the records fail, with the same text.
TEST(LogResponse, OnePassWriterMatchesTheRecords) {
  // Failures are turned into text as well, so one equality check covers both documents and errors.
  auto indented = [](const std::vector<vav::ipnstate::LarknetLockUpdate>& log) {
    auto doc = MakeLogResponse(log);
    if (!doc) return "error: " + doc.error().String();
    return *base::json::MarshalIndent(*doc, "", "  ");
  };
  auto onePass = [](const std::vector<vav::ipnstate::LarknetLockUpdate>& log) {
    auto js = LogJSONIndent(log, "  ");
    return js ? *js : "error: " + js.error().String();
  };
  // Mixes characters JSON encoders treat specially: angle brackets, ampersand, quotes, line break,
  // tab, a control byte, an accented letter and U+2028.
  const std::map<std::string, std::string> meta{{"a<b>&c", "\"quoted\"\n\t\x01"},
                                                {"z", "caf\xc3\xa9 \xe2\x80\xa8"}};
  std::vector<lka::AUM> chain;
  // Links each update to the hash of the last one in the chain. The signature is filled with the
  // chain length, 0 for the genesis and 1 for the next, so signatures differ.
  auto next = [&chain](lka::AUM a) {
    if (!chain.empty()) {
      const auto h = chain.back().Hash().Bytes();
      a.PrevAUMHash = Blob(h.begin(), h.end());
    }
    a.Signatures = {{.KeyID = Blob(32, 1), .Signature = Blob(64, uint8_t(chain.size()))}};
    chain.push_back(std::move(a));
  };
  lka::AUM genesis;
  genesis.MessageKind = lka::AUMCheckpoint;
  genesis.State = lka::State{};
  genesis.State->DisablementValues = std::vector<Blob>{Blob(32, 3), Blob(32, 4)};
  // The second key covers the edge cases: a kind of 9, no public key, which gives "llpub:", and an
  // empty Meta, which gives {} rather than no key.
  genesis.State->Keys =
      std::vector<lka::Key>{{.Kind = 1, .Votes = 1, .Public = Blob(32, 3), .Meta = meta},
                            {.Kind = 9,
                             .Votes = 0,
                             .Public = std::nullopt,
                             .Meta = std::map<std::string, std::string>{}}};
  genesis.State->StateID1 = 5;
  next(genesis);
  lka::AUM add;
  add.MessageKind = lka::AUMAddKey;
  add.Key = lka::Key{.Kind = 1, .Votes = 3, .Public = Blob(32, 7), .Meta = {}};
  next(add);
  lka::AUM update;
  update.MessageKind = lka::AUMUpdateKey;
  update.KeyID = Blob(32, 7);
  update.Votes = 2;
  update.Meta = meta;
  next(update);
  lka::AUM remove;
  remove.MessageKind = lka::AUMRemoveKey;
  remove.KeyID = Blob(32, 7);
  next(remove);
  // next took its argument by value, so genesis still has no signatures or parent, and the copy
  // gets its own.
  lka::AUM checkpoint = genesis;
  checkpoint.State->LastAUMHash = chain.back().Hash();
  // An empty list here and unset Keys below make this state write [] and null, where the genesis
  // has filled lists.
  checkpoint.State->DisablementValues = std::vector<Blob>{};
  checkpoint.State->Keys = std::nullopt;
  next(checkpoint);
  lka::AUM odd;
  odd.MessageKind = 42;
  // Present but zero, so both writers must leave the Votes key out.
  odd.Votes = 0;
  next(odd);
  lka::AUM bare;
  bare.MessageKind = lka::AUMNoOp;
  // Kept out of next, which would replace this parent with a full hash.
  bare.PrevAUMHash = Blob(3, 1);  // shorter than a hash
  std::vector<vav::ipnstate::LarknetLockUpdate> log;
  // Inserting at the front turns the oldest-first chain into the newest-first order of a log.
  for (const auto& a : chain) log.insert(log.begin(), testing::EntryOf(a));
  log.push_back(testing::EntryOf(bare));

  // Needed before the comparison: if both sides failed alike, their equal error texts would pass
  // it.
  ASSERT_FALSE(onePass(log).starts_with("error: ")) << onePass(log);
  EXPECT_EQ(onePass(log), indented(log));
  EXPECT_EQ(onePass({}), indented({}));
  EXPECT_EQ(onePass({log[0]}), indented({log[0]}));
  auto wrong = log;
  // Index 2 is the removal: the log begins with odd, checkpoint, remove. Good entries before it
  // mean the one-pass writer has already written text when it fails.
  wrong[2].Hash[0] ^= 1;
  EXPECT_EQ(onePass(wrong), indented(wrong));
  EXPECT_TRUE(onePass(wrong).starts_with("error: incorrect AUM hash"));
  // The hash is still wrong, but the expected error changes, because decoding the missing bytes
  // fails before any hash is compared.
  wrong[2].Raw.reset();
  EXPECT_EQ(onePass(wrong), indented(wrong));
  EXPECT_TRUE(onePass(wrong).starts_with("error: decoding: "));
}

}  // namespace
}  // namespace cmd::larkspire::lklockjsonv1
