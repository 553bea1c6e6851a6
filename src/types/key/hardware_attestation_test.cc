/*
 * Tests the constructor registry, the conversion of a platform public key and the JSON form of the
 * handle pointer, with FakeKey in place of a platform key. The registry is state shared by the
 * whole process, so the test that fills it clears it before and after. Cases that stop the process
 * run as death tests.
 */
#include "types/key/hardware_attestation.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace types::key {
namespace {

// A platform key double: holds a public key and a JSON form.
class FakeKey : public HardwareAttestationKey {
 public:
  explicit FakeKey(PlatformPublicKey pub) : pub_(std::move(pub)) {}
  std::shared_ptr<HardwareAttestationKey> Clone() const override {
    // A separate object with the same public key, which lets the JSON test tell a clone from its
    // source by address.
    return std::make_shared<FakeKey>(pub_);
  }
  base::Error Close() override { return nullptr; }
  // A default PlatformPublicKey has no X, so a fake built from it plays the handle without a key.
  bool IsZero() const override { return pub_.x.empty(); }
  base::Error MarshalJSON(base::json::Writer& w) const override {
    w.String("fake");
    return nullptr;
  }
  base::Error UnmarshalJSON(std::string_view) override { return nullptr; }
  PlatformPublicKey Public() const override { return pub_; }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>, const SignerOpts&) override {
    return std::vector<uint8_t>{};
  }

 private:
  PlatformPublicKey pub_;
};

// The base point of P-256, a valid curve point whose coordinates both fill 32 bytes, so no padding
// is involved.
PlatformPublicKey P256G() {
  PlatformPublicKey p;
  p.algorithm = PlatformPublicKey::Algorithm::kECDSA;
  p.curve = "P-256";
  p.x = *base::HexDecode("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  p.y = *base::HexDecode("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  return p;
}

TEST(HardwareAttestationKey, Registry) {
  internal::ResetHardwareAttestationKeyFnsForTest();
  EXPECT_EQ(NewEmptyHardwareAttestationKey().error(), ErrHardwareAttestationUnsupported);
  EXPECT_EQ(NewHardwareAttestationKey().error(), ErrHardwareAttestationUnsupported);
  EXPECT_EQ(ErrHardwareAttestationUnsupported.String(), "key type not supported on this platform");

  RegisterHardwareAttestationKeyFns([] { return std::make_shared<FakeKey>(PlatformPublicKey{}); },
                                    []() -> base::Result<std::shared_ptr<HardwareAttestationKey>> {
                                      return std::make_shared<FakeKey>(P256G());
                                    });
  auto empty = NewEmptyHardwareAttestationKey();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->IsZero());
  auto made = NewHardwareAttestationKey();
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE((*made)->IsZero());
  // The death test runs in a child process, so the parent's registration stays in place. Null
  // functions suffice because the occupied first slot is detected before anything is stored.
  EXPECT_DEATH(RegisterHardwareAttestationKeyFns(nullptr, nullptr),
               "emptyPlatformHardwareAttestationKey already registered");
  internal::ResetHardwareAttestationKeyFnsForTest();
}

TEST(HardwareAttestationKey, PublicFromPlatformKey) {
  EXPECT_TRUE(HardwareAttestationPublicFromPlatformKey(nullptr).IsZero());
  FakeKey g(P256G());
  HardwareAttestationPublic pub = HardwareAttestationPublicFromPlatformKey(&g);
  HardwareAttestationPublic want;
  // After the prefix come 04, X and Y: 2 + 64 + 64 = 130 hex digits. Parsing them also runs the
  // curve check.
  ASSERT_FALSE(want.UnmarshalText(
      "hwattestpub:046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a"
      "7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
  EXPECT_TRUE(pub == want);

  PlatformPublicKey rsa;
  rsa.algorithm = PlatformPublicKey::Algorithm::kRSA;
  FakeKey r(rsa);
  EXPECT_DEATH(HardwareAttestationPublicFromPlatformKey(&r),
               "hardware attestation key is not ECDSA");
  PlatformPublicKey p384 = P256G();
  // Only the curve name changes. The 32-byte coordinates fit the 48-byte fields of P-384, so the
  // conversion gets as far as the final size check, where 97 bytes are not 65.
  p384.curve = "P-384";
  FakeKey q(p384);
  EXPECT_DEATH(HardwareAttestationPublicFromPlatformKey(&q),
               "hardware attestation key is not uncompressed ECDSA P-256");
}

TEST(HardwareAttestationKeyPtr, JSON) {
  HardwareAttestationKeyPtr none;
  EXPECT_TRUE(none.IsZero());
  EXPECT_EQ(*base::json::Marshal(none), "null");
  // A value needs an existing handle to decode it, whereas null is accepted without one.
  EXPECT_TRUE(base::json::Unmarshal("\"stored\"", none)) << "no handle to decode into";
  EXPECT_FALSE(base::json::Unmarshal("null", none));

  HardwareAttestationKeyPtr k(std::make_shared<FakeKey>(P256G()));
  EXPECT_FALSE(k.IsZero());
  EXPECT_EQ(*base::json::Marshal(k), "\"fake\"");
  HardwareAttestationKeyPtr c = k.Clone();
  EXPECT_NE(c.get(), k.get());
  // Decoding null succeeds and drops the handle, so k then tests false.
  ASSERT_FALSE(base::json::Unmarshal("null", k));
  EXPECT_FALSE(k);
}

}  // namespace
}  // namespace types::key
