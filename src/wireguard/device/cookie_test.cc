#include "wireguard/device/cookie.h"

#include <gtest/gtest.h>

#include "wireguard/device/device.h"

namespace wireguard::device {
namespace {

std::vector<uint8_t> Msg(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// MAC1 binds a message to the receiver's key; MAC2 to the cookie its checker handed to one
// source address; a reply opens only against the last MAC1 sent; secrets and cookies age out.
TEST(Cookie, MacsRepliesAndLifetimes) {
  base::FakeClock clock;
  NoisePublicKey pk = PublicKeyOf(NewPrivateKey());
  CookieChecker checker;
  checker.Init(pk, &clock);
  CookieGenerator gen;
  gen.Init(pk, &clock);
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0x12, 0x34};
  const std::vector<uint8_t> other = {192, 0, 2, 2, 0x12, 0x34};

  auto m = Msg(MessageInitiationSize, 1);
  EXPECT_FALSE(gen.ConsumeReply(*checker.CreateReply(m, 1, src)));  // nothing sent yet
  gen.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC1(m));
  EXPECT_FALSE(checker.CheckMAC2(m, src));  // no secret yet
  auto bad = m;
  bad[3] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(bad));
  CookieChecker otherKey;
  otherKey.Init(PublicKeyOf(NewPrivateKey()), &clock);
  EXPECT_FALSE(otherKey.CheckMAC1(m));

  auto reply = checker.CreateReply(m, 77, src);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, MessageCookieReplyType);
  EXPECT_EQ(reply->Receiver, 77u);
  auto stale = *checker.CreateReply(m, 77, src);
  auto m2 = Msg(MessageResponseSize, 2);
  gen.AddMacs(m2);  // a newer MAC1: replies to the older message no longer open
  EXPECT_FALSE(gen.ConsumeReply(stale));
  EXPECT_TRUE(gen.ConsumeReply(*checker.CreateReply(m2, 77, src)));
  auto tampered = *checker.CreateReply(m2, 77, src);
  tampered.Cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));

  auto m3 = Msg(MessageInitiationSize, 3);
  gen.AddMacs(m3);
  EXPECT_TRUE(checker.CheckMAC1(m3));
  EXPECT_TRUE(checker.CheckMAC2(m3, src));
  EXPECT_FALSE(checker.CheckMAC2(m3, other));

  clock.Advance(121 * base::Second);  // the secret and the cookie are too old
  EXPECT_FALSE(checker.CheckMAC2(m3, src));
  auto m4 = Msg(MessageInitiationSize, 4);
  gen.AddMacs(m4);
  EXPECT_TRUE(std::all_of(m4.end() - 16, m4.end(), [](uint8_t c) { return c == 4; }));
  // A new identity forgets the secret.
  checker.CreateReply(m4, 1, src);
  checker.Init(pk, &clock);
  EXPECT_FALSE(checker.CheckMAC2(m3, src));
}

}  // namespace
}  // namespace wireguard::device
