#include "lka/nks.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/crypto/blake2s.h"
#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "lka/cbor2_test.h"

namespace lka {
namespace {

using testing::Python;

std::vector<uint8_t> Bytes(std::string_view hex) { return *base::HexDecode(hex); }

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
  NodeKeySignature want = s;
  want.KeyID.clear();
  EXPECT_EQ(Serialize(*back), Serialize(want));

  // The signature hash leaves Signature out and keeps Nested's.
  NodeKeySignature rot;
  rot.SigKind = SigRotation;
  rot.Pubkey = s.Pubkey;
  rot.Nested = std::make_shared<NodeKeySignature>(s);
  rot.Signature = {1, 2};
  NodeKeySignature unsigned_ = rot;
  unsigned_.Signature.clear();
  EXPECT_EQ(SigHash(rot), SigHash(unsigned_));
  auto sans = Serialize(unsigned_);
  base::crypto::Blake2s h;
  h.Write(sans);
  EXPECT_EQ(SigHash(rot), h.Sum());
}

TEST(NodeKeySignatureTest, DecoderRefuses) {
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
  credential.WrappingPubkey.assign(pub.Bytes().begin(), pub.Bytes().end());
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
  NodeKeySignature direct;
  direct.SigKind = SigDirect;
  EXPECT_EQ(SignByCredential(priv, direct, node).error().String(),
            "wrapped signature must be a credential, got direct");

  // Re-signing for a new key nests the old signature under the lock key's signature; the same
  // key gives the old bytes back; a long chain stays decodable.
  types::key::NLPrivate lock = types::key::NewNLPrivate();
  auto next = types::key::NewNode().Public();
  EXPECT_EQ(*ResignNKS(lock, node, *signedBytes), *signedBytes);
  auto resigned = ResignNKS(lock, next, *signedBytes);
  ASSERT_TRUE(resigned);
  auto r = Unserialize(*resigned);
  ASSERT_TRUE(r && r->Nested);
  EXPECT_EQ(r->Pubkey, next.MarshalBinary());
  EXPECT_EQ(Serialize(*r->Nested), *signedBytes);
  auto lockPub = lock.Public();
  EXPECT_TRUE(Verify(std::vector<uint8_t>(lockPub.Bytes().begin(), lockPub.Bytes().end()), *r));
  auto chain = *resigned;
  for (int i = 0; i < 30; i++) {
    auto c = ResignNKS(lock, types::key::NewNode().Public(), chain);
    ASSERT_TRUE(c) << i << ": " << c.error().String();
    chain = *c;
  }
  auto long_ = Unserialize(chain);
  ASSERT_TRUE(long_) << long_.error().String();
  int depth = 0;
  for (const NodeKeySignature* p = &*long_; p; p = p->Nested.get()) depth++;
  EXPECT_LE(depth, 16);
  EXPECT_TRUE(ResignNKS(lock, next, {1, 2, 3}).error().String().starts_with("decoding NKS: "));
}

TEST(NodeKeySignatureTest, WrappedAuthKeys) {
  NodeKeySignature credential;
  credential.SigKind = SigCredential;
  credential.KeyID = std::vector<uint8_t>(32, 1);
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
  struct Case {
    std::string key, log;
  } bad[] = {
      {"lkauth-abc--LLnodelimiter", "decoding wrapped auth-key: did not find delimiter"},
      {"lkauth-abc--LL!!-" + priv, "decoding wrapped auth-key: signature decode: "},
      {"lkauth-abc--LL" + sig + "-!!", "decoding wrapped auth-key: priv decode: "},
      {"lkauth-abc--LLAQID-" + priv, "decoding wrapped auth-key: signature: "},
  };
  for (const auto& c : bad) {
    logged.clear();
    auto b = DecodeWrappedAuthkey(c.key, logf);
    EXPECT_FALSE(b.wrapped) << c.key;
    EXPECT_EQ(b.authKey, c.key);
    ASSERT_EQ(logged.size(), 1u) << c.key;
    EXPECT_TRUE(logged[0].starts_with(c.log)) << logged[0];
  }
  EXPECT_FALSE(DecodeWrappedAuthkey("lkauth-plain", logf).wrapped);
}

}  // namespace
}  // namespace lka
