// Sealing between node keys (NaCl box) and with discovery shared keys (NaCl secretbox), checked
// against PyNaCl in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/key/testaccess_test.h"

namespace types::key {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the PyNaCl oracle and returns its output line.
std::string Oracle(const std::string& op, const std::string& privHex, const std::string& pubHex,
                   const Bytes& data) {
  std::string cmd = "/usr/bin/python3 " LK_TESTDATA "/nacl_oracle.py " + op + " " + privHex + " " +
                    pubHex + " " + base::HexEncode(data) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "python3 with PyNaCl (python3-nacl) is required: " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Bytes Unhex(const std::string& s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// The 64 hex digits of a private key's text form.
template <class K>
std::string PrivHex(const K& k) {
  return k.MarshalText().substr(std::string_view("privkey:").size());
}

struct NodePair {
  NodePrivate a = NewNode(), b = NewNode();
};

TEST(SealTo, InteroperatesWithPyNaCl) {
  NodePair k;
  const Bytes msg = {'h', 'e', 'l', 'l', 'o', 0, 0xff};

  // Ours to theirs: b opens in Python what a sealed here.
  auto sealed = k.a.SealTo(k.b.Public(), msg);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 24 + msg.size() + 16);
  EXPECT_EQ(Oracle("boxopen", PrivHex(k.b), k.a.Public().UntypedHexString(), *sealed),
            base::HexEncode(msg));

  // Theirs to ours.
  Bytes theirs = Unhex(Oracle("boxseal", PrivHex(k.b), k.a.Public().UntypedHexString(), msg));
  auto opened = k.a.OpenFrom(k.b.Public(), theirs);
  ASSERT_TRUE(opened.has_value()) << opened.error().String();
  EXPECT_EQ(*opened, msg);
}

TEST(DiscoSeal, InteroperatesWithPyNaCl) {
  // PyNaCl derives the secretbox key as box's precomputed key from a's private key and b's
  // public key, which is what Shared computes.
  const std::string aHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  Bytes aRaw = Unhex(aHex);
  DiscoPrivate a = internal::TestAccess::DiscoPrivateFrom(std::span<const uint8_t, 32>(aRaw));
  DiscoPrivate b = NewDisco();
  std::string bPubHex = b.Public().String().substr(std::string_view("discokey:").size());
  auto ab = a.Shared(b.Public());
  auto ba = b.Shared(a.Public());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_TRUE(ab->Equal(*ba));

  const Bytes msg = {1, 2, 3, 4, 5};
  auto sealed = ab->Seal(msg);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 24 + msg.size() + 16);
  EXPECT_EQ(Oracle("secretopen", aHex, bPubHex, *sealed), base::HexEncode(msg));

  Bytes theirs = Unhex(Oracle("secretseal", aHex, bPubHex, msg));
  auto opened = ba->Open(theirs);
  ASSERT_TRUE(opened.has_value()) << opened.error().String();
  EXPECT_EQ(*opened, msg);
}

TEST(SealTo, EdgeCases) {
  NodePair k;
  auto empty = k.a.SealTo(k.b.Public(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 40u);
  auto opened = k.b.OpenFrom(k.a.Public(), *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const Bytes msg = {9, 8, 7};
  auto s1 = k.a.SealTo(k.b.Public(), msg), s2 = k.a.SealTo(k.b.Public(), msg);
  EXPECT_NE(*s1, *s2) << "nonce must be fresh";

  // Every flipped bit makes opening fail.
  for (size_t i = 0; i < s1->size() * 8; i++) {
    Bytes bad = *s1;
    bad[i / 8] ^= uint8_t(1u << (i % 8));
    EXPECT_TRUE(base::Is(k.b.OpenFrom(k.a.Public(), bad).error(), ErrOpenFailed)) << i;
  }
  EXPECT_TRUE(base::Is(k.b.OpenFrom(k.a.Public(), Bytes(23)).error(), ErrOpenFailed));
  EXPECT_TRUE(base::Is(k.b.OpenFrom(k.a.Public(), Bytes(24)).error(), ErrOpenFailed));
}

TEST(Sealing, ZeroAndLowOrderKeysAreErrors) {
  NodePrivate zero, a = NewNode();
  NodePublic zeroPub;
  EXPECT_EQ(a.SealTo(zeroPub, Bytes{1}).error(), ErrSealZeroKeys);
  EXPECT_EQ(zero.SealTo(a.Public(), Bytes{1}).error(), ErrSealZeroKeys);
  EXPECT_EQ(a.OpenFrom(zeroPub, Bytes(40)).error(), ErrOpenZeroKeys);
  EXPECT_EQ(zero.OpenFrom(a.Public(), Bytes(40)).error(), ErrOpenZeroKeys);
  EXPECT_TRUE(zero.Public().IsZero());

  DiscoPrivate dz, d = NewDisco();
  EXPECT_EQ(d.Shared(DiscoPublic()).error(), ErrSharedZeroKeys);
  EXPECT_EQ(dz.Shared(d.Public()).error(), ErrSharedZeroKeys);
  DiscoShared sz;
  EXPECT_EQ(sz.Seal(Bytes{1}).error(), ErrSealZeroKey);
  EXPECT_EQ(sz.Open(Bytes(40)).error(), ErrOpenZeroKey);

  // A low-order point (here the point of order 1 other than zero: u = 1) gives an all-zero
  // shared point; it is refused, never used as a key.
  Bytes one(32);
  one[0] = 1;
  NodePublic lowOrder = NodePublicFromRaw32(one);
  EXPECT_FALSE(a.SealTo(lowOrder, Bytes{1}).has_value());
  EXPECT_TRUE(base::Is(a.OpenFrom(lowOrder, Bytes(40)).error(), ErrOpenFailed));
  EXPECT_FALSE(d.Shared(DiscoPublicFromRaw32(one)).has_value());
}

TEST(DiscoShared, EdgeCases) {
  auto sh = NewDisco().Shared(NewDisco().Public());
  ASSERT_TRUE(sh.has_value());
  auto e = sh->Seal({});
  ASSERT_EQ(e->size(), 40u);
  EXPECT_TRUE(sh->Open(*e).has_value());
  EXPECT_NE(*sh->Seal(Bytes{1}), *sh->Seal(Bytes{1}));
  EXPECT_TRUE(base::Is(sh->Open(Bytes(23)).error(), ErrOpenFailed));
  EXPECT_TRUE(base::Is(sh->Open(Bytes(24)).error(), ErrOpenFailed));
  Bytes bad = *e;
  bad.back() ^= 1;
  EXPECT_TRUE(base::Is(sh->Open(bad).error(), ErrOpenFailed));
}

}  // namespace
}  // namespace types::key
