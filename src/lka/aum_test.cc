// Updates in their canonical bytes: the encoding's exact form, decoding of non-canonical input
// to the same identity, what signatures change, and the decoder's limits.
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/blake2s.h"
#include "base/encoding.h"
#include "lka/aum.h"
#include "lka/cbor2_test.h"

namespace lka {
namespace {

// Dereferences the result unchecked, so s must be valid hexadecimal.
std::vector<uint8_t> hex(std::string_view s) { return *base::HexDecode(s); }

// The update that the expected bytes and both Python snippets below spell out; a change here has
// to be made in all three.
AUM checkpoint() {
  AUM a;
  a.MessageKind = AUMCheckpoint;
  State s;
  s.DisablementValues = {std::vector<uint8_t>(32, 0xd1)};
  Key k;
  k.Kind = 1;
  k.Votes = 2;
  k.Public = std::vector<uint8_t>(32, 0x11);
  // Given as bb then a, but written as a then bb, since the encoded key 6161 sorts before 626262.
  k.Meta = {{{"bb", "2"}, {"a", "1"}}};
  s.Keys = {k};
  // Too large for one byte, so it is written as 19 012c, a two-byte integer.
  s.StateID1 = 300;
  a.State = s;
  return a;
}

TEST(AUM, CanonicalBytesAndRoundTrip) {
  AUM genesis;
  // The bytes read a2, a map of two pairs, then 01 03 for the kind and 02 f6 for the null parent.
  genesis.MessageKind = AUMNoOp;
  // The absent parent is written as null; nothing optional is written.
  EXPECT_EQ(base::HexEncode(genesis.Serialize()),
            "a20103"
            "02f6");
  genesis.KeyID = std::vector<uint8_t>{};  // empty: left out like absent
  // Makes Meta present with no entries, the map's counterpart of the empty key ID above.
  genesis.Meta.emplace();
  EXPECT_EQ(base::HexEncode(genesis.Serialize()), "a2010302f6");

  AUM remove;
  remove.MessageKind = AUMRemoveKey;
  remove.PrevAUMHash = std::vector<uint8_t>(32, 0xaa);
  remove.KeyID = std::vector<uint8_t>{1, 2};
  remove.Votes = 0;  // present zero is written
  // Shows up in the full bytes as field 23, hexadecimal 17, but not in the SigHash comparison
  // further down, whose Python map rm has no key 23.
  remove.Signatures = {{std::vector<uint8_t>{9}, std::vector<uint8_t>{8, 7}}};
  // a5 opens five pairs: kind 2, the parent as 58 20 and 32 bytes, the key ID as 42 and two bytes,
  // votes 0, and a list of one signature, itself a map of two byte strings.
  EXPECT_EQ(base::HexEncode(remove.Serialize()),
            "a5"
            "0102"
            "025820" +
                std::string(64, 'a') +
                "04420102"
                "0600"
                "1781a2014109024208"
                "07");

  // The checkpoint's state: keys 1 to 3 always (null when absent), meta keys by encoded order.
  AUM cp = checkpoint();
  // Repeats one byte's digits, so rep("d1", 32) stands for a 32-byte value.
  auto rep = [](std::string_view b, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += b;
    return s;
  };
  // The state under key 5 opens with a4, four pairs and not five, because StateID2 is zero and
  // left out. Its key entry is also a map of four: kind, votes, public part and, under 0c, the
  // metadata.
  EXPECT_EQ(base::HexEncode(cp.Serialize()),
            "a3"
            "0105"
            "02f6"
            "05a4"
            "01f6"
            "0281"
            "5820" +
                rep("d1", 32) +
                "0381a4"
                "0101"
                "0202"
                "03"
                "5820" +
                rep("11", 32) +
                "0ca2"
                "6161"
                "6131"
                "626262"
                "6132"
                "0419012c");
  // Builds the same structure with Python's cbor2, so the expected bytes are confirmed by a second
  // encoder and not by the literal above alone.
  EXPECT_EQ(
      base::HexEncode(cp.Serialize()),
      testing::Python("import cbor2; k={1:1,2:2,3:bytes([0x11]*32),12:{\"bb\":\"2\",\"a\":\"1\"}}; "
                      "d={1:5,2:None,5:{1:None,2:[bytes([0xd1]*32)],3:[k],4:300}}; "
                      "print(cbor2.dumps(d, canonical=True).hex())"));
  // Identity and signed hashes: BLAKE2s-256 of the canonical bytes, as base32 without padding.
  EXPECT_EQ(cp.Hash().String() + " " + remove.SigHash().String(),
            testing::Python("import cbor2,hashlib,base64\n"
                            "def h(d): return base64.b32encode(hashlib.blake2s(cbor2.dumps(d, "
                            "canonical=True)).digest()).decode().rstrip(\"=\")\n"
                            "k={1:1,2:2,3:bytes([0x11]*32),12:{\"bb\":\"2\",\"a\":\"1\"}}\n"
                            "cp={1:5,2:None,5:{1:None,2:[bytes([0xd1]*32)],3:[k],4:300}}\n"
                            "rm={1:2,2:bytes([0xaa]*32),4:bytes([1,2]),6:0}\n"
                            "print(h(cp), h(rm))"));
  // Compares bytes and not the updates themselves: genesis holds a present but empty KeyID and
  // Meta, which the encoding leaves out, so they come back absent and == would fail.
  for (const AUM& a : {genesis, remove, cp}) {
    AUM back;
    ASSERT_EQ(back.Unserialize(a.Serialize()), nullptr);
    EXPECT_EQ(back.Serialize(), a.Serialize());
  }
}

TEST(AUM, HashesComeFromTheCanonicalForm) {
  // Keys out of order and a kind written in two bytes: decodes, and its identity is that of the
  // canonical re-encoding, not a digest of the received bytes.
  const std::vector<uint8_t> loose = hex("a202f6011803");
  AUM a;
  ASSERT_EQ(a.Unserialize(loose), nullptr);
  EXPECT_EQ(a.MessageKind, AUMNoOp);
  // Field 1 moves to the front and 18 03 shrinks to 03, so six received bytes become five.
  EXPECT_EQ(a.Serialize(), hex("a2010302f6"));
  base::crypto::Blake2s h;
  h.Write(loose);
  // Digests the received bytes directly. If Hash did the same, one update could go by several
  // identities.
  EXPECT_NE(a.Hash(), AUMHash(h.Sum()));
  AUM canon;
  ASSERT_EQ(canon.Unserialize(hex("a2010302f6")), nullptr);
  EXPECT_EQ(a.Hash(), canon.Hash());

  // A signature changes the identity, not what signatures sign.
  const AUMHash id = a.Hash(), signed_ = a.SigHash();
  a.Signatures.push_back({std::vector<uint8_t>(32, 1), std::vector<uint8_t>(64, 2)});
  EXPECT_NE(a.Hash(), id);
  EXPECT_EQ(a.SigHash(), signed_);

  // The parent: none for a genesis or an empty hash, a short one zero-filled.
  EXPECT_FALSE(a.Parent().second);
  // Parent reads this as no parent, although StaticValidate refuses the same value.
  a.PrevAUMHash = std::vector<uint8_t>{};
  EXPECT_FALSE(a.Parent().second);
  a.PrevAUMHash = std::vector<uint8_t>{7};
  auto [parent, ok] = a.Parent();
  EXPECT_TRUE(ok);
  std::array<uint8_t, 32> want{};
  want[0] = 7;
  EXPECT_EQ(parent, AUMHash(want));
}

TEST(AUM, DecoderRefusesWhatItMust) {
  const std::string canonical = "a2010302f6";
  // 16 nested lists inside an unknown key's value: one level too deep.
  std::string nested = "a3010302f618ff";
  // Every 81 opens a list of one element. The outer map is the first level, so 16 lists reach
  // level 17.
  for (int i = 0; i < 16; i++) nested += "81";
  // The innermost element completes the input, which leaves the depth as the only reason to refuse
  // it.
  nested += "00";
  // Rows are named for the one property they test. For example, 190100 is 256, one more than
  // AUMKind can hold, and 581f announces 31 bytes where a hash needs 32.
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"canonical", canonical, true},
      {"unknown integer and text keys ignored", "a4010302f6186300616101", true},
      {"duplicate key", "a3010302f60104", false},
      {"duplicate text key", "a4010302f6616100616100", false},
      {"duplicate key inside an ignored value", "a3010302f66161a2000000 00", false},
      {"indefinite-length map", "bf010302f6ff", false},
      {"tag", "a201c10302f6", false},
      {"truncated", "a2010302", false},
      {"trailing bytes", "a2010302f600", false},
      {"nested deeper than 16", nested, false},
      {"kind over 255", "a201190100 02f6", false},
      {"text where bytes belong", "a20103026161", false},
      {"bad UTF-8 in meta", "a3010402f607a16161 61ff", false},
      {"not a map", "80", false},
      {"state hash of 31 bytes", "a3010502f605a101581f" + std::string(62, '0'), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in;
    // Spaces in the inputs only group digits for the reader and are dropped before decoding.
    for (char ch : c.in)
      if (ch != ' ') in += ch;
    auto b = base::HexDecode(in);
    // Stops the test on a mistyped row before *b is used below, so it can't pass as a refusal by
    // the decoder.
    ASSERT_TRUE(b) << in;
    AUM a;
    // Unserialize returns null on success, so one comparison covers accepted and refused rows.
    EXPECT_EQ(a.Unserialize(*b) == nullptr, c.ok);
  }
  // An array over 4096 elements is refused before anything is allocated for it.
  AUM a;
  // Field 23 announces 2147483647 elements in an input of 11 bytes that holds none of them.
  EXPECT_NE(a.Unserialize(hex("a3010302f6179a7fffffff")), nullptr);
}

TEST(AUM, StaticValidate) {
  // One vote makes the key valid by default. b fills the public part, so key(1) and key(1, 3) have
  // the same ID although their votes differ.
  auto key = [](uint8_t b, uint64_t votes = 1) {
    Key k;
    k.Kind = 1;
    k.Votes = votes;
    k.Public = std::vector<uint8_t>(32, b);
    return k;
  };
  // A state that passes with one value and one key. The checkpoint cases spoil one part of it, so
  // the error they expect comes from that part.
  auto cpState = [&] {
    State s;
    s.DisablementValues = {std::vector<uint8_t>(32, 1)};
    s.Keys = {key(1)};
    return s;
  };
  // One value for each number, filled with that byte, so equal numbers give equal values.
  auto dv = [](std::initializer_list<int> bs) {
    std::vector<std::vector<uint8_t>> v;
    for (int b : bs) v.push_back(std::vector<uint8_t>(32, uint8_t(b)));
    return v;
  };
  // An empty err means the update must pass. Some edits capture the helper lambdas above by
  // reference, which works because the table is used only inside this test.
  struct Case {
    const char* name;
    AUMKind kind;
    std::function<void(AUM&)> edit;
    std::string err;
  } cases[] = {
      {"add-key", AUMAddKey, [&](AUM& a) { a.Key = key(1); }, ""},
      {"add-key without key", AUMAddKey, [](AUM&) {}, "AddKey AUMs must contain a key"},
      {"add-key with an empty key ID", AUMAddKey,
       [&](AUM& a) {
         a.Key = key(1);
         // Present but empty is enough for add-key to refuse it.
         a.KeyID = std::vector<uint8_t>{};
       },
       "AddKey AUMs may only specify a Key"},
      {"add-key of a bad key", AUMAddKey, [&](AUM& a) { a.Key = key(1, 0); },
       "key votes must be non-zero"},
      {"empty parent", AUMNoOp, [](AUM& a) { a.PrevAUMHash = std::vector<uint8_t>{}; },
       "absent parent must be represented by a nil slice"},
      {"short signature key", AUMNoOp,
       [](AUM& a) {
         // The first signature has the right lengths, 32 and 64, so the error must name index 1,
         // where only the key ID is short.
         a.Signatures = {{std::vector<uint8_t>(32), std::vector<uint8_t>(64)},
                         {std::vector<uint8_t>(31), std::vector<uint8_t>(64)}};
       },
       "signature 1 has missing keyID or malformed signature"},
      {"remove-key without key ID", AUMRemoveKey, [](AUM& a) { a.KeyID = std::vector<uint8_t>{}; },
       "RemoveKey AUMs must specify a key ID"},
      {"remove-key with votes", AUMRemoveKey,
       [](AUM& a) {
         a.KeyID = std::vector<uint8_t>(32, 1);
         a.Votes = 1;
       },
       "RemoveKey AUMs may only specify a KeyID"},
      {"update-key to zero votes", AUMUpdateKey,
       [](AUM& a) {
         a.KeyID = std::vector<uint8_t>(32, 1);
         a.Votes = 0;
       },
       ""},
      {"update-key with nothing", AUMUpdateKey,
       [](AUM& a) { a.KeyID = std::vector<uint8_t>(32, 1); },
       "UpdateKey AUMs must contain an update to votes or key metadata"},
      {"update-key with a key", AUMUpdateKey,
       [&](AUM& a) {
         a.KeyID = std::vector<uint8_t>(32, 1);
         // A present but empty Meta satisfies the check for votes or metadata, so validation gets
         // as far as refusing the key.
         a.Meta.emplace();
         a.Key = key(2);
       },
       "UpdateKey AUMs may only specify KeyID, Votes, and Meta"},
      {"checkpoint", AUMCheckpoint, [&](AUM& a) { a.State = cpState(); }, ""},
      {"checkpoint without state", AUMCheckpoint, [](AUM&) {},
       "Checkpoint AUMs must specify the state"},
      {"checkpoint with an empty key ID", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         a.KeyID = std::vector<uint8_t>{};
       },
       "Checkpoint AUMs may only specify State"},
      {"checkpoint naming a parent", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         // A zero hash, but present; the check looks at presence and not at the value.
         a.State->LastAUMHash = AUMHash();
       },
       "checkpoint state: cannot specify a parent AUM"},
      {"checkpoint without disablement values", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         a.State->DisablementValues->clear();
       },
       "checkpoint state: at least one disablement secret required"},
      {"checkpoint with 33 values", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         // cpState already holds the value 1, so 2 to 33 bring the total to 33, one over the
         // limit.
         for (int i = 2; i <= 33; i++)
           a.State->DisablementValues->push_back(std::vector<uint8_t>(32, uint8_t(i)));
       },
       "checkpoint state: too many disablement values (33, max 32)"},
      {"checkpoint with a short value", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         // Index 0 is valid and differs from this value, so the loop reaches index 1 and reports
         // its length.
         a.State->DisablementValues->push_back(std::vector<uint8_t>(31));
       },
       "checkpoint state: disablement[1]: invalid length (got 31, want 32)"},
      {"checkpoint with equal values at 1 and 3", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         a.State->DisablementValues = dv({1, 2, 3, 2});
       },
       "checkpoint state: disablement[1]: duplicates disablement[3]"},
      {"checkpoint without keys", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         a.State->Keys->clear();
       },
       "checkpoint state: at least one key is required"},
      {"checkpoint with 513 keys", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         // With the key from cpState this makes 513. The added keys are all equal, but the count
         // is checked before duplicates, so the count is reported.
         for (int i = 0; i < 512; i++) a.State->Keys->push_back(key(2));
       },
       "checkpoint state: too many keys (513, max 512)"},
      {"checkpoint with a bad key", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         // Key 0 is valid, so the weight of 5000 is reported for index 1.
         a.State->Keys->push_back(key(2, 5000));
       },
       "checkpoint state: key[1]: excessive key weight: 5000 > 4096"},
      {"checkpoint with a key twice", AUMCheckpoint,
       [&](AUM& a) {
         a.State = cpState();
         a.State->Keys->push_back(key(2));
         // Shares its ID with key 0 in spite of the three votes. The different key between them
         // makes the error name 0 and 2.
         a.State->Keys->push_back(key(1, 3));
       },
       "checkpoint state: key[0]: duplicates key[2]"},
      {"unknown kind", 9, [&](AUM& a) { a.Votes = 1; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AUM a;
    a.MessageKind = c.kind;
    // Set before the edit, so a case can replace it, as the one with an empty parent does.
    a.PrevAUMHash = std::vector<uint8_t>(32, 7);
    c.edit(a);
    base::Error err = a.StaticValidate();
    EXPECT_EQ(err ? err.String() : "", c.err);
  }
}

}  // namespace
}  // namespace lka
