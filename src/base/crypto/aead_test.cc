/*
 * Checks the two AEADs in three ways: against published vectors, against the contract both share,
 * and against libsodium and OpenSSL over many lengths. The typed tests run the same body for both
 * classes and take the nonce length from the class under test. Most tests seal into a separate
 * buffer or in place, compare the bytes, then open the result to get the plaintext back. The tests
 * that name a SIMD level repeat their comparisons for each level SimdLevels returns.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "base/crypto/openssl_oracle.h"
#include "base/crypto/simd_test_helpers.h"
#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Random;
using testing::ScopedSimd;
using testing::SimdLevels;
using testing::SimdName;
using testing::Str;
using testing::ToHex;

// The text is 114 bytes, so the vectors using it cover one full 64-byte ChaCha20 block and a
// partial block of 50.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(ChaCha20Poly1305, Rfc8439Section282) {
  Bytes key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = Hex("070000004041424344454647");
  Bytes ad = Hex("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = Str(kSunscreen);
  // Ciphertext and tag are one hex string because Seal writes them back to back; the last 32
  // digits are the 16-byte tag.
  std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto c = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(c.has_value());

  Bytes out(pt.size() + 16);
  ASSERT_EQ(*c->Seal(nonce, pt, ad, out), out.size());
  EXPECT_EQ(ToHex(out), want);

  // The plaintext is grown by 16 bytes before sealing because the tag goes right behind it: 114
  // bytes of text, then room for the tag up to 130.
  Bytes buf = pt;
  buf.resize(pt.size() + 16);
  ASSERT_EQ(*c->SealInPlace(nonce, buf, pt.size(), ad), buf.size());
  EXPECT_EQ(ToHex(buf), want);

  Bytes back(pt.size());
  ASSERT_EQ(*c->Open(nonce, out, ad, back), pt.size());
  EXPECT_EQ(back, pt);
  ASSERT_EQ(*c->OpenInPlace(nonce, buf, ad), pt.size());
  // Opening in place does not shrink buf, which is still 130 bytes long, so just the first 114 are
  // compared.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pt.size()), pt);
}

TEST(ChaCha20Poly1305, Rfc8439AppendixA5) {
  auto c = ChaCha20Poly1305::New(
      Hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"));
  ASSERT_TRUE(c.has_value());
  Bytes sealed = Hex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382"
      "d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982"
      "b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a5"
      "9b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564e"
      "ea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d"
      "361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
  // The plaintext buffer is exactly the sealed length less the tag, the smallest size Open
  // accepts.
  Bytes pt(sealed.size() - 16);
  auto n = c->Open(Hex("000000000102030405060708"), sealed, Hex("f33388860000000000004e91"), pt);
  ASSERT_TRUE(n.has_value()) << n.error().String();
  std::string text(pt.begin(), pt.end());
  // 265 bytes make four full 64-byte blocks and a tail of 9. The size counts bytes, so each curly
  // quote near the end of the text counts as three.
  EXPECT_EQ(text.size(), 265u);
  EXPECT_TRUE(text.starts_with("Internet-Drafts are draft documents valid for a maximum of six "))
      << text;
  EXPECT_TRUE(text.ends_with("as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d")) << text;
}

TEST(XChaCha20Poly1305, DraftIrtfCfrgXchachaA31) {
  auto c = XChaCha20Poly1305::New(
      Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  ASSERT_TRUE(c.has_value());
  Bytes nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = Hex("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = Str(kSunscreen);
  std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  Bytes out(pt.size() + 16);
  ASSERT_EQ(*c->Seal(nonce, pt, ad, out), out.size());
  EXPECT_EQ(ToHex(out), want);
  Bytes buf = pt;
  // The separate-buffer result was already matched with the vector, so the in-place result only
  // has to equal it.
  buf.resize(out.size());
  ASSERT_TRUE(c->SealInPlace(nonce, buf, pt.size(), ad).has_value());
  EXPECT_EQ(buf, out);
  ASSERT_EQ(*c->OpenInPlace(nonce, buf, ad), pt.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pt.size()), pt);
}

// The behaviour both AEADs share, run for each.
template <class C>
class AeadTest : public ::testing::Test {};
using Ciphers = ::testing::Types<ChaCha20Poly1305, XChaCha20Poly1305>;
// Each TYPED_TEST below is compiled and run once per class in Ciphers. A test body may therefore
// use only what both classes offer, and must size its nonces with C::kNonceSize.
TYPED_TEST_SUITE(AeadTest, Ciphers);

TYPED_TEST(AeadTest, ForgeriesFailAndLeaveNoPlaintext) {
  using C = TypeParam;
  Bytes key(32, 7), nonce(C::kNonceSize, 9), ad = Str("header");
  Bytes pt = Str("a secret message that must not leak when the tag is wrong");
  auto c = C::New(key);
  ASSERT_TRUE(c.has_value());
  Bytes sealed(pt.size() + 16);
  ASSERT_TRUE(c->Seal(nonce, pt, ad, sealed).has_value());

  // Each case changes one input of Open and leaves the other two as they were sealed, so a failure
  // names the input whose change went unnoticed.
  struct Case {
    const char* name;
    std::function<void(Bytes& s, Bytes& n, Bytes& a)> mutate;
  } cases[] = {
      {"ciphertext bit", [](Bytes& s, Bytes&, Bytes&) { s[3] ^= 0x80; }},
      {"tag bit", [](Bytes& s, Bytes&, Bytes&) { s.back() ^= 1; }},
      {"ad bit", [](Bytes&, Bytes&, Bytes& a) { a[0] ^= 1; }},
      {"ad dropped", [](Bytes&, Bytes&, Bytes& a) { a.clear(); }},
      {"nonce bit", [](Bytes&, Bytes& n, Bytes&) { n.back() ^= 1; }},
      {"truncated", [](Bytes& s, Bytes&, Bytes&) { s.pop_back(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh copies keep one case's change from carrying into the next, which would let a later
    // case pass for the wrong reason.
    Bytes s = sealed, n = nonce, a = ad;
    tc.mutate(s, n, a);
    // The size follows s, not pt: the 57-byte text seals to 73 bytes, and the truncated case
    // leaves 72, hence a 56-byte dst. The 0xaa filling makes any write to dst visible.
    Bytes dst(s.size() - 16, 0xaa);
    auto r = c->Open(n, s, a, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrOpen));
    EXPECT_EQ(dst, Bytes(s.size() - 16, 0xaa));
    // In place, the sealed message stays as it was, so the caller can still try another key.
    Bytes before = s;
    auto in_place = c->OpenInPlace(n, s, a);
    ASSERT_FALSE(in_place.has_value());
    EXPECT_EQ(s, before);
  }
  // Inputs shorter than a tag must be refused before the tag size is subtracted: 15 - 16 in size_t
  // wraps to a huge length. They count as forgeries, hence ErrOpen and not a size error.
  for (size_t n : {0, 1, 15}) {
    Bytes shorty(n);
    Bytes dst(16);
    auto r = c->Open(nonce, shorty, ad, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrOpen));
  }
}

TYPED_TEST(AeadTest, RefusesBadSizesAndOverlap) {
  using C = TypeParam;
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto c = C::New(Bytes(n));
    ASSERT_FALSE(c.has_value()) << n;
    EXPECT_TRUE(Is(c.error(), ErrKeySize));
  }
  auto c = C::New(Bytes(32, 1));
  ASSERT_TRUE(c.has_value());
  // dst is exactly 40 + 16 bytes, so the calls below can fail only on the nonce, and the sizes
  // tried later are off by a known amount.
  Bytes pt(40, 5), dst(56), ad;
  // The list holds both classes' nonce sizes, 12 and 24. Each class skips its own, so it is also
  // shown to refuse the other's.
  for (size_t n : {0, 8, 12, 16, 24, 32}) {
    if (n == C::kNonceSize) continue;
    auto r = c->Seal(Bytes(n), pt, ad, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNonceSize));
    // dst holds no sealed message here, so expecting ErrNonceSize also requires the nonce length
    // to be reported ahead of a failed tag.
    auto o = c->Open(Bytes(n), dst, ad, pt);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(Is(o.error(), ErrNonceSize));
  }
  Bytes nonce(C::kNonceSize);
  // One byte short of the 56 that 40 bytes of plaintext and a tag need.
  Bytes small(55);
  EXPECT_TRUE(Is(c->Seal(nonce, pt, ad, small).error(), ErrBufferSize));
  EXPECT_TRUE(Is(c->SealInPlace(nonce, small, 40, ad).error(), ErrBufferSize));
  // Here len alone exceeds the 55-byte buffer, a different case from having too little room for
  // the tag.
  EXPECT_TRUE(Is(c->SealInPlace(nonce, small, 56, ad).error(), ErrBufferSize));
  // This puts a genuine message in dst, so the Open after it has nothing to object to but the
  // output being one byte short.
  ASSERT_TRUE(c->Seal(nonce, pt, ad, dst).has_value());
  Bytes short_dst(39);
  EXPECT_TRUE(Is(c->Open(nonce, dst, ad, short_dst).error(), ErrBufferSize));

  // Output shifted by one byte against the input.
  Bytes buf(100, 3);
  auto span = std::span<uint8_t>(buf);
  EXPECT_TRUE(Is(c->Seal(nonce, span.subspan(0, 40), ad, span.subspan(1, 56)).error(), ErrOverlap));
  // Input [0, 40) and output [40, 96) touch without sharing a byte, which must be accepted. The
  // sealed bytes are then the input of the shifted Open below.
  ASSERT_TRUE(c->Seal(nonce, span.subspan(0, 40), ad, span.subspan(40, 56)).has_value());
  EXPECT_TRUE(
      Is(c->Open(nonce, span.subspan(40, 56), ad, span.subspan(41, 40)).error(), ErrOverlap));
  // Sealing would overwrite ad lying in the output before authenticating it.
  EXPECT_TRUE(
      Is(c->Seal(nonce, span.subspan(0, 40), span.subspan(50, 8), span.subspan(0, 56)).error(),
         ErrOverlap));
  // The ad occupies [40, 56), exactly where the tag will be written, so overlap with the tag's
  // room counts even though the plaintext is clear of it.
  EXPECT_TRUE(
      Is(c->SealInPlace(nonce, span.subspan(0, 56), 40, span.subspan(40, 16)).error(), ErrOverlap));
  // Ad right before the output is fine.
  std::fill(buf.begin(), buf.end(), 3);
  // The ad is [0, 8), the plaintext [8, 48) and the tag [48, 64): the ad ends where the buffer
  // begins.
  ASSERT_TRUE(c->SealInPlace(nonce, span.subspan(8, 56), 40, span.subspan(0, 8)));
  ASSERT_TRUE(c->OpenInPlace(nonce, span.subspan(8, 56), span.subspan(0, 8)));
  EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 48), Bytes(40, 3));
}

TYPED_TEST(AeadTest, RefusesMessagesPastTheSizeLimit) {
  // Sizes are capped well below the 2^32 blocks of the 32-bit block counter, so no message can
  // wrap it and reuse keystream. The sizes are refused before any byte is touched: the memory is
  // mapped without access.
  using C = TypeParam;
  // This is 2^31, the first length past the limit.
  const size_t big = size_t(INT_MAX) + 1;
  // With PROT_NONE any read or write of the range faults, so a late size check would crash the
  // test instead of passing. MAP_NORESERVE asks for no swap to be set aside for the 2 GiB.
  void* p = mmap(nullptr, big + 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* m = static_cast<uint8_t*>(p);
  auto c = C::New(Bytes(32, 1));
  ASSERT_TRUE(c.has_value());
  Bytes nonce(C::kNonceSize), small(64);
  // len is 2^31 - 16, itself within INT_MAX, but the sealed length with its tag is 2^31 and no
  // longer fits.
  EXPECT_TRUE(Is(c->SealInPlace(nonce, {m, big + 16}, big - 16, {}).error(), ErrSize));
  EXPECT_TRUE(Is(c->Seal(nonce, {m, big}, {}, {m, big + 16}).error(), ErrSize));
  // An empty plaintext leaves the ad as the only oversized input, so its limit is tested by
  // itself.
  EXPECT_TRUE(Is(c->Seal(nonce, {}, {m, big}, small).error(), ErrSize));
  EXPECT_TRUE(Is(c->OpenInPlace(nonce, {m, big}, {}).error(), ErrSize));
  // small is not a valid message, so ErrSize rather than ErrOpen shows that the ad length is
  // judged before the tag.
  EXPECT_TRUE(Is(c->Open(nonce, small, {m, big}, small).error(), ErrSize));
  munmap(p, big + 16);
}

TYPED_TEST(AeadTest, ReusedObjectMatchesFreshOne) {
  // One object per key serves many packets, alternating directions; every result must equal
  // what a fresh object gives.
  using C = TypeParam;
  Bytes key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 7);
  auto c = C::New(key);
  ASSERT_TRUE(c.has_value());
  for (size_t len : {0, 1, 15, 16, 63, 64, 65, 255, 1420}) {
    // The low byte of len differs for every length in the list (1420 gives 140), so the loop never
    // repeats a nonce under this key.
    Bytes nonce(C::kNonceSize, uint8_t(len));
    Bytes pt(len), ad(len % 20, 0x42);
    for (size_t i = 0; i < len; i++) pt[i] = uint8_t(i ^ len);
    Bytes sealed(len + 16);
    ASSERT_TRUE(c->Seal(nonce, pt, ad, sealed).has_value()) << len;
    auto fresh = C::New(key);
    Bytes want(len + 16);
    ASSERT_TRUE(fresh->Seal(nonce, pt, ad, want).has_value());
    EXPECT_EQ(sealed, want) << len;
    Bytes back(len);
    ASSERT_EQ(*c->Open(nonce, sealed, ad, back), len);
    EXPECT_EQ(back, pt);
  }
  // Moving keeps the key.
  C moved = std::move(*c);
  // The declarators are initialized from left to right, and sealed and back take their sizes from
  // pt, so pt has to stay ahead of them.
  Bytes nonce(C::kNonceSize), pt = Str("after move"), sealed(pt.size() + 16), back(pt.size());
  ASSERT_TRUE(moved.Seal(nonce, pt, {}, sealed).has_value());
  // A fresh object opens what the moved-to one sealed. Opening with moved itself would also
  // succeed if the move had changed the key consistently.
  ASSERT_TRUE(C::New(key)->Open(nonce, sealed, {}, back).has_value());
  EXPECT_EQ(back, pt);
}

TEST(ChaCha20Poly1305, AgreesWithLibsodium) {
  // An independent implementation across lengths around the 64-byte block and 16-byte Poly1305
  // boundaries.
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32);
  randombytes_buf(key.data(), key.size());
  auto c = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(c.has_value());
  // A step of 7 shares no factor with 16, so the 43 lengths from 0 to 294 reach every remainder
  // modulo the Poly1305 block size.
  for (size_t len = 0; len < 300; len += 7) {
    Bytes nonce(12), pt(len), ad(len % 33);
    for (Bytes* b : {&nonce, &pt, &ad}) {
      // An empty vector's data() may be null, so empty buffers are not passed on.
      if (!b->empty()) randombytes_buf(b->data(), b->size());
    }
    Bytes ours(len + 16), theirs(len + 16);
    ASSERT_TRUE(c->Seal(nonce, pt, ad, ours).has_value());
    unsigned long long n = 0;
    // The nullptr is libsodium's secret-nonce parameter, which this construction does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, pt.data(), pt.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), key.data());
    EXPECT_EQ(ours, theirs) << len;
  }
}

TEST(ChaCha20Poly1305, AgreesWithOpensslOnEveryPath) {
  // Random keys, nonces and ad; every length up to 1500 (each side of the 4-, 8- and 16-block
  // batches, with and without the Poly1305 key block in front, and every tail of the AVX2 seal's
  // batches that absorb the ciphertext before them: two and three batches, the last one ending at
  // each byte), a stride up to 3000, and large messages; ad long enough for the vector Poly1305
  // path too. Separate and in-place buffers, and Open back.
  ASSERT_GE(sodium_init(), 0);
  struct Sizes {
    size_t pt, ad;
  };
  std::vector<Sizes> sizes;
  // The step is 1 until len reaches 1500 and 11 from there, ending at 2996. The ad length cycles
  // through 0 to 36, so it pairs with different message lengths.
  for (size_t len = 0; len <= 3000; len += (len < 1500 ? 1 : 11)) sizes.push_back({len, len % 37});
  for (size_t ad : {511, 512, 513, 1024, 4097}) {
    for (size_t len : {0, 1, 17, 512, 1420}) sizes.push_back({len, ad});
  }
  // Both lengths leave one byte over a multiple of 16, so the long runs end in a partial block
  // too.
  for (size_t len : {65536 + 1, (1 << 20) + 17}) sizes.push_back({len, 13});
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (auto [len, ad_len] : sizes) {
      SCOPED_TRACE(ad_len);
      Bytes key = Random(32), nonce = Random(12), ad = Random(ad_len), pt = Random(len);
      auto c = ChaCha20Poly1305::New(key);
      ASSERT_TRUE(c.has_value());
      // The reference is computed once per size, and the separate and in-place results are both
      // held to it.
      Bytes want = testing::OpensslSeal(key.data(), nonce.data(), pt, ad);
      Bytes out(len + 16);
      ASSERT_TRUE(c->Seal(nonce, pt, ad, out).has_value());
      // ASSERT leaves the test at the first mismatch; with well over a thousand sizes per level,
      // going on would bury the useful message.
      ASSERT_EQ(out, want) << len;
      Bytes buf = pt;
      buf.resize(len + 16);
      ASSERT_TRUE(c->SealInPlace(nonce, buf, len, ad).has_value());
      ASSERT_EQ(buf, want) << len;
      Bytes back(len);
      ASSERT_EQ(*c->Open(nonce, out, ad, back), len);
      ASSERT_EQ(back, pt) << len;
      ASSERT_EQ(*c->OpenInPlace(nonce, buf, ad), len);
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + len), pt) << len;
    }
  }
}

TEST(ChaCha20Poly1305, ThreadsWithObjectsOfTheirOwnAgree) {
  // The code-path choice and the CPU probes behind it are shared by all threads; each thread's
  // own object must give the single-threaded bytes.
  Bytes key(32, 0x11), nonce(12, 0x22);
  const std::vector<size_t> lens = {0, 1, 64, 255, 513, 1420, 4097};
  std::vector<Bytes> want;
  for (size_t len : lens) {
    Bytes out(len + 16);
    EXPECT_TRUE(ChaCha20Poly1305::New(key)->Seal(nonce, Bytes(len, 0x33), {}, out).has_value());
    want.push_back(out);
  }
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    // The lambda captures by reference, so key, nonce, lens, want and bad must outlive the
    // threads. The workers only read the first four; bad is the one object they write, hence
    // atomic.
    threads.emplace_back([&] {
      auto c = ChaCha20Poly1305::New(key);
      for (int round = 0; round < 20; round++) {
        for (size_t i = 0; i < lens.size(); i++) {
          Bytes buf(lens[i], 0x33);
          buf.resize(lens[i] + 16);
          // Workers count failures and leave the reporting to the main thread. In all, 8 threads
          // of 20 rounds over 7 lengths make 1120 seals.
          if (!c->SealInPlace(nonce, buf, lens[i], {}) || buf != want[i]) bad++;
          if (!c->OpenInPlace(nonce, buf, {})) bad++;
        }
      }
    });
  }
  // All threads must be joined before bad is read, or late failures would be missed, and before
  // the vector is destroyed, since destroying a joinable std::thread terminates the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(XChaCha20Poly1305, AgreesWithLibsodiumOnEveryPath) {
  ASSERT_GE(sodium_init(), 0);
  for (auto level : SimdLevels()) {
    SCOPED_TRACE(SimdName(level));
    ScopedSimd force(level);
    for (size_t len : {0, 1, 64, 255, 513, 1420, 2049}) {
      Bytes key = Random(32), nonce = Random(24), ad = Random(len % 19), pt = Random(len);
      Bytes ours(len + 16), theirs(len + 16);
      // The temporary cipher lives until the end of the full expression, long enough for Seal to
      // use it.
      ASSERT_TRUE(XChaCha20Poly1305::New(key)->Seal(nonce, pt, ad, ours).has_value());
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &n, pt.data(), pt.size(), ad.data(),
                                                 ad.size(), nullptr, nonce.data(), key.data());
      EXPECT_EQ(ours, theirs) << len;
    }
  }
}

}  // namespace
}  // namespace base::crypto
