/*
 * Checks the AEAD and its Poly1305 in two ways: against fixed vectors written in hex, and against
 * the platform's implementations on pseudo-random inputs of growing length. Hex turns the vectors
 * into bytes, and PlatformPoly1305 supplies the reference tags. Tests that seal or open need SSSE3
 * and stop early without it. Open returns an error object, so a false result there means success.
 */
#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "base/crypto/aead.h"
#include "base/encoding.h"

namespace wireguard::lkasm {
namespace {

// Takes two digits at a time, so "0102f" gives {1, 2}: an odd last digit is dropped. std::stoi
// throws on a pair such as "zz".
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(LkasmAEAD, Rfc8439Section282) {
  if (!DetectCPU().ssse3) GTEST_SKIP() << "no SSSE3";
  auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::vector<uint8_t> pt(text.begin(), text.end());
  // The first 114 bytes are the ciphertext, as long as the text; the 16 on the last line are the
  // tag that Seal appends.
  auto want = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto a = AEAD::New(key);
  ASSERT_TRUE(a);
  std::vector<uint8_t> out(pt.size() + 16);
  a->Seal(nonce, pt, ad, out);
  EXPECT_EQ(out, want);
  std::vector<uint8_t> back(pt.size());
  EXPECT_FALSE(a->Open(nonce, out, ad, back));
  EXPECT_EQ(back, pt);
}

// Every length up to 2048 bytes, with random keys' data and ad, sealed and opened in place and
// apart, equals the platform's output bit for bit; a flipped bit fails and wipes the output.
TEST(LkasmAEAD, MatchesPlatformBitForBit) {
  if (!DetectCPU().ssse3) GTEST_SKIP() << "no SSSE3";
  std::mt19937 rng(3);
  std::vector<uint8_t> key(32), nonce(12);
  for (auto& b : key) b = uint8_t(rng());
  auto a = *AEAD::New(key);
  auto p = *base::crypto::ChaCha20Poly1305::New(key);
  for (size_t len = 0; len <= 2048; len++) {
    for (auto& b : nonce) b = uint8_t(rng());
    // Additional data cycles through 0 to 28 bytes, so it meets both the empty case and lengths on
    // either side of a 16-byte block.
    std::vector<uint8_t> pt(len), ad(len % 29);
    for (auto& b : pt) b = uint8_t(rng());
    for (auto& b : ad) b = uint8_t(rng());
    std::vector<uint8_t> mine(len + 16), theirs(len + 16);
    a.Seal(nonce, pt, ad, mine);
    ASSERT_TRUE(p.Seal(nonce, pt, ad, theirs));
    ASSERT_EQ(mine, theirs) << len;
    std::vector<uint8_t> inplace = pt;
    // Room for the tag comes first: resize may move the buffer, so the plaintext span has to be
    // taken afterwards.
    inplace.resize(len + 16);
    a.Seal(nonce, std::span(inplace).first(len), ad, inplace);
    ASSERT_EQ(inplace, theirs) << len;
    ASSERT_FALSE(a.Open(nonce, inplace, ad, inplace));
    ASSERT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin())) << len;
    // For len 0 this hits the first tag byte; from len 1 on, len / 2 is below len and the flip
    // lands in the ciphertext.
    mine[len / 2] ^= 1;
    // The 0xEE filler tells a wiped buffer from one that Open left untouched.
    std::vector<uint8_t> out(len, 0xEE);
    EXPECT_TRUE(a.Open(nonce, mine, ad, out)) << len;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0; }));
  }
}

// The platform's Poly1305 of msg under key.
std::vector<uint8_t> PlatformPoly1305(const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::vector<uint8_t> tag(16);
  size_t n = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
            EVP_MAC_final(ctx, tag.data(), &n, tag.size()) == 1 && n == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // ADD_FAILURE records the failure without returning, so the caller still gets a 16-byte tag to
  // compare.
  if (!ok) ADD_FAILURE() << "OpenSSL Poly1305 failed";
  return tag;
}

// The carry and final-reduction edge cases of RFC 8439's Poly1305 vectors (h reaching p, limbs
// overflowing, the last partial block), then random keys and lengths, against the platform.
TEST(LkasmPoly1305, EdgeVectorsAndPlatform) {
  auto zeros = [](size_t n) { return std::string(2 * n, '0'); };
  struct Case {
    std::string r, s, msg, tag;
  };
  const std::string r1 = "01" + zeros(15), r2 = "02" + zeros(15);
  const std::string ff = "ffffffffffffffffffffffffffffffff";
  // The last two: r = 2^66 + 1 and 48 bytes that carry through every limb.
  const std::string r10 = "01" + zeros(7) + "04" + zeros(7);
  const std::string m10 =
      "e33594d7505e43b9" + zeros(8) + "3394d7505e4379cd01" + zeros(7) + zeros(16);
  // First row by hand: sixteen 0xff bytes plus the appended 1 bit make 2^129 - 1; times r = 2 that
  // is 2^130 - 2, which modulo p = 2^130 - 5 leaves 3. The fifth row ends at p - 1, which must not
  // be reduced.
  const std::vector<Case> cases = {
      {r2, zeros(16), ff, "03" + zeros(15)},
      {r2, ff, "02" + zeros(15), "03" + zeros(15)},
      {r1, zeros(16), ff + "f0ffffffffffffffffffffffffffffff" + "11" + zeros(15), "05" + zeros(15)},
      {r1, zeros(16), ff + "fbfefefefefefefefefefefefefefefe" + "01010101010101010101010101010101",
       zeros(16)},
      {r2, zeros(16), "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
      {r10, zeros(16), m10 + "0100000000000000" + zeros(8), "14" + zeros(7) + "55" + zeros(7)},
      {r10, zeros(16), m10, "13" + zeros(15)},
  };
  for (const auto& tc : cases) {
    auto key = Hex(tc.r + tc.s);
    auto msg = Hex(tc.msg);
    uint8_t tag[16];
    internal::Poly1305Tag(std::span<const uint8_t, 32>(key.data(), 32), msg, tag);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), Hex(tc.tag)) << tc.msg;
    EXPECT_EQ(PlatformPoly1305(key, msg), Hex(tc.tag)) << tc.msg;
  }
  std::mt19937 rng(5);
  for (size_t len = 0; len < 300; len++) {
    std::vector<uint8_t> key(32), msg(len);
    for (auto& b : key) b = uint8_t(rng());
    // Runs of 0xff drive the limbs to their carries.
    for (auto& b : msg) b = (rng() % 4 == 0) ? uint8_t(rng()) : 0xff;
    uint8_t tag[16];
    internal::Poly1305Tag(std::span<const uint8_t, 32>(key.data(), 32), msg, tag);
    ASSERT_EQ(std::vector<uint8_t>(tag, tag + 16), PlatformPoly1305(key, msg)) << len;
  }
}

TEST(LkasmAEAD, ErrorsAndFeatures) {
  std::vector<uint8_t> key(32, 1);
  EXPECT_EQ(AEAD::New(std::vector<uint8_t>(31)).error().String(),
            "chacha20poly1305: bad key length");
  // A default CPUFeatures has ssse3 false, so the refusal is tested on any processor.
  EXPECT_EQ(AEAD::New(key, CPUFeatures{}).error().String(), "chacha20poly1305: CPU lacks SSSE3");
  if (!DetectCPU().ssse3) return;
  auto a = *AEAD::New(key);
  std::vector<uint8_t> nonce(12), out(16);
  // Fifteen bytes cannot hold a 16-byte tag, and sealed.size() - 16 would wrap around; the
  // ordinary authentication error is expected instead.
  EXPECT_EQ(a.Open(nonce, std::vector<uint8_t>(15), {}, out).String(),
            "chacha20poly1305: message authentication failed");
  // EXPECT_DEATH runs the call in a child process, so the stop does not end the test run.
  EXPECT_DEATH(a.Seal(std::vector<uint8_t>(8), {}, {}, out), "bad nonce length passed to Seal");
}

}  // namespace
}  // namespace wireguard::lkasm
