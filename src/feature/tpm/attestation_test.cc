/*
 * Runs the attestation key against the fixture's TPM and judges it with outside tools: openssl
 * checks the signatures, and tpm2_getcap shows which objects are still loaded and what the TPM
 * reports about itself. Most tests create a key, use or copy it, close it and then expect no
 * transient handle to remain. The DER encoder and PropertyText are tested on fixed bytes without a
 * TPM.
 */
#include "feature/tpm/attestation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "feature/tpm/info.h"
#include "feature/tpm/tpm_testutil_test.h"

namespace feature::tpm {
namespace {

using ::testing::HasSubstr;

// The key's public half as a PEM file for openssl.
std::string PublicPEM(const types::key::PlatformPublicKey& k) {
  // An uncompressed point is the byte 4 followed by x and y, which works because the key pads both
  // to 32 bytes.
  std::vector<uint8_t> pt{4};
  pt.insert(pt.end(), k.x.begin(), k.x.end());
  pt.insert(pt.end(), k.y.begin(), k.y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  std::string out;
  // If OpenSSL refuses the point, the text stays empty and the verification in SignAndVerify
  // fails.
  if (pkey) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so it is copied before BIO_free.
    out.assign(data, size_t(n));
    BIO_free(bio);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

// Each helper returns the text of what happened, so a failed comparison shows the reason.
class AttestationTest : public TPMTest {
 protected:
  // Signs SHA-256 of msg and has openssl check the DER signature against the key's public half.
  std::string SignAndVerify(types::key::HardwareAttestationKey& k, const std::string& msg) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), digest);
    // Default options are accepted by Sign, which takes no other hash than SHA-256.
    auto sig = k.Sign(digest, {});
    if (!sig) return sig.error().String();
    std::string d = tpm_.dir();
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete when openssl opens them.
    std::ofstream(d + "/pub.pem") << PublicPEM(k.Public());
    std::ofstream(d + "/msg") << msg;
    std::ofstream(d + "/sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(sig->data()), std::streamsize(sig->size()));
    // openssl hashes the message file itself, so the check covers the digest as well as the
    // signature and the public key.
    return Sh("cd '" + d + "' && openssl dgst -sha256 -verify pub.pem -signature sig msg");
  }
  // Lists the loaded transient objects, then "done" if the tool succeeded; "done" alone therefore
  // means that none is left.
  std::string TransientHandles() { return Sh("tpm2_getcap handles-transient && echo done"); }
};

// Takes one key through its whole life: create, sign, write as JSON, close, and load again from
// that JSON in a second object.
TEST_F(AttestationTest, SignsReloadsAndCloses) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made) << made.error().String();
  auto& k = **made;
  EXPECT_FALSE(k.IsZero());
  EXPECT_EQ(SignAndVerify(k, "registration one"), "Verified OK\n");

  // The login state keeps the JSON form; a key read from it signs for the same public key.
  std::string out;
  base::json::Writer w(&out);
  ASSERT_FALSE(k.MarshalJSON(w));
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       R"(\{"tpmPrivate":"[A-Za-z0-9+/=]+","tpmPublic":"[A-Za-z0-9+/=]+"\})"));
  // Taken before Close to compare with the reloaded key, which must be the same key and not a new
  // one.
  auto before = k.Public();
  ASSERT_FALSE(k.Close());

  // Closed: no handle, no connection. Nothing stays loaded and the TPM is free for others.
  EXPECT_TRUE(k.IsZero());
  EXPECT_THAT(k.Sign(std::vector<uint8_t>(32), {}).error().String(),
              HasSubstr("tpm2 attestation key is not loaded during Sign"));
  // The first Close cleared the handle and the connection, so a second one finds nothing to do and
  // returns no error.
  EXPECT_FALSE(k.Close()) << "a second Close flushed again";
  EXPECT_EQ(TransientHandles(), "done\n");
  std::string again;
  base::json::Writer w2(&again);
  ASSERT_FALSE(k.MarshalJSON(w2));
  EXPECT_EQ(again, out) << "Close dropped the areas";

  AttestationKey loaded;
  ASSERT_FALSE(loaded.UnmarshalJSON(out));
  EXPECT_FALSE(loaded.IsZero());
  EXPECT_EQ(loaded.Public().x, before.x);
  EXPECT_EQ(SignAndVerify(loaded, "registration two"), "Verified OK\n");
  ASSERT_FALSE(loaded.Close());
  EXPECT_EQ(TransientHandles(), "done\n");
}

TEST_F(AttestationTest, CloneHasItsOwnConnectionAndObject) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made);
  auto clone = (*made)->Clone();
  ASSERT_NE(clone, nullptr);
  // The source is closed first, so the clone can sign only if it shares neither connection nor
  // handle.
  ASSERT_FALSE((*made)->Close());
  EXPECT_FALSE(clone->IsZero());
  EXPECT_EQ(SignAndVerify(*clone, "from the clone"), "Verified OK\n");
  // The source is closed by now but still knows its public half.
  EXPECT_EQ(clone->Public().x, (*made)->Public().x);
  ASSERT_FALSE(clone->Close());
  EXPECT_EQ(TransientHandles(), "done\n");
}

// The backend keeps a clone per copy of the login state; the TBS context keeps each loaded key as
// a saved context between commands, so more keys stay loaded than the TPM has object slots.
TEST_F(AttestationTest, MoreLoadedKeysThanTheTPMHoldsSign) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made) << made.error().String();
  // The created key plus six clones makes seven keys loaded at once.
  std::vector<std::shared_ptr<types::key::HardwareAttestationKey>> keys{*made};
  for (int i = 0; i < 6; i++) {
    // Each clone is made from the one before, so a copy of a copy is covered too.
    keys.push_back(keys.back()->Clone());
    ASSERT_NE(keys.back(), nullptr) << "clone " << i;
  }
  for (auto& k : keys) EXPECT_EQ(SignAndVerify(*k, "many"), "Verified OK\n");
  for (auto& k : keys) EXPECT_FALSE(k->Close());
  EXPECT_EQ(TransientHandles(), "done\n");
}

// The TPM has a few object and session slots for all its callers: keys of several TBS contexts
// signing on several threads at once (the backend's clones of the login state) must still each
// get their signature.
TEST_F(AttestationTest, ClonesSignConcurrently) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made) << made.error().String();
  // Six keys, each used by its own thread; a key's mutex orders only calls on that same key, so
  // the threads do meet at the TPM.
  std::vector<std::shared_ptr<types::key::HardwareAttestationKey>> keys{*made};
  for (int i = 0; i < 5; i++) {
    keys.push_back(keys.front()->Clone());
    ASSERT_NE(keys.back(), nullptr) << "clone " << i;
  }
  std::atomic<int> failed = 0;
  // Keeps the first error text for the final message; mu guards it, while the counter is atomic.
  std::string first;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (auto& k : keys) {
    // The shared pointer is captured by value, as the loop variable changes; the rest is captured
    // by reference and stays alive until the joins.
    threads.emplace_back([&, k] {
      uint8_t digest[SHA256_DIGEST_LENGTH] = {1};
      // Eight rounds on six threads give 48 signatures.
      for (int round = 0; round < 8; round++) {
        if (auto sig = k->Sign(digest, {}); !sig) {
          failed++;
          std::lock_guard l(mu);
          if (first.empty()) first = sig.error().String();
        }
        // A clone made while the others sign must load as well.
        if (round == 4 && k->Clone() == nullptr) failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << first;
  // A key must still work once the load is over.
  EXPECT_EQ(SignAndVerify(*keys.back(), "after"), "Verified OK\n");
  for (auto& k : keys) EXPECT_FALSE(k->Close());
  // This also covers the clones made inside the threads, which are dropped at once and must flush
  // themselves when destroyed.
  EXPECT_EQ(TransientHandles(), "done\n");
}

TEST_F(AttestationTest, RefusalsBeforeTheTPM) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made);
  // A 48-byte digest would fit the TPM's buffer, so it is the hash name that gets it refused.
  types::key::SignerOpts sha384{"SHA-384"};
  EXPECT_EQ((*made)->Sign(std::vector<uint8_t>(48), sha384).error().String(),
            "tpm2 key is restricted to SHA256, have \"SHA-384\"");
  ASSERT_FALSE((*made)->Close());

  AttestationKey empty;
  EXPECT_TRUE(empty.IsZero());
  std::string out;
  base::json::Writer w(&out);
  ASSERT_FALSE(empty.MarshalJSON(w));
  EXPECT_EQ(out, "null");
  // The object decodes with both areas empty and fails in LoadLocked. The connection is opened
  // before that, so this message appears only while a TPM is running.
  EXPECT_EQ(empty.UnmarshalJSON("{}").String(),
            "attestationKey.load called without tpmPrivate or tpmPublic");
  EXPECT_TRUE(empty.IsZero());
  // An array fails in the decoder, before any connection is opened.
  EXPECT_TRUE(empty.UnmarshalJSON("[1]"));
  EXPECT_EQ(empty.Clone(), nullptr);
}

TEST_F(AttestationTest, StoredKeyOfAnotherTPMDoesNotLoad) {
  auto made = NewAttestationKey();
  ASSERT_TRUE(made);
  std::string out;
  base::json::Writer w(&out);
  ASSERT_FALSE((*made)->MarshalJSON(w));
  ASSERT_FALSE((*made)->Close());
  // The private area is wrapped for the storage root key of the TPM that made it, so another TPM
  // cannot load it.
  ASSERT_TRUE(tpm_.Replace());
  AttestationKey k;
  EXPECT_THAT(k.UnmarshalJSON(out).String(), HasSubstr("tpm2.Load: "));
  EXPECT_TRUE(k.IsZero());
  // With no TPM to open, creation reports the fixed unsupported error, which callers can test for
  // with base::Is.
  tpm_.Stop();
  EXPECT_TRUE(base::Is(NewAttestationKey().error(), types::key::ErrHardwareAttestationUnsupported));
}

TEST(EncodeECDSASignatureTest, IntegersAreMinimalAndPositive) {
  struct Case {
    std::vector<uint8_t> r, s;
    std::vector<uint8_t> want;
  };
  // In the second case r starts with 80 and gets a zero in front, while s loses two zeros: 5 + 3
  // bytes give the sequence length 8. In the third, ff already has its zero, which is dropped and
  // added again.
  const Case cases[] = {
      {{0x01}, {0x7f}, {0x30, 6, 0x02, 1, 0x01, 0x02, 1, 0x7f}},
      {{0x80, 0x01}, {0x00, 0x00, 0x05}, {0x30, 8, 0x02, 3, 0x00, 0x80, 0x01, 0x02, 1, 0x05}},
      {{0x00, 0xff}, {0x00, 0x01}, {0x30, 7, 0x02, 2, 0x00, 0xff, 0x02, 1, 0x01}},
  };
  for (const Case& c : cases) {
    auto got = EncodeECDSASignature(c.r, c.s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // P-521-sized integers: the sequence is 138 bytes long and its length takes the long form, as
  // OpenSSL's DER reader requires.
  std::vector<uint8_t> big(66, 0xff);
  auto got = EncodeECDSASignature(big, big);
  ASSERT_TRUE(got);
  // Each integer is 66 bytes plus a padding zero, with a two-byte header, and the sequence header
  // takes three bytes: 141 in all.
  ASSERT_EQ(got->size(), 3u + 2 * (2 + 67));
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->begin() + 6),
            (std::vector<uint8_t>{0x30, 0x81, 138, 0x02, 67, 0x00}));
  const unsigned char* p = got->data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(got->size()));
  EXPECT_NE(sig, nullptr);
  // The decoder moves p past what it read, so reaching the end proves there are no extra bytes.
  EXPECT_EQ(p, got->data() + got->size());
  ECDSA_SIG_free(sig);
  EXPECT_EQ(
      EncodeECDSASignature(std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{1}).error().String(),
      "invalid integer");
  // An empty integer is refused like a zero one.
  EXPECT_TRUE(EncodeECDSASignature({}, std::vector<uint8_t>{1}).error());
}

TEST(PropertyTextTest, DropsUnprintableBytes) {
  EXPECT_EQ(PropertyText(0x49424D00), "IBM");
  EXPECT_EQ(PropertyText(0x322E3000), "2.0");
  // 1F and 7F are not printable and are dropped; the space and the A stay.
  EXPECT_EQ(PropertyText(0x1F7F2041), " A");
  EXPECT_EQ(PropertyText(0), "");
}

// Compares ReadInfo with what tpm2_getcap prints for the same TPM.
TEST_F(AttestationTest, InfoMatchesGetcap) {
  auto conn = OpenTPM();
  ASSERT_TRUE(conn);
  larkcfg::TPMInfo got = ReadInfo(**conn, logf());
  (*conn)->Close();
  // The raw values tpm2_getcap prints for each property we read.
  std::string out = Sh(R"(tpm2_getcap properties-fixed | awk '
    /^TPM2_PT/ { name = $1; sub(":", "", name) }
    /raw:/ { print name, $2 }')");
  std::map<std::string, uint64_t> raw;
  std::istringstream in(out);
  std::string name, value;
  while (in >> name >> value) raw[name] = std::stoull(value, nullptr, 0);
  // Indexing the map would quietly give 0 for a missing name, so this makes sure the output was
  // parsed at all.
  ASSERT_TRUE(raw.contains("TPM2_PT_MANUFACTURER")) << out;
  larkcfg::TPMInfo want;
  want.Manufacturer = PropertyText(uint32_t(raw["TPM2_PT_MANUFACTURER"]));
  // The vendor text is spread over four properties of four bytes each and is joined in order.
  for (const char* v : {"TPM2_PT_VENDOR_STRING_1", "TPM2_PT_VENDOR_STRING_2",
                        "TPM2_PT_VENDOR_STRING_3", "TPM2_PT_VENDOR_STRING_4"}) {
    want.Vendor += PropertyText(uint32_t(raw[v]));
  }
  want.Model = int(raw["TPM2_PT_VENDOR_TPM_TYPE"]);
  want.SpecRevision = int(raw["TPM2_PT_REVISION"]);
  // Two 32-bit halves; the map holds 64-bit values, so the shift loses nothing.
  want.FirmwareVersion =
      raw["TPM2_PT_FIRMWARE_VERSION_1"] << 32 | raw["TPM2_PT_FIRMWARE_VERSION_2"];
  want.FamilyIndicator = PropertyText(uint32_t(raw["TPM2_PT_FAMILY_INDICATOR"]));
  // Comparing the JSON text checks all the serialized fields in one step.
  EXPECT_EQ(base::json::Marshal(got).value(), base::json::Marshal(want).value());
  EXPECT_EQ(got.FamilyIndicator, "2.0");
  EXPECT_EQ(got.Manufacturer, "IBM");
  EXPECT_TRUE(CheckAvailable(got));
  larkcfg::TPMInfo old = got;
  old.FamilyIndicator = "1.2";
  EXPECT_FALSE(CheckAvailable(old));
  tpm_.Stop();
  // The same info passed while the TPM was running, so the check depends on the TPM itself and not
  // only on the info.
  EXPECT_FALSE(CheckAvailable(got));
  EXPECT_FALSE(ReadInfoOnce());
}

}  // namespace
}  // namespace feature::tpm
