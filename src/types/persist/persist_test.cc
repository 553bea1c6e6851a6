/*
 * Takes the identity record from empty through keyed, cloned, compared and printed to stored as
 * JSON and read back. A fake platform key with a fixed public half lets attestation take part
 * without hardware. Node and network-lock keys are newly made in each test, so the expected texts
 * that involve them are built from the record rather than written out.
 */
#include "types/persist/persist.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"

namespace types::persist {
namespace {

// A platform key double holding a P-256 public key; its JSON form is the key's text.
class FakeKey : public key::HardwareAttestationKey {
 public:
  explicit FakeKey(bool hasKey) : has_(hasKey) {}
  std::shared_ptr<HardwareAttestationKey> Clone() const override {
    // Makes a new object each time, so a test can tell a cloned handle from a shared one by its
    // address.
    return std::make_shared<FakeKey>(has_);
  }
  base::Error Close() override { return nullptr; }
  bool IsZero() const override { return !has_; }
  base::Error MarshalJSON(base::json::Writer& w) const override {
    w.String("fake-key");
    return nullptr;
  }
  base::Error UnmarshalJSON(std::string_view raw) override {
    // The raw input is the JSON token with its quotes, so the comparison includes them. Success
    // turns a handle made without a key into one that holds it.
    if (raw != "\"fake-key\"") return base::NewError("fake: bad stored key");
    has_ = true;
    return nullptr;
  }
  key::PlatformPublicKey Public() const override {
    // The point is the same for every instance, so two fakes that hold a key have equal public
    // halves even though they are different objects.
    key::PlatformPublicKey p;
    p.algorithm = key::PlatformPublicKey::Algorithm::kECDSA;
    p.curve = "P-256";
    p.x = *base::HexDecode("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    p.y = *base::HexDecode("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    return p;
  }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>,
                                          const key::SignerOpts&) override {
    return std::vector<uint8_t>{};
  }

 private:
  bool has_;
};

const std::string kZeros64(64, '0');

TEST(Persist, Fresh) {
  Persist p;
  EXPECT_FALSE(p.PublicNodeKeyOK());
  EXPECT_TRUE(p.PublicNodeKey().IsZero());
  EXPECT_EQ(p.Pretty(), "Persist{o=, n= u=\"\" ak=-}");
  // Unset keys are still written, as zeros: 64 digits for a node key, 128 for the network-lock
  // key. The attestation key and the refused states are left out while empty.
  EXPECT_EQ(*base::json::Marshal(p),
            R"({"PrivateNodeKey":"privkey:)" + kZeros64 + R"(","OldPrivateNodeKey":"privkey:)" +
                kZeros64 + R"(","UserProfile":{"ID":0,"LoginName":"","DisplayName":""},)" +
                R"("NetworkLockKey":"nlpriv:)" + kZeros64 + kZeros64 + R"(","NodeID":""})");

  p.PrivateNodeKey = key::NewNode();
  auto pub = p.PublicNodeKeyOK();
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, p.PrivateNodeKey.Public());
  EXPECT_EQ(p.PublicNodeKey(), *pub);
}

TEST(Persist, EqualsAndClone) {
  Persist a;
  a.PrivateNodeKey = key::NewNode();
  a.UserProfile.LoginName = "u@example.com";
  a.UserProfile.Groups = {"g"};
  a.NetworkLockKey = key::NewNLPrivate();
  a.NodeID = larkcfg::StableNodeID("n1");
  a.AttestationKey = std::make_shared<FakeKey>(true);

  auto c = a.Clone();
  EXPECT_NE(c->AttestationKey.get(), a.AttestationKey.get());
  EXPECT_TRUE(c->Equals(a));
  c->UserProfile.Groups[0] = "other";
  EXPECT_EQ(a.UserProfile.Groups[0], "g");
  EXPECT_FALSE(c->Equals(a));

  Persist b = *a.Clone();
  b.DisallowedLKAStateIDs = {};
  EXPECT_TRUE(b.Equals(a)) << "an empty list equals none";
  b.DisallowedLKAStateIDs = {"1:2"};
  EXPECT_FALSE(b.Equals(a));

  // A null handle equals a handle without a key.
  Persist x, y;
  y.AttestationKey = std::make_shared<FakeKey>(false);
  EXPECT_TRUE(x.Equals(y));
  y.AttestationKey = std::make_shared<FakeKey>(true);
  EXPECT_FALSE(x.Equals(y));

  // Starts over from a, since b still carries the refused state "1:2" and would be unequal for
  // that reason alone.
  b = *a.Clone();
  b.OldPrivateNodeKey = key::NewNode();
  EXPECT_FALSE(b.Equals(a));
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_EQ(Clone(nullptr), nullptr);

  std::string pretty = b.Pretty();
  EXPECT_EQ(pretty,
            base::Sprintf(
                "Persist{o=%s, n=%s u=\"u@example.com\" ak=%s}",
                b.OldPrivateNodeKey.Public().ShortString(), b.PublicNodeKey().ShortString(),
                key::HardwareAttestationPublicFromPlatformKey(b.AttestationKey.get()).String()));
  // The prefix "privkey:" is 8 characters long, so this takes the first 16 digits of the private
  // key and checks that they do not show up.
  EXPECT_EQ(pretty.find(b.PrivateNodeKey.MarshalText().substr(8, 16)), std::string::npos);
}

TEST(Persist, JSONRoundTrip) {
  Persist a;
  a.PrivateNodeKey = key::NewNode();
  a.NetworkLockKey = key::NewNLPrivate();
  a.NodeID = larkcfg::StableNodeID("n1");
  a.DisallowedLKAStateIDs = {"1:2"};
  a.AttestationKey = std::make_shared<FakeKey>(true);
  auto js = base::json::Marshal(a);
  ASSERT_TRUE(js.has_value());
  EXPECT_NE(js->find(R"("AttestationKey":"fake-key","DisallowedLKAStateIDs":["1:2"]})"),
            std::string::npos)
      << *js;

  // Decoding a stored attestation key needs a handle placed first.
  Persist noHandle;
  // Unmarshal returns an error that converts to true on failure, so EXPECT_TRUE here expects a
  // failure and ASSERT_FALSE below a success.
  EXPECT_TRUE(base::json::Unmarshal(*js, noHandle));
  Persist back;
  back.AttestationKey = std::make_shared<FakeKey>(false);
  ASSERT_FALSE(base::json::Unmarshal(*js, back));
  EXPECT_TRUE(back.Equals(a));

  // Hostile stored state is an error, never an abort.
  for (std::string bad : {R"({"PrivateNodeKey":"privkey:xyz"})", R"({"NetworkLockKey":7})",
                          R"({"UserProfile":[]})", R"({"DisallowedLKAStateIDs":{}})"}) {
    Persist dst;
    EXPECT_TRUE(base::json::Unmarshal(bad, dst)) << bad;
  }
}

}  // namespace
}  // namespace types::persist
