/*
 * Checks the text, JSON, ordering and hashing behaviour of the log stream identifiers. The error
 * cases run through both classes and ParsePublicID, since these share one parser and differ only
 * in the prefix of the message.
 */
#include "types/logid/id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/json/json.h"

namespace types::logid {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LogID, ParseErrorsLeaveTheIDUnchanged) {
  // The "g" case fails at index 9, the low digit of byte 4, after four bytes have already been
  // decoded, so a parser that wrote straight into the ID would be caught.
  struct {
    std::string in, privErr;
  } cases[] = {
      {kHex.substr(1), "logid.PrivateID: invalid hex length: 63"},
      {kHex + "00", "logid.PrivateID: invalid hex length: 66"},
      {kHex.substr(0, 9) + "g" + kHex.substr(10), "logid.PrivateID: invalid hex character: g"},
      // A multi-byte character is named whole; 64 bytes in all.
      {kHex.substr(0, 20) + "\u00e9" + kHex.substr(22),
       "logid.PrivateID: invalid hex character: \u00e9"},
  };
  // Starts from 32 bytes of 0xff, which differ from the default value, so that a reset to zero on
  // failure would show too.
  PrivateID orig;
  ASSERT_FALSE(orig.UnmarshalText(std::string(64, 'f')));
  for (const auto& c : cases) {
    PrivateID p = orig;
    EXPECT_EQ(p.UnmarshalText(c.in).String(), c.privErr) << c.in;
    EXPECT_EQ(p, orig);
    std::string pubErr = c.privErr;
    // Only the operation name differs between the two classes; the rest of the message must match.
    pubErr.replace(0, std::string("logid.PrivateID").size(), "logid.ParsePublicID");
    EXPECT_EQ(ParsePublicID(c.in).error().String(), pubErr);
    PublicID q;
    EXPECT_EQ(q.UnmarshalText(c.in).String(), pubErr);
    EXPECT_TRUE(q.IsZero());
  }
}

TEST(LogID, TextFormsAndPublic) {
  PrivateID p;
  // Upper-case input is accepted, but the text form comes back in lower case.
  ASSERT_FALSE(p.UnmarshalText(std::string(kHex.size(), 'A')));
  EXPECT_EQ(p.String(), std::string(64, 'a'));
  EXPECT_FALSE(p.IsZero());

  PrivateID zero;
  EXPECT_TRUE(zero.IsZero());
  std::array<uint8_t, 32> z{};
  EXPECT_EQ(zero.Public().String(), base::HexEncode(base::crypto::Sha256Sum(z)));
  EXPECT_EQ(zero.Public().String(),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");

  PublicID pub = p.Public();
  auto back = ParsePublicID(pub.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pub);
  EXPECT_EQ(zero.Compare(p), -1);
  EXPECT_TRUE(zero.Less(p));
  // The repeated pub collapses through hash and equality, leaving two entries.
  std::unordered_set<PublicID> set{pub, zero.Public(), pub};
  EXPECT_EQ(set.size(), 2u);

  auto js = base::json::Marshal(pub);
  EXPECT_EQ(*js, "\"" + pub.String() + "\"");
  PublicID fromJSON;
  ASSERT_FALSE(base::json::Unmarshal(*js, fromJSON));
  EXPECT_EQ(fromJSON, pub);
}

}  // namespace
}  // namespace types::logid
