// The authority state: key validation, lookup, applying each kind of update with its refusals,
// and the disablement derivation against the argon2 command line.
#include "lka/state.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "lka/cbor2_test.h"
#include "lka/disablement_salt.h"

namespace lka {
namespace {

using Blob = std::vector<uint8_t>;

// A key that passes StaticValidate. Its identifier is its public bytes, so Blob(32, b) names it in
// lookups and in KeyID, and two keys with the same b count as one key whatever their votes.
Key key(uint8_t b, uint64_t votes = 1) {
  Key k;
  k.Kind = 1;
  k.Votes = votes;
  k.Public = Blob(32, b);
  return k;
}

TEST(Key, ValidationAndID) {
  struct Case {
    std::function<void(Key&)> edit;
    std::string err;
  } cases[] = {
      {[](Key&) {}, ""},
      {[](Key& k) { k.Votes = 4096; }, ""},
      {[](Key& k) { k.Votes = 4097; }, "excessive key weight: 4097 > 4096"},
      {[](Key& k) { k.Votes = 0; }, "key votes must be non-zero"},
      {[](Key& k) {
         // 100 bytes of key and 412 of value make 512, the largest total allowed.
         k.Meta = {{{std::string(100, 'k'), std::string(412, 'v')}}};
       },
       ""},
      {[](Key& k) {
         k.Meta = {{{std::string(100, 'k'), std::string(413, 'v')}}};
       },
       "key metadata too big (513 > 512)"},
      {[](Key& k) { k.Kind = 0; }, "unrecognized key kind: invalid"},
      {[](Key& k) { k.Kind = 7; }, "unrecognized key kind: Key?<7>"},
      // The public key's length is left to verification.
      {[](Key& k) { k.Public = Blob(3, 1); }, ""},
      // Votes are checked before the kind.
      {[](Key& k) { k.Kind = 2, k.Votes = 0; }, "key votes must be non-zero"},
  };
  for (const auto& c : cases) {
    Key k = key(1);
    c.edit(k);
    base::Error err = StaticValidate(k);
    EXPECT_EQ(err ? err.String() : "", c.err);
  }
  Blob id;
  ASSERT_EQ(KeyIDOf(key(5), id), nullptr);
  EXPECT_EQ(id, Blob(32, 5));
  Key bad = key(5);
  // KeyIDOf says "unknown" where StaticValidate says "unrecognized", so the message tells which of
  // the two refused a key.
  bad.Kind = 2;
  EXPECT_EQ(KeyIDOf(bad, id).String(), "unknown key kind: Key?<2>");
}

// No LastAUMHash is set, so any update may follow this state. A checkpoint must repeat the state
// IDs 11 and 22.
State twoKeys() {
  State s;
  s.DisablementValues = {Blob(32, 0xd0)};
  s.Keys = {key(1), key(2, 3)};
  s.StateID1 = 11;
  s.StateID2 = 22;
  return s;
}

// An update that ParentMatches accepts after s: its parent is a copy of the last update's hash, or
// stays absent when s has none.
AUM child(const State& s, AUMKind kind) {
  AUM a;
  a.MessageKind = kind;
  if (s.LastAUMHash)
    a.PrevAUMHash = Blob(s.LastAUMHash->Bytes().begin(), s.LastAUMHash->Bytes().end());
  return a;
}

// The keys in the state's order, each as first public byte and votes with a space after it:
// twoKeys gives "1:1 2:3 ". Absent Keys give the empty string; a key needs a non-empty Public.
std::string ids(const State& s) {
  std::string out;
  for (const Key& k : s.Keys.value_or(std::vector<Key>{})) {
    out += std::to_string((*k.Public)[0]) + ":" + std::to_string(k.Votes) + " ";
  }
  return out;
}

TEST(State, GetKey) {
  const State s = twoKeys();
  Key k;
  ASSERT_EQ(GetKey(s, Blob(32, 2), k), nullptr);
  EXPECT_EQ(k.Votes, 3u);
  EXPECT_EQ(GetKey(s, Blob(32, 9), k), ErrKeyNotFound);
  // The first 31 bytes of a stored ID: a prefix is not a match.
  EXPECT_EQ(GetKey(s, Blob(31, 2), k), ErrKeyNotFound);
  EXPECT_EQ(GetKey(State{}, Blob(32, 1), k), ErrKeyNotFound);
}

TEST(State, ApplyEachKind) {
  // A state after some update, so that parents are checked.
  AUM genesis;
  // CloneForUpdate keeps the keys and records the hash of genesis as the last update, so the cases
  // below need that hash as parent.
  genesis.MessageKind = AUMNoOp;
  const State base = CloneForUpdate(twoKeys(), genesis);

  struct Case {
    const char* name;
    std::function<void(AUM&)> edit;
    AUMKind kind;
    std::string err;   // empty: applies
    std::string keys;  // the keys after, as first byte:votes
  } cases[] = {
      {"no-op", [](AUM&) {}, AUMNoOp, "", "1:1 2:3 "},
      {"unknown kind passes as a no-op", [](AUM&) {}, 9, "", "1:1 2:3 "},
      {"invalid kind passes as a no-op", [](AUM&) {}, AUMInvalid, "", "1:1 2:3 "},
      {"add-key appends", [](AUM& a) { a.Key = key(3); }, AUMAddKey, "", "1:1 2:3 3:1 "},
      {"add-key without key", [](AUM&) {}, AUMAddKey, "no key to add provided", ""},
      {"add-key of a trusted key", [](AUM& a) { a.Key = key(2, 9); }, AUMAddKey,
       "key already exists", ""},
      {"add-key of an unknown kind",
       [](AUM& a) {
         // The expected wording is that of KeyIDOf, not of StaticValidate: deriving the identifier
         // fails before validation would refuse the kind.
         a.Key = key(3);
         a.Key->Kind = 4;
       },
       AUMAddKey, "unknown key kind: Key?<4>", ""},
      {"remove-key keeps the others' order", [](AUM& a) { a.KeyID = Blob(32, 1); }, AUMRemoveKey,
       "", "2:3 "},
      {"remove-key of an unknown key", [](AUM& a) { a.KeyID = Blob(32, 7); }, AUMRemoveKey,
       "key not found", ""},
      {"update-key votes",
       [](AUM& a) {
         a.KeyID = Blob(32, 2);
         a.Votes = 5;
       },
       AUMUpdateKey, "", "1:1 2:5 "},
      {"update-key meta keeps votes",
       [](AUM& a) {
         a.KeyID = Blob(32, 1);
         a.Meta = {{{"m", "v"}}};
       },
       AUMUpdateKey, "", "1:1 2:3 "},
      {"update-key to zero votes",
       [](AUM& a) {
         // A given 0 differs from an absent Votes, which leaves the votes alone as in the case
         // above: it is applied, and the changed key then fails validation.
         a.KeyID = Blob(32, 2);
         a.Votes = 0;
       },
       AUMUpdateKey, "updated key fails validation: key votes must be non-zero", ""},
      {"update-key of an unknown key",
       [](AUM& a) {
         a.KeyID = Blob(32, 8);
         a.Votes = 2;
       },
       AUMUpdateKey, "key not found", ""},
      {"checkpoint replaces keys and values",
       [](AUM& a) {
         // The result takes the keys and disablement values whole, so keys 1 and 2 are gone. The
         // checkpoint carries no LastAUMHash; the result's is the hash of the update itself.
         State cp;
         cp.DisablementValues = {Blob(32, 0xd9)};
         cp.Keys = {key(4, 2)};
         cp.StateID1 = 11;
         cp.StateID2 = 22;
         a.State = cp;
       },
       AUMCheckpoint, "", "4:2 "},
      {"checkpoint with another state ID",
       [](AUM& a) {
         State cp = twoKeys();
         cp.StateID2 = 23;
         a.State = cp;
       },
       AUMCheckpoint, "checkpointed state has an incorrect stateID", ""},
      {"checkpoint without state", [](AUM&) {}, AUMCheckpoint, "missing checkpoint state", ""},
      {"parent of 31 bytes", [](AUM& a) { a.PrevAUMHash->pop_back(); }, AUMNoOp,
       "parent AUMHash mismatch", ""},
      {"other parent", [](AUM& a) { (*a.PrevAUMHash)[0] ^= 1; }, AUMNoOp, "parent AUMHash mismatch",
       ""},
      {"no parent", [](AUM& a) { a.PrevAUMHash.reset(); }, AUMNoOp, "parent AUMHash mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent is right before the edit runs, so the cases about parents break it themselves and
    // the others get as far as the check of their kind.
    AUM a = child(base, c.kind);
    c.edit(a);
    const State before = base;
    // Starts out filled, so the comparison with State{} shows that a refused update clears the
    // result rather than leaving it as it was.
    State out = twoKeys();
    base::Error err = ApplyVerifiedAUM(base, a, out);
    EXPECT_EQ(base, before);  // the receiver is never changed
    if (!c.err.empty()) {
      EXPECT_EQ(err ? err.String() : "", c.err);
      EXPECT_EQ(out, State{});
      continue;
    }
    ASSERT_EQ(err, nullptr) << err.String();
    // Holds for no-ops and unknown kinds too: they leave the keys alone but still become the last
    // update.
    EXPECT_EQ(out.LastAUMHash, a.Hash());
    EXPECT_EQ(ids(out), c.keys);
    if (c.kind != AUMCheckpoint) {
      EXPECT_EQ(out.DisablementValues, base.DisablementValues);
      EXPECT_EQ(out.StateID1, 11u);
    } else {
      EXPECT_EQ(out.DisablementValues, std::vector<Blob>{Blob(32, 0xd9)});
    }
  }

  // The empty state takes a genesis update and one with any parent, even a short one.
  AUM short_;
  // State{} has no last update, so the 31-byte parent, which base refuses above, is not looked at.
  short_.MessageKind = AUMAddKey;
  short_.Key = key(1);
  short_.PrevAUMHash = Blob(31, 0);
  State out;
  ASSERT_EQ(ApplyVerifiedAUM(State{}, short_, out), nullptr);
  EXPECT_EQ(ids(out), "1:1 ");
}

// The same derivation by the argon2 tool, as hex. -m 14 is an exponent: 2^14 = 16384 KiB = 16 MiB.
// printf %s adds no newline, which would count as part of the secret. The secret stands between
// single quotes, so it must not contain one.
std::string argonCLI(const std::string& secret) {
  return testing::Shell("printf %s '" + secret + "' | argon2 '" + std::string(kDisablementSalt) +
                        "' -i -t 4 -m 14 -p 4 -l 32 -r");
}

TEST(State, ArgonMatchesRFC9106) {
  // RFC 9106 section 5.2 (Argon2i), through the same library and version.
  std::vector<uint8_t> pwd(32, 1), salt(16, 2), secret(8, 3), ad(12, 4), out(32);
  // Zeroed, so the allocation callbacks are null and the library uses its own. The context form is
  // needed because the plain hash functions take neither a secret nor associated data.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = uint32_t(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = uint32_t(salt.size());
  ctx.secret = secret.data();
  ctx.secretlen = uint32_t(secret.size());
  ctx.ad = ad.data();
  ctx.adlen = uint32_t(ad.size());
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_i), ARGON2_OK);
  EXPECT_EQ(base::HexEncode(out),
            "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(State, Disablement) {
  auto text = [](std::string_view s) { return Blob(s.begin(), s.end()); };
  // Pinned: a change of salt or parameters would strand every lock made before it.
  EXPECT_EQ(base::HexEncode(DisablementKDF(text("secret"))),
            "0325c85af62ed6f67cb564a15f13e476367f471b177d8e18c69b58a4dc5a2ca9");
  EXPECT_EQ(base::HexEncode(DisablementKDF(text("another secret"))), argonCLI("another secret"));
  // memory_cost is in KiB, so 16384 equals the tool's -m 14, and version 19 is 0x13.
  EXPECT_EQ(base::HexEncode(DisablementKDF(text("third secret"))),
            testing::Python("import argon2.low_level as l; print(l.hash_secret_raw(b\"third "
                            "secret\", b\"" +
                            std::string(kDisablementSalt) +
                            "\", time_cost=4, memory_cost=16384, parallelism=4, hash_len=32, "
                            "type=l.Type.I, version=19).hex())"));

  State s = twoKeys();
  EXPECT_FALSE(CheckDisablement(s, text("secret")));
  s.DisablementValues->push_back(DisablementKDF(text("secret")));
  EXPECT_TRUE(CheckDisablement(s, text("secret")));
  EXPECT_FALSE(CheckDisablement(s, text("secreT")));
  // The empty secret derives like any other.
  EXPECT_FALSE(CheckDisablement(s, {}));
  // Until here the empty secret was refused for want of a matching value; with its derived value
  // in the list it is accepted.
  s.DisablementValues->insert(s.DisablementValues->begin(), DisablementKDF({}));
  EXPECT_TRUE(CheckDisablement(s, {}));
  EXPECT_FALSE(CheckDisablement(State{}, text("secret")));
}

}  // namespace
}  // namespace lka
