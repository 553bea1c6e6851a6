/*
 * Tests box and secretbox against PyNaCl as an independent peer, then checks key agreement and the
 * error paths locally. The interop tests write hex request lines to a file, run a Python script
 * over it and parse its answer lines, so both directions are covered: the peer opens what this
 * library sealed, and this library opens the peer's reply. Inputs are mostly random, so a failing
 * run's values differ from the next run's.
 */
#include "base/crypto/box.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/crypto/random.h"
#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Str;
using testing::ToHex;

// Request and answer fields are split on whitespace, so an empty one would vanish and shift those
// after it; "-" holds its place.
std::string HexOrDash(std::span<const uint8_t> b) { return b.empty() ? "-" : ToHex(b); }

Bytes Random(size_t n) {
  Bytes b(n);
  RandomBytes(b);
  return b;
}

// Debian's python3-nacl belongs to the system interpreter, which need not be first on PATH.
std::string Python() {
  return std::ifstream("/usr/bin/python3").good() ? "/usr/bin/python3" : "python3";
}

// Runs the PyNaCl peer over the given request lines and returns its answer lines.
std::vector<std::string> RunNaclPeer(const std::vector<std::string>& requests) {
  std::string in = ::testing::TempDir() + "/nacl_requests.txt";
  std::string out = ::testing::TempDir() + "/nacl_answers.txt";
  {
    // The inner scope closes the stream, which flushes the requests to disk before the child
    // process reads them.
    std::ofstream f(in);
    for (const auto& r : requests) f << r << "\n";
  }
  std::string cmd = Python() + " " + std::string(LK_TESTDATA) + "/nacl_peer.py <" + in + " >" + out;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
  // failed run therefore still returns whatever lines exist, and callers must check the count
  // before indexing.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Tries the import before each interop test. FAIL in SetUp is fatal, so the test body does not run
// when the module is missing, and the test fails rather than being skipped.
class NaclPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system((Python() + " -c 'import nacl' 2>/dev/null").c_str()) != 0) {
      FAIL() << "python3-nacl is not installed (setup.sh installs it)";
    }
  }
};

TEST_F(NaclPeer, BoxInteroperates) {
  auto ours = X25519GeneratePrivate();
  auto theirs = X25519GeneratePrivate();
  auto theirs_pub = X25519PublicFromPrivate(theirs);
  auto shared = BoxPrecompute(theirs_pub, ours);
  ASSERT_TRUE(shared.has_value());

  struct Exchange {
    Bytes msg, nonce, reply, reply_nonce;
  };
  std::vector<Exchange> ex;
  std::vector<std::string> req;
  // XSalsa20-Poly1305 takes its one-time MAC key from the first 32 keystream bytes, so the first
  // 64-byte block covers 32 message bytes; 31, 32 and 33 straddle that edge. Length 0 exercises
  // the "-" field.
  for (size_t len : {0, 1, 31, 32, 33, 64, 1000}) {
    // The reply is 3 bytes longer than the message, so it is never empty and the two lengths
    // always differ.
    Exchange e{Random(len), Random(24), Random(len + 3), Random(24)};
    auto sealed = BoxSealAfterPrecomputation(e.msg, e.nonce, *shared);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), len + kBoxOverhead);
    // PyNaCl takes the private key of the other side and our public key.
    req.push_back("box " + ToHex(theirs.Bytes()) + " " +
                  ToHex(X25519PublicFromPrivate(ours).Bytes()) + " " + ToHex(e.nonce) + " " +
                  ToHex(*sealed) + " " + ToHex(e.reply_nonce) + " " + HexOrDash(e.reply));
    // Moved only after the request line has been built from e's fields.
    ex.push_back(std::move(e));
  }
  auto answers = RunNaclPeer(req);
  ASSERT_EQ(answers.size(), ex.size());
  for (size_t i = 0; i < ex.size(); i++) {
    std::istringstream in(answers[i]);
    std::string key, opened, reply;
    in >> key >> opened >> reply;
    // The peer reports the key it derived from the opposite key halves, so a key mismatch shows up
    // separately from a sealing one.
    EXPECT_EQ(key, ToHex(shared->Bytes()));
    EXPECT_EQ(opened, HexOrDash(ex[i].msg));
    auto back = BoxOpenAfterPrecomputation(Hex(reply), ex[i].reply_nonce, *shared);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, ex[i].reply);
  }
}

// Both sides are handed the key here, so the answer has just two fields: the opened message and
// the sealed reply.
TEST_F(NaclPeer, SecretboxInteroperates) {
  SymmetricKey key;
  RandomBytes(key.MutableBytes());
  Bytes msg = Str("over the wire"), nonce = Random(24), reply = Random(100), rnonce = Random(24);
  auto sealed = SecretboxSeal(msg, nonce, key);
  ASSERT_TRUE(sealed.has_value());
  auto answers = RunNaclPeer({"secretbox " + ToHex(key.Bytes()) + " " + ToHex(nonce) + " " +
                              ToHex(*sealed) + " " + ToHex(rnonce) + " " + ToHex(reply)});
  ASSERT_EQ(answers.size(), 1u);
  std::istringstream in(answers[0]);
  std::string opened, sealed_reply;
  in >> opened >> sealed_reply;
  EXPECT_EQ(opened, ToHex(msg));
  auto back = SecretboxOpen(Hex(sealed_reply), rnonce, key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, reply);
}

TEST(Box, BothSidesDeriveTheSameKey) {
  auto a = X25519GeneratePrivate();
  auto b = X25519GeneratePrivate();
  auto ab = BoxPrecompute(X25519PublicFromPrivate(b), a);
  auto ba = BoxPrecompute(X25519PublicFromPrivate(a), b);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

TEST(Box, LowOrderPeerIsRefused) {
  auto r = BoxPrecompute(X25519PublicKey(), X25519GeneratePrivate());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLowOrderPoint));
}

TEST(Box, ForgeriesAndBadSizesFail) {
  // Sealing and opening accept any 32 bytes as the shared key, so no key pair is needed.
  BoxSharedKey key;
  RandomBytes(key.MutableBytes());
  SymmetricKey skey;
  RandomBytes(skey.MutableBytes());
  Bytes nonce = Random(24), msg = Str("hello");
  auto boxed = BoxSealAfterPrecomputation(msg, nonce, key);
  auto sboxed = SecretboxSeal(msg, nonce, skey);
  ASSERT_TRUE(boxed.has_value() && sboxed.has_value());

  // "hello" seals to 21 bytes: 0 and 15 are the ends of the tag, 16 and 20 the ends of the
  // ciphertext. Fresh copies each round mean just one bit differs from the valid box.
  for (size_t i : {0u, 15u, 16u, 20u}) {
    Bytes b = *boxed, s = *sboxed;
    b[i] ^= 1;
    s[i] ^= 1;
    EXPECT_TRUE(Is(BoxOpenAfterPrecomputation(b, nonce, key).error(), ErrOpen)) << i;
    EXPECT_TRUE(Is(SecretboxOpen(s, nonce, skey).error(), ErrOpen)) << i;
  }
  Bytes other_nonce = nonce;
  other_nonce[23] ^= 1;
  EXPECT_TRUE(Is(BoxOpenAfterPrecomputation(*boxed, other_nonce, key).error(), ErrOpen));
  EXPECT_TRUE(Is(SecretboxOpen(*sboxed, other_nonce, skey).error(), ErrOpen));
  // One byte less than a tag, so the length check refuses it before libsodium is called.
  EXPECT_TRUE(Is(BoxOpenAfterPrecomputation(Bytes(15), nonce, key).error(), ErrOpen));
  EXPECT_TRUE(Is(SecretboxOpen(Bytes(15), nonce, skey).error(), ErrOpen));

  for (size_t n : {0, 12, 23, 25}) {
    Bytes bad(n);
    EXPECT_TRUE(Is(BoxSealAfterPrecomputation(msg, bad, key).error(), ErrNonceSize)) << n;
    // The box itself is valid, so the error must come from the nonce length, and as ErrNonceSize
    // rather than ErrOpen.
    EXPECT_TRUE(Is(BoxOpenAfterPrecomputation(*boxed, bad, key).error(), ErrNonceSize)) << n;
    EXPECT_TRUE(Is(SecretboxSeal(msg, bad, skey).error(), ErrNonceSize)) << n;
    EXPECT_TRUE(Is(SecretboxOpen(*sboxed, bad, skey).error(), ErrNonceSize)) << n;
  }
}

}  // namespace
}  // namespace base::crypto
