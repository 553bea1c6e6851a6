/*
 * Checks the hashes and HMAC-SHA256 against published vectors, then checks streaming against the
 * one-shot functions. The vectors anchor the one-shot results, which is what lets the streaming
 * test use them as its reference.
 */
#include "base/crypto/sha.h"

#include <gtest/gtest.h>

#include "base/crypto/test_helpers.h"

namespace base::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Str;
using testing::ToHex;

TEST(Sha, Fips180Vectors) {
  EXPECT_EQ(ToHex(Sha256Sum(Str("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256Sum({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This message is 56 bytes long. Padding adds at least 9 more (a marker byte and an 8-byte
  // length), which makes 65 and forces a second 64-byte block.
  EXPECT_EQ(ToHex(Sha256Sum(Str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(ToHex(Sha512Sum(Str("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(ToHex(Sha512Sum({})),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318"
            "d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(Sha, StreamingMatchesOneShot) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + 7);
  Sha256 h256;
  Sha512 h512;
  // Pieces are split + 1 bytes long, so 0 still advances: sizes are 1, 2, 56, 65, 128, 129 and
  // 1000. They fall below, on and just past the 64-byte and 128-byte block sizes, and the last is
  // the whole input at once.
  for (size_t split : {0, 1, 55, 64, 127, 128, 999}) {
    for (size_t at = 0; at < data.size(); at += split + 1) {
      // The last piece is cut to what remains: with 65-byte pieces, the sixteenth starts at 975
      // and holds 25 bytes.
      auto part = std::span(data).subspan(at, std::min(split + 1, data.size() - at));
      h256.Write(part);
      h512.Write(part);
    }
    // Both hashes are reused for the next split, so this also relies on Sum starting them over.
    EXPECT_EQ(h256.Sum(), Sha256Sum(data)) << split;
    EXPECT_EQ(h512.Sum(), Sha512Sum(data)) << split;
  }
  h256.Write(Str("x"));
  h256.Reset();
  EXPECT_EQ(h256.Sum(), Sha256Sum({}));
}

TEST(HmacSha256, Rfc4231) {
  // At 131 bytes the key exceeds SHA-256's 64-byte block, so HMAC must hash it first.
  Bytes big_key(131, 0xaa);
  struct {
    const char* name;
    Bytes key, data;
    std::string mac;  // case 5 gives only the first 128 bits
  } cases[] = {
      {"1", Bytes(20, 0x0b), Str("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Str("Jefe"), Str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Bytes(20, 0x0c), Str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", big_key, Str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", big_key,
       Str("This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    // Cutting the result to the expected length lets case 5 compare 32 hex digits while the others
    // compare all 64.
    EXPECT_EQ(ToHex(HmacSha256(c.key, c.data)).substr(0, c.mac.size()), c.mac) << "case " << c.name;
  }
}

}  // namespace
}  // namespace base::crypto
