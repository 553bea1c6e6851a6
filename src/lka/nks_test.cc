/*
 * Checks node-key signatures from their bytes up to whole chains. Encodings and hashes are
 * compared with Python's cbor2 and a direct BLAKE2s run, and malformed CBOR has to be refused. The
 * signing tests build a signature, decode it again and check it with the local Verify helper,
 * which looks at one level under the strict Ed25519 rules. VerifySignature is the call under test
 * for trusted keys and chains, and comparing the two shows where the rules differ. The helpers
 * SignWith and TrustedKey need the other fields filled in first, because the hash covers
 * everything except the outer Signature.
 */
#include "lka/nks.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/crypto/blake2s.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/ed25519_test_vectors.h"
#include "base/encoding.h"
#include "lka/cbor2_test.h"

namespace lka {
namespace {

using testing::Python;

// The decode result is dereferenced unchecked, so the argument must be valid hex.
std::vector<uint8_t> Bytes(std::string_view hex) { return *base::HexDecode(hex); }

using Buf = std::vector<uint8_t>;

Buf PubBytes(const base::crypto::Ed25519PrivateKey& k) {
  const auto p = k.Public();
  return Buf(p.Bytes().begin(), p.Bytes().end());
}

// Call this last: a later change to any other field, including one inside Nested, changes the hash
// and breaks the signature. Signing again over an old Signature works, because SigHash leaves that
// field out.
void SignWith(const base::crypto::Ed25519PrivateKey& k, NodeKeySignature& s) {
  const auto sig = base::crypto::Sign(k, SigHash(s));
  s.Signature.assign(sig.Bytes().begin(), sig.Bytes().end());
}

// For kind 1 the key's ID is its public key, so a signature made for this key carries the same
// bytes in KeyID.
Key TrustedKey(const Buf& pub) { return Key{.Kind = 1, .Votes = 1, .Public = pub, .Meta = {}}; }

// The strict check of one level: it does not look at Nested, the node key or the kind. A public
// key that does not parse gives false.
bool Verify(std::span<const uint8_t> pub, const NodeKeySignature& s) {
  auto p = base::crypto::Ed25519PublicKey::FromBytes(pub);
  return p && base::crypto::Verify(*p, SigHash(s), s.Signature);
}

TEST(NodeKeySignatureTest, CanonicalBytesAgreeWithCbor2) {
  NodeKeySignature s;
  s.SigKind = SigDirect;
  s.Pubkey = types::key::NewNode().Public().MarshalBinary();
  s.KeyID = std::vector<uint8_t>(32, 7);
  s.Signature = std::vector<uint8_t>(64, 9);
  s.WrappingPubkey = std::vector<uint8_t>(32, 5);
  auto ours = Serialize(s);
  // The Python map has no key 5, because a null Nested is omitted from the encoding rather than
  // written as null.
  std::string theirs =
      Python("import cbor2,sys; d={1:1,2:bytes.fromhex(\"" + base::HexEncode(s.Pubkey) +
             "\"),3:bytes([7]*32),4:bytes([9]*64),6:bytes([5]*32)}; "
             "print(cbor2.dumps(d, canonical=True).hex())");
  EXPECT_EQ(base::HexEncode(ours), theirs);

  // A non-canonical encoding (keys out of order, an unknown key, null, a long-form integer)
  // reads back and re-encodes canonically.
  std::string loose =
      Python("import cbor2; d={6:bytes([5]*32),9:[1,\"x\"],3:None,1:1,2:bytes.fromhex(\"" +
             base::HexEncode(s.Pubkey) + "\"),4:bytes([9]*64)}; print(cbor2.dumps(d).hex())");
  auto back = Unserialize(Bytes(loose));
  ASSERT_TRUE(back) << back.error().String();
  EXPECT_TRUE(back->KeyID.empty());
  // The null under key 3 reads back as an empty KeyID, and empty byte strings are omitted on
  // encoding. The expected bytes are therefore those of s with no key 3 at all, and the unknown
  // key 9 is gone too.
  NodeKeySignature want = s;
  want.KeyID.clear();
  EXPECT_EQ(Serialize(*back), Serialize(want));

  // The signature hash leaves Signature out and keeps Nested's.
  NodeKeySignature rot;
  rot.SigKind = SigRotation;
  rot.Pubkey = s.Pubkey;
  rot.Nested = std::make_shared<NodeKeySignature>(s);
  // Two bytes are no real signature, but the hash never sees them, so their length does not matter
  // here.
  rot.Signature = {1, 2};
  NodeKeySignature unsigned_ = rot;
  unsigned_.Signature.clear();
  EXPECT_EQ(SigHash(rot), SigHash(unsigned_));
  // Hashing the encoding by hand pins down the input of SigHash: the outer map has no key 4, while
  // the nested map still holds its 64 bytes of 9.
  auto sans = Serialize(unsigned_);
  base::crypto::Blake2s h;
  h.Write(sans);
  EXPECT_EQ(SigHash(rot), h.Sum());
}

TEST(NodeKeySignatureTest, DecoderRefuses) {
  // Each input breaks one rule. For example, a201010102 is a map of two pairs, 1:1 and 1:2, which
  // repeats key 1; a1011901ff gives the kind as 511, too large for a uint8_t; and a1010100 is the
  // complete map 1:1 followed by a stray 00.
  struct Case {
    std::string name, hex;
  } cases[] = {
      {"truncated", "a201"},
      {"duplicate key", "a201010102"},
      {"indefinite map", "bf0101ff"},
      {"tag", "a101c101"},
      {"not a map", "01"},
      {"kind too large", "a1011901ff"},
      {"pubkey not bytes", "a1020a"},
      {"trailing bytes", "a1010100"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Unserialize(Bytes(c.hex))) << c.name;
  }
  // Nesting deeper than 16 levels.
  std::string deep;
  for (int i = 0; i < 17; i++) deep += "a205";
  deep += "a10101";
  EXPECT_FALSE(Unserialize(Bytes(deep)));
}

TEST(NodeKeySignatureTest, SignByCredentialAndResign) {
  auto cred = base::crypto::Ed25519PrivateKey::Generate();
  NodeKeySignature credential;
  credential.SigKind = SigCredential;
  credential.KeyID = std::vector<uint8_t>(32, 1);
  const auto pub = cred.Public();
  const auto seed = cred.Seed();
  // WrappingPubkey names the key that the credential delegates to, so the rotation layer made
  // below must verify under it.
  credential.WrappingPubkey.assign(pub.Bytes().begin(), pub.Bytes().end());
  // A 64-byte Ed25519 private key is the 32-byte seed followed by the 32-byte public key, and the
  // order matters.
  std::vector<uint8_t> priv(seed.Bytes().begin(), seed.Bytes().end());
  priv.insert(priv.end(), pub.Bytes().begin(), pub.Bytes().end());

  auto node = types::key::NewNode().Public();
  auto signedBytes = SignByCredential(priv, credential, node);
  ASSERT_TRUE(signedBytes) << signedBytes.error().String();
  auto got = Unserialize(*signedBytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SigKind, SigRotation);
  EXPECT_EQ(got->Pubkey, node.MarshalBinary());
  ASSERT_TRUE(got->Nested);
  EXPECT_EQ(got->Nested->SigKind, SigCredential);
  EXPECT_TRUE(Verify(credential.WrappingPubkey, *got));
  // Only the kind is set, which is enough: a direct signature is refused as the thing to wrap,
  // whatever its other fields hold.
  NodeKeySignature direct;
  direct.SigKind = SigDirect;
  EXPECT_EQ(SignByCredential(priv, direct, node).error().String(),
            "wrapped signature must be a credential, got direct");

  // Re-signing for a new key nests the old signature under the lock key's signature; the same
  // key gives the old bytes back; a long chain stays decodable.
  types::key::NLPrivate lock = types::key::NewNLPrivate();
  auto next = types::key::NewNode().Public();
  // The old signature already names node, so nothing is signed and the same bytes come back, even
  // though lock never signed them.
  EXPECT_EQ(*ResignNKS(lock, node, *signedBytes), *signedBytes);
  auto resigned = ResignNKS(lock, next, *signedBytes);
  ASSERT_TRUE(resigned);
  auto r = Unserialize(*resigned);
  ASSERT_TRUE(r && r->Nested);
  EXPECT_EQ(r->Pubkey, next.MarshalBinary());
  // The nested level must re-encode to exactly the old bytes, since the new signature's hash
  // covers them.
  EXPECT_EQ(Serialize(*r->Nested), *signedBytes);
  auto lockPub = lock.Public();
  EXPECT_TRUE(Verify(std::vector<uint8_t>(lockPub.Bytes().begin(), lockPub.Bytes().end()), *r));
  auto chain = *resigned;
  // The chain starts with three levels: credential, rotation and re-signed rotation. Thirty more
  // rounds would make 33 without trimming, beyond the depth the decoder accepts, and each round
  // has to decode the result of the one before.
  for (int i = 0; i < 30; i++) {
    auto c = ResignNKS(lock, types::key::NewNode().Public(), chain);
    ASSERT_TRUE(c) << i << ": " << c.error().String();
    chain = *c;
  }
  auto long_ = Unserialize(chain);
  ASSERT_TRUE(long_) << long_.error().String();
  int depth = 0;
  // The count includes the outermost signature and the innermost one, matching the decoder's limit
  // of 16 levels.
  for (const NodeKeySignature* p = &*long_; p; p = p->Nested.get()) depth++;
  EXPECT_LE(depth, 16);
  EXPECT_TRUE(ResignNKS(lock, next, {1, 2, 3}).error().String().starts_with("decoding NKS: "));
}

// Direct and credential signatures verify under the ZIP 215 rules, as update signatures do:
// small-order and torsioned keys and nonces pass, a scalar past L does not. Rotation layers stay
// plain RFC 8032 and refuse what the strict check refuses.
TEST(NodeKeySignatureTest, VerifyTakesZip215ForDirectAndCredential) {
  using base::crypto::testing::SmallOrderEncodings;
  const auto node = types::key::NewNode().Public();
  const auto enc = SmallOrderEncodings();
  int direct = 0, credential = 0;
  for (const Buf& a : enc) {
    for (const Buf& r : enc) {
      // The first 32 bytes are the nonce point R and the rest is the scalar S, here 0. With S = 0
      // and both points of small order, every term of the cofactored equation vanishes, so each
      // pair of encodings passes whatever the hash is.
      Buf sig = r;
      sig.resize(64, 0);
      NodeKeySignature d{.SigKind = SigDirect,
                         .Pubkey = node.MarshalBinary(),
                         .KeyID = a,
                         .Signature = sig,
                         .Nested = nullptr,
                         .WrappingPubkey = {}};
      // An empty error means success, so the negation adds one for each accepted signature.
      direct += !VerifySignature(d, node, TrustedKey(a));
      NodeKeySignature c = d;
      c.SigKind = SigCredential;
      // A credential names no node key, and it is accepted although node is passed in. Clearing
      // the field changes the hash, which has no effect on these signatures.
      c.Pubkey.clear();
      credential += !VerifySignature(c, node, TrustedKey(a));
    }
  }
  // 196 is 14 × 14: every encoding as the key, paired with every encoding as the nonce.
  EXPECT_EQ(direct, 196);
  EXPECT_EQ(credential, 196);

  // A torsioned trusted key's direct signatures verify, though the strict check refuses most;
  // a rotation layer signed by a torsioned rotation key is refused whenever the strict check
  // refuses it. 32 tries: each is refused strictly with odds 7 in 8.
  const base::crypto::testing::TorsionedKey trusted(enc[4]), rotation(enc[4]);
  int strictDirect = 0, strictRotation = 0;
  for (int i = 0; i < 32; i++) {
    NodeKeySignature d{.SigKind = SigDirect,
                       .Pubkey = node.MarshalBinary(),
                       .KeyID = trusted.pub,
                       .Signature = {},
                       .Nested = nullptr,
                       .WrappingPubkey = rotation.pub};
    // The hash is taken once the keys are in place, because KeyID and WrappingPubkey are both
    // covered by it.
    const auto h = SigHash(d);
    d.Signature = trusted.Sign(Buf(h.begin(), h.end()));
    EXPECT_FALSE(VerifySignature(d, node, TrustedKey(trusted.pub)));
    const bool strict = Verify(trusted.pub, d);
    strictDirect += strict;
    // S + L: the same equation, a scalar that is not canonical.
    NodeKeySignature big = d;
    // The scalar is the second half of the signature, hence the offset of 32; R stays as it was.
    base::crypto::testing::AddL(big.Signature.data() + 32);
    EXPECT_EQ(VerifySignature(big, node, TrustedKey(trusted.pub)).String(), "invalid signature");

    const auto next = types::key::NewNode().Public();
    NodeKeySignature rot{.SigKind = SigRotation,
                         .Pubkey = next.MarshalBinary(),
                         .KeyID = {},
                         .Signature = {},
                         .Nested = std::make_shared<NodeKeySignature>(d),
                         .WrappingPubkey = {}};
    const auto rh = SigHash(rot);
    rot.Signature = rotation.Sign(Buf(rh.begin(), rh.end()));
    const bool rotStrict = Verify(rotation.pub, rot);
    strictRotation += rotStrict;
    // The nested direct signature has already passed above, so a refusal here can come only from
    // the rotation layer. Its verdict must equal the strict one in both directions.
    EXPECT_EQ(!VerifySignature(rot, next, TrustedKey(trusted.pub)), rotStrict) << i;
  }
  // At odds of 1 in 8 per try, all 32 passing the strict check has a chance of 2^-96, so these
  // bounds do not make the test flaky.
  EXPECT_LT(strictDirect, 32);
  EXPECT_LT(strictRotation, 32);
}

// Torsioned keys and nonces made by a Python Edwards-curve generator (testdata/torsion_sign.py,
// independent of libsodium): the direct signatures they make verify; the strict check refuses
// those whose (k + 1)·T is not the identity, most of them.
TEST(NodeKeySignatureTest, VerifyTakesPythonMadeTorsionedSignatures) {
  const auto node = types::key::NewNode().Public();
  const std::string script = "/usr/bin/python3 " LK_TESTDATA "/torsion_sign.py ";
  int strict = 0;
  const int n = 8;
  for (int i = 0; i < n; i++) {
    const std::string seed = "seed" + std::to_string(i);
    // The script runs twice per seed, because the hash covers KeyID and so the public key must be
    // known before there is anything to sign. The same seed has to give the same key both times.
    const Buf pub = Bytes(testing::Shell(script + seed));
    ASSERT_EQ(pub.size(), 32u);
    NodeKeySignature d{.SigKind = SigDirect,
                       .Pubkey = node.MarshalBinary(),
                       .KeyID = pub,
                       .Signature = {},
                       .Nested = nullptr,
                       .WrappingPubkey = {}};
    const auto h = SigHash(d);
    const std::string out = testing::Shell(script + seed + " " + base::HexEncode(h));
    // The output is 64 hex digits, one separator and the 128 hex digits of the signature, so the
    // signature starts at offset 65.
    ASSERT_EQ(out.size(), 64u + 1 + 128u) << out;
    d.Signature = Bytes(out.substr(65));
    EXPECT_FALSE(VerifySignature(d, node, TrustedKey(pub))) << seed;
    strict += Verify(pub, d);
  }
  EXPECT_LT(strict, n);
}

// A direct signature, a rotation over it and one over a credential verify; each broken level
// fails with its own text, one "nested: " per level above it.
TEST(NodeKeySignatureTest, VerifyChainsAndErrors) {
  const auto trusted = base::crypto::Ed25519PrivateKey::Generate();
  const auto rotKey = base::crypto::Ed25519PrivateKey::Generate();
  const Key key = TrustedKey(PubBytes(trusted));
  const auto n1 = types::key::NewNode().Public(), n2 = types::key::NewNode().Public(),
             n3 = types::key::NewNode().Public();
  // The trusted key signs this level, and WrappingPubkey hands the right to rotate to rotKey.
  auto direct = [&](const types::key::NodePublic& n) {
    NodeKeySignature d{.SigKind = SigDirect,
                       .Pubkey = n.MarshalBinary(),
                       .KeyID = *key.Public,
                       .Signature = {},
                       .Nested = nullptr,
                       .WrappingPubkey = PubBytes(rotKey)};
    SignWith(trusted, d);
    return d;
  };
  // The new layer has no WrappingPubkey of its own, so the rotation key is found by looking
  // inward. With d1 at the bottom, every layer above it is checked against rotKey.
  auto rotate = [&](const NodeKeySignature& inner, const types::key::NodePublic& n) {
    NodeKeySignature r{.SigKind = SigRotation,
                       .Pubkey = n.MarshalBinary(),
                       .KeyID = {},
                       .Signature = {},
                       .Nested = std::make_shared<NodeKeySignature>(inner),
                       .WrappingPubkey = {}};
    SignWith(rotKey, r);
    return r;
  };
  const NodeKeySignature d1 = direct(n1);
  const NodeKeySignature r2 = rotate(d1, n2);
  const NodeKeySignature r3 = rotate(r2, n3);
  EXPECT_FALSE(VerifySignature(d1, n1, key));
  EXPECT_FALSE(VerifySignature(r2, n2, key));
  EXPECT_FALSE(VerifySignature(r3, n3, key));
  EXPECT_EQ(*UnverifiedAuthorizingKeyID(r3), *key.Public);
  EXPECT_EQ(Buf(UnverifiedWrappingPublic(r3).begin(), UnverifiedWrappingPublic(r3).end()),
            PubBytes(rotKey));
  auto det = RotationDetailsOf(r3);
  ASSERT_TRUE(det && *det);
  // The outermost key n3 is the current one and is not listed. r2 contributes n2 and d1
  // contributes n1, in that order.
  EXPECT_EQ((*det)->PrevNodeKeys, (std::vector<types::key::NodePublic>{n2, n1}));
  EXPECT_EQ((*det)->PrevRotationKeys, (std::vector<Buf>{PubBytes(rotKey), PubBytes(rotKey)}));
  ASSERT_TRUE((*det)->InitialSig);
  EXPECT_EQ(Serialize(*(*det)->InitialSig), Serialize(d1));
  // Two layers are involved: the call succeeds, and the optional inside it is empty because d1 is
  // no rotation.
  EXPECT_FALSE(*RotationDetailsOf(d1));

  // A rotation over a credential names no node key below it.
  NodeKeySignature cred{.SigKind = SigCredential,
                        .Pubkey = {},
                        .KeyID = *key.Public,
                        .Signature = {},
                        .Nested = nullptr,
                        .WrappingPubkey = PubBytes(rotKey)};
  SignWith(trusted, cred);
  EXPECT_FALSE(VerifySignature(rotate(cred, n2), n2, key));

  // Works on a copy, so the shared fixtures stay intact, but the copy still points to the same
  // Nested; a change must replace that pointer, not write through it. Nothing is signed again, so
  // a changed field leaves the old signature in place.
  auto mutate = [](NodeKeySignature s, const std::function<void(NodeKeySignature&)>& f) {
    f(s);
    return s;
  };
  NodeKeySignature noWrap = d1;
  noWrap.WrappingPubkey.clear();
  // Signed again after the change, so that the inner signature is valid and the rotation key is
  // the only thing wrong.
  SignWith(trusted, noWrap);
  NodeKeySignature shortWrap = d1;
  shortWrap.WrappingPubkey.resize(31);
  SignWith(trusted, shortWrap);
  NodeKeySignature badInner = d1;
  // This one is left unsigned on purpose. A rotation built over it is itself validly signed, since
  // its hash takes in the damaged nested bytes, so the failure appears one level down.
  badInner.Signature[0] ^= 1;
  const types::key::NodePublic zero;
  struct Case {
    std::string name;
    NodeKeySignature sig;
    types::key::NodePublic node;
    Key key;
    std::string err;
  } cases[] = {
      {"other node key", d1, n2, key, "signature does not authorize nodeKey"},
      {"tampered", mutate(d1, [](auto& s) { s.Signature[5] ^= 1; }), n1, key, "invalid signature"},
      {"other trusted key", d1, n1, TrustedKey(PubBytes(rotKey)), "invalid signature"},
      {"key kind", d1, n1, Key{.Kind = 2, .Votes = 1, .Public = *key.Public, .Meta = {}},
       "unhandled key type: Key?<2>"},
      {"key length", d1, n1, TrustedKey(Buf(31, 1)), "ed25519 key has wrong length: 31"},
      {"direct nests",
       mutate(d1, [&](auto& s) { s.Nested = std::make_shared<NodeKeySignature>(d1); }), n1, key,
       "invalid signature: signatures of type direct cannot nest another signature"},
      {"kind 9", mutate(d1, [](auto& s) { s.SigKind = SigKind{9}; }), n1, key,
       "unhandled signature type: Sig?<9>"},
      {"rotation without nested", mutate(r2, [](auto& s) { s.Nested = nullptr; }), n2, key,
       "nested signatures must nest a signature"},
      {"missing rotation key", rotate(noWrap, n2), n2, key, "missing rotation key"},
      {"short rotation key", rotate(shortWrap, n2), n2, key, "bad rotation key length: 31"},
      {"rotation for another key", r2, n3, key, "signature does not authorize nodeKey"},
      {"bad nested pubkey", rotate(mutate(d1, [](auto& s) { s.Pubkey.resize(20); }), n2), n2, key,
       "nested pubkey: incorrect len for NodePublic (20 != 34)"},
      {"broken inner level", rotate(badInner, n2), n2, key, "nested: invalid signature"},
      {"broken two down", rotate(rotate(badInner, n2), n3), n3, key,
       "nested: nested: invalid signature"},
      {"credential under another key", cred, zero, TrustedKey(Buf(32, 0)), "invalid signature"},
  };
  // The kind 9 and nesting cases were not signed again after the change, yet they report their own
  // text, so the checks of form come before the signature check.
  for (const auto& c : cases) {
    EXPECT_EQ(VerifySignature(c.sig, c.node, c.key).String(), c.err) << c.name;
  }

  NodeKeySignature bare{.SigKind = SigRotation,
                        .Pubkey = n2.MarshalBinary(),
                        .KeyID = {},
                        .Signature = {},
                        .Nested = nullptr,
                        .WrappingPubkey = {}};
  EXPECT_EQ(UnverifiedAuthorizingKeyID(bare).error().String(),
            "invalid signature: rotation signature missing nested signature");
  EXPECT_EQ(
      UnverifiedAuthorizingKeyID(mutate(d1, [](auto& s) { s.KeyID.clear(); })).error().String(),
      "invalid signature: no keyID present");
  EXPECT_EQ(RotationDetailsOf(rotate(mutate(d1, [](auto& s) { s.Pubkey = {1}; }), n2))
                .error()
                .String()
                .substr(0, 15),
            "nested pubkey: ");
  // A rotation that nests nothing is no error here: details come back with a null InitialSig,
  // unlike UnverifiedAuthorizingKeyID, which refuses the same input.
  auto ends = RotationDetailsOf(bare);
  ASSERT_TRUE(ends && *ends);
  EXPECT_FALSE((*ends)->InitialSig);
}

TEST(NodeKeySignatureTest, WrappedAuthKeys) {
  NodeKeySignature credential;
  credential.SigKind = SigCredential;
  credential.KeyID = std::vector<uint8_t>(32, 1);
  // Standard base64 has no "-" in its alphabet, so the "-" between the two parts cannot occur
  // inside either. The credential is unsigned, as splitting only decodes it and verifies nothing.
  std::string sig = base::Base64::RawStd.Encode(Serialize(credential));
  std::string priv = base::Base64::RawStd.Encode(std::vector<uint8_t>(64, 3));
  std::vector<std::string> logged;
  types::logger::Logf logf = [&](std::string_view format, std::span<const types::logger::Arg> a) {
    logged.push_back(types::logger::FormatLine(format, a));
  };
  auto w = DecodeWrappedAuthkey("lkauth-abc--LL" + sig + "-" + priv, logf);
  EXPECT_TRUE(w.wrapped);
  EXPECT_EQ(w.authKey, "lkauth-abc");
  ASSERT_TRUE(w.sig);
  EXPECT_EQ(w.sig->SigKind, SigCredential);
  EXPECT_EQ(w.priv.size(), 64u);
  EXPECT_TRUE(logged.empty());
  // The cases fail at successive stages: no delimiter, a signature that is not base64, a private
  // key that is not base64, and base64 that decodes but holds no node-key signature. The log
  // column is a prefix, since the decoder's own text follows it.
  struct Case {
    std::string key, log;
  } bad[] = {
      {"lkauth-abc--LLnodelimiter", "decoding wrapped auth-key: did not find delimiter"},
      {"lkauth-abc--LL!!-" + priv, "decoding wrapped auth-key: signature decode: "},
      {"lkauth-abc--LL" + sig + "-!!", "decoding wrapped auth-key: priv decode: "},
      {"lkauth-abc--LLAQID-" + priv, "decoding wrapped auth-key: signature: "},
  };
  // A credential that does not decode fails: the text after "--LL" carries a private key, so
  // neither the key nor any of it is handed back to be sent, nor logged.
  for (const auto& c : bad) {
    // Emptied for each case, so the count below proves exactly one line per failure.
    logged.clear();
    auto b = DecodeWrappedAuthkey(c.key, logf);
    EXPECT_FALSE(b.wrapped) << c.key;
    EXPECT_EQ(b.authKey, "") << c.key;
    ASSERT_TRUE(b.err) << c.key;
    EXPECT_TRUE(b.err.String().starts_with(c.log)) << b.err.String();
    ASSERT_EQ(logged.size(), 1u) << c.key;
    EXPECT_EQ(logged[0], b.err.String());
    // The offset of 4 skips the "--LL" marker itself, leaving the credential text to search for.
    EXPECT_EQ(logged[0].find(c.key.substr(c.key.find("--LL") + 4)), std::string::npos) << logged[0];
  }
  auto plain = DecodeWrappedAuthkey("lkauth-plain", logf);
  EXPECT_FALSE(plain.wrapped);
  EXPECT_FALSE(plain.err);
  EXPECT_EQ(plain.authKey, "lkauth-plain");
}

}  // namespace
}  // namespace lka
