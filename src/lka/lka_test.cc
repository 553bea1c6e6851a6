/*
 * Tests the text form of update hashes and the deep copy of node key signatures. A round trip and
 * exact error texts pin down the first; the second is shown by changing a copy and by copying a
 * very long chain.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json/json.h"
#include "lka/aum_hash.h"
#include "lka/sig.h"

namespace lka {
namespace {

TEST(AUMHash, TextForm) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 7);
  AUMHash h(b);
  std::string text = h.String();
  // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters without padding.
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(text.find('='), std::string::npos);
  AUMHash back;
  ASSERT_FALSE(back.UnmarshalText(text));
  EXPECT_EQ(back, h);
  EXPECT_EQ(*base::json::Marshal(h), "\"" + text + "\"");

  struct {
    std::string in, err;
  } bad[] = {
      {text.substr(1), "lka.AUMHash.UnmarshalText: text wrong length: 31, want 32"},
      {text + "A", "lka.AUMHash.UnmarshalText: text wrong length: 33, want 32"},
      {"", "lka.AUMHash.UnmarshalText: text wrong length: 0, want 32"},
      {"1" + text.substr(1), "lka.AUMHash.UnmarshalText: illegal base32 data at input byte 0"},
  };
  for (const auto& c : bad) {
    // dst starts as h, so a failed parse that wrote part of its result would show in the second
    // check.
    AUMHash dst = h;
    EXPECT_EQ(dst.UnmarshalText(c.in).String(), c.err) << c.in;
    EXPECT_EQ(dst, h);
  }
}

TEST(NodeKeySignature, CloneIsDeep) {
  EXPECT_EQ(Clone(nullptr), nullptr);
  NodeKeySignature s;
  s.Pubkey = {1, 2};
  s.KeyID = {3};
  s.Signature = {4};
  s.WrappingPubkey = {5};
  s.Nested = std::make_shared<NodeKeySignature>();
  s.Nested->Pubkey = {6};
  s.Nested->Nested = std::make_shared<NodeKeySignature>();
  auto c = Clone(&s);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->Nested, nullptr);
  EXPECT_NE(c->Nested.get(), s.Nested.get());
  EXPECT_NE(c->Nested->Nested.get(), s.Nested->Nested.get());
  // Writing through the copy would reach s if a level or its byte vector were shared.
  c->Nested->Pubkey[0] = 9;
  c->Pubkey[0] = 9;
  EXPECT_EQ(s.Nested->Pubkey[0], 6);
  EXPECT_EQ(s.Pubkey[0], 1);
  EXPECT_EQ(c->WrappingPubkey, s.WrappingPubkey);

  // A long chain copies without recursion.
  NodeKeySignature deep;
  NodeKeySignature* tail = &deep;
  for (int i = 0; i < 100000; i++) {
    tail->Nested = std::make_shared<NodeKeySignature>();
    tail = tail->Nested.get();
  }
  auto dc = deep.Clone();
  int n = 0;
  for (auto* p = dc->Nested.get(); p; p = p->Nested.get()) n++;
  EXPECT_EQ(n, 100000);
  // Unlink iteratively so that destruction does not recurse either.
  for (auto* root : {&deep, dc.get()}) {
    // Releasing the head would otherwise run one nested destructor call per level, 100000 deep.
    // Each step here takes the next level out before its owner is freed.
    std::shared_ptr<NodeKeySignature> next = std::move(root->Nested);
    while (next) next = std::move(next->Nested);
  }
}

}  // namespace
}  // namespace lka
