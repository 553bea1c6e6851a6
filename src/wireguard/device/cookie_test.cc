#include "wireguard/device/cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "wireguard/device/device.h"

namespace wireguard::device {
namespace {

std::vector<uint8_t> Msg(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// A receiver's checker and its peer's generator for one key, and two source addresses.
class Cookie : public ::testing::Test {
 protected:
  Cookie() {
    checker.Init(pk, &clock);
    gen.Init(pk, &clock);
  }
  base::FakeClock clock;
  NoisePublicKey pk = PublicKeyOf(NewPrivateKey());
  CookieChecker checker;
  CookieGenerator gen;
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0x12, 0x34};
  const std::vector<uint8_t> other = {192, 0, 2, 2, 0x12, 0x34};
};

// MAC1 binds a message to the receiver's key; MAC2 to the cookie its checker handed to one
// source address; a reply opens only against the last MAC1 sent; secrets and cookies age out.
TEST_F(Cookie, MacsRepliesAndLifetimes) {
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

// The combined check of the path under load: a right MAC2 passes with no reply; a missing or
// wrong one (another source, an aged secret) draws a reply that the sender's generator opens
// and whose cookie then makes its MAC2 pass. Two replies never share a nonce.
TEST_F(Cookie, CheckMAC2OrReplyAgreesWithCheckAndReply) {
  base::Result<MessageCookieReply> reply = MessageCookieReply{};

  auto m = Msg(MessageInitiationSize, 1);
  gen.AddMacs(m);
  EXPECT_FALSE(checker.CheckMAC2OrReply(m, src, 9, &reply));  // no secret yet: a reply
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Receiver, 9u);
  EXPECT_TRUE(gen.ConsumeReply(*reply));
  auto m2 = Msg(MessageInitiationSize, 2);
  gen.AddMacs(m2);
  EXPECT_TRUE(checker.CheckMAC2(m2, src));
  EXPECT_TRUE(checker.CheckMAC2OrReply(m2, src, 9, &reply));

  std::set<std::array<uint8_t, 24>> nonces;
  for (int i = 0; i < 40; i++) {  // several refills of the nonce buffer
    ASSERT_FALSE(checker.CheckMAC2OrReply(m2, other, 9, &reply));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(nonces.insert(reply->Nonce).second);
  }
  clock.Advance(121 * base::Second);
  EXPECT_FALSE(checker.CheckMAC2OrReply(m2, src, 9, &reply));
  ASSERT_TRUE(reply);
  auto m3 = Msg(MessageInitiationSize, 3);
  gen.AddMacs(m3);
  ASSERT_FALSE(checker.CheckMAC2OrReply(m3, src, 9, &reply));
  EXPECT_TRUE(gen.ConsumeReply(*reply));  // the fresh secret's cookie
  auto m4 = Msg(MessageInitiationSize, 4);
  gen.AddMacs(m4);
  EXPECT_TRUE(checker.CheckMAC2OrReply(m4, src, 9, &reply));
}

// Each thread checks with its own copy of the keys: a new identity or a fresh secret made on one
// thread is what the next check on every other thread uses, and two checkers used by one thread
// never answer with each other's keys.
TEST_F(Cookie, ThreadCopiesFollowEveryChange) {
  NoisePublicKey pk2 = PublicKeyOf(NewPrivateKey());
  CookieGenerator gen2;
  gen2.Init(pk2, &clock);
  CookieChecker second;
  second.Init(pk2, &clock);
  auto forFirst = Msg(MessageInitiationSize, 1), forSecond = Msg(MessageInitiationSize, 2);
  gen.AddMacs(forFirst);
  gen2.AddMacs(forSecond);

  std::thread([&] {
    for (int round = 0; round < 2; round++) {  // alternating between the two checkers
      EXPECT_TRUE(checker.CheckMAC1(forFirst));
      EXPECT_FALSE(checker.CheckMAC1(forSecond));
      EXPECT_TRUE(second.CheckMAC1(forSecond));
      EXPECT_FALSE(second.CheckMAC1(forFirst));
    }
  }).join();

  // The worker keeps its copies; the checker changes key on this thread.
  std::atomic<int> step{0};
  std::atomic<bool> mac1Old{true}, mac1New{false}, mac2{false};
  std::thread worker([&] {
    EXPECT_TRUE(checker.CheckMAC1(forFirst));  // copies the first key
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    mac1Old = checker.CheckMAC1(forFirst);
    mac1New = checker.CheckMAC1(forSecond);
    step = 3;
    while (step.load() != 4) std::this_thread::yield();
    mac2 = checker.CheckMAC2(forSecond, src);
  });
  while (step.load() != 1) std::this_thread::yield();
  checker.Init(pk2, &clock);
  step = 2;
  while (step.load() != 3) std::this_thread::yield();
  EXPECT_FALSE(mac1Old);
  EXPECT_TRUE(mac1New);
  // A secret made here: the cookie it hands out passes on the worker.
  base::Result<MessageCookieReply> reply = MessageCookieReply{};
  ASSERT_FALSE(checker.CheckMAC2OrReply(forSecond, src, 1, &reply));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(gen2.ConsumeReply(*reply));
  gen2.AddMacs(forSecond);
  step = 4;
  worker.join();
  EXPECT_TRUE(mac2);
}

// A thread's copy of a checker's keys, secret included, is wiped when the thread ends and when
// the checker goes while the thread lives on; the thread then checks with another checker.
TEST_F(Cookie, ThreadCopiesAreWipedWhenTheirThreadOrCheckerGoes) {
  const size_t before = CookieChecker::ThreadCopiesHoldingKeysForTest();
  auto m = Msg(MessageInitiationSize, 1);
  gen.AddMacs(m);
  for (bool threadEnds : {true, false}) {
    SCOPED_TRACE(threadEnds ? "thread ends" : "checker goes");
    auto doomed = std::make_unique<CookieChecker>();
    doomed->Init(pk, &clock);
    std::atomic<int> step{0};
    std::atomic<bool> laterCheck{false};
    std::thread worker([&] {
      base::Result<MessageCookieReply> reply = MessageCookieReply{};
      EXPECT_FALSE(doomed->CheckMAC2OrReply(m, src, 1, &reply));  // makes the secret
      EXPECT_TRUE(reply);
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      if (!threadEnds) laterCheck = checker.CheckMAC1(m);
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(CookieChecker::ThreadCopiesHoldingKeysForTest(), before + 1);
    if (!threadEnds) {
      doomed.reset();
      EXPECT_EQ(CookieChecker::ThreadCopiesHoldingKeysForTest(), before);
    }
    step = 2;
    worker.join();
    EXPECT_EQ(CookieChecker::ThreadCopiesHoldingKeysForTest(), before);
    EXPECT_EQ(laterCheck.load(), !threadEnds);
  }
}

// A checker without a key (a device whose private key is not yet set) refuses to make replies
// instead of reading a clock it does not have.
TEST_F(Cookie, NoKeyNoReply) {
  CookieChecker keyless;
  auto m = Msg(MessageInitiationSize, 1);
  EXPECT_FALSE(keyless.CreateReply(m, 1, src));
  base::Result<MessageCookieReply> reply = MessageCookieReply{};
  EXPECT_FALSE(keyless.CheckMAC2OrReply(m, src, 1, &reply));
  EXPECT_FALSE(reply);
}

}  // namespace
}  // namespace wireguard::device
