#include "certstore/certstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "testing/nettest/nettest.h"
#include "winapi/certapi.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"

namespace certstore {
namespace {

using testing::nettest::Shell;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) { return ReadFile(LK_TESTDATA "/" + name); }

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string SHA256(std::string_view data) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A fresh machine with an empty store; helpers fill it through the platform calls.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: the machine store is root's; run as root";
    ASSERT_FALSE(root_.path().empty());
    baseline_ = winapi::CertLiveObjectsForTest();
  }
  void TearDown() override {
    for (auto& id : ids_) id->Close();
    ids_.clear();
    store_.reset();
    if (geteuid() == 0) {
      EXPECT_EQ(winapi::CertLiveObjectsForTest(), baseline_) << "leaked handles";
    }
  }

  // Adds the fixture certificate name (and its key, when keyName is set) to the machine store.
  void Add(const std::string& name, const std::string& keyName = "",
           winapi::KeyProvider p = winapi::KeyProvider::CNG) {
    auto s = winapi::CertOpenStore(winapi::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
    ASSERT_TRUE(s) << s.error().String();
    std::string der = Fixture(name);
    ASSERT_FALSE(winapi::CertAddEncodedCertificateToStore(*s, winapi::X509_ASN_ENCODING, Bytes(der),
                                                          winapi::CERT_STORE_ADD_NEW));
    if (!keyName.empty()) {
      std::string key = Fixture(keyName);
      EXPECT_FALSE(winapi::CertStoreImportPrivateKey(*s, Bytes(der), Bytes(key), p));
    }
    winapi::CertCloseStore(*s, 0);
  }
  // Puts the fixture certificate into another store of the machine (CA, Root) as a file.
  void AddTo(const std::string& store, const std::string& name) {
    std::string dir = winapi::CertStoreDir(winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
    ASSERT_EQ(Shell("mkdir -p -m 0700 " + dir).first, 0);
    std::string path = dir + "/00000001-" + name + ".cer";
    std::ofstream(path, std::ios::binary) << Fixture(name);
    chmod(path.c_str(), 0600);
  }

  std::vector<std::unique_ptr<Identity>> Identities(std::unique_ptr<Store>& store) {
    auto s = Open(LocationLocalMachine, {});
    EXPECT_TRUE(s) << s.error().String();
    if (!s) return {};
    store = std::move(*s);
    auto ids = store->Identities();
    EXPECT_TRUE(ids) << ids.error().String();
    return ids ? std::move(*ids) : std::vector<std::unique_ptr<Identity>>{};
  }

  // The signer of the one identity of a store holding the intermediate and the leaf with its
  // key; the store and the identity stay open until the test ends.
  Signer* OneSigner(const std::string& leaf, const std::string& key,
                    winapi::KeyProvider p = winapi::KeyProvider::CNG) {
    Add("int.der");
    Add(leaf, key, p);
    ids_ = Identities(store_);
    EXPECT_EQ(ids_.size(), 1u);
    if (ids_.size() != 1) return nullptr;
    auto signer = ids_[0]->Signer();
    EXPECT_TRUE(signer) << signer.error().String();
    return signer ? *signer : nullptr;
  }

  // Verifies sig over digest with the leaf's public key using openssl pkeyutl and opts.
  bool OpensslVerifies(const std::string& leafName, const std::string& digest,
                       const std::string& sig, const std::string& pkeyopts) {
    std::string dir = root_.path();
    std::ofstream(dir + "/d", std::ios::binary) << digest;
    std::ofstream(dir + "/s", std::ios::binary) << sig;
    auto [rc, out] = Shell("openssl x509 -inform DER -in " LK_TESTDATA "/" + leafName +
                           " -pubkey -noout > " + dir +
                           "/pub.pem && openssl pkeyutl -verify -pubin"
                           " -inkey " +
                           dir + "/pub.pem -in " + dir + "/d -sigfile " + dir + "/s " + pkeyopts);
    return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
  }

  winapi::testutil::ScopedRoot root_;
  size_t baseline_ = 0;
  std::unique_ptr<Store> store_;
  std::vector<std::unique_ptr<Identity>> ids_;
};

TEST(OpenFlagsTest, LocationsAndPermissions) {
  EXPECT_EQ(internal::OpenFlags(LocationLocalMachine, {}), 0x20000u);
  EXPECT_EQ(internal::OpenFlags(LocationLocalMachine, {StoreReadOnly}), 0x28000u);
  EXPECT_EQ(internal::OpenFlags(LocationCurrentUser, {}), 0x10000u);
  EXPECT_EQ(internal::OpenFlags(StoreLocation(7), {StoreReadOnly}), 0x8000u);
}

TEST(CheckChainTest, BadChains) {
  winapi::CERT_CHAIN_ELEMENT e{};
  winapi::CERT_CHAIN_ELEMENT* ep = &e;
  winapi::CERT_SIMPLE_CHAIN simple{.cbSize = 0, .cElement = 1, .rgpElement = &ep};
  winapi::CERT_SIMPLE_CHAIN* sp = &simple;
  winapi::CERT_CHAIN_CONTEXT chain{.cbSize = 0, .cChain = 1, .rgpChain = &sp};
  EXPECT_FALSE(internal::CheckChain(&chain));
  for (uint32_t bad : {0u, (1u << 28) + 1}) {
    simple.cElement = bad;
    EXPECT_EQ(internal::CheckChain(&chain).String(), "bad chain");
  }
  simple.cElement = 1u << 28;
  EXPECT_FALSE(internal::CheckChain(&chain));
  chain.cChain = 0;
  EXPECT_EQ(internal::CheckChain(&chain).String(), "bad chain");
}

TEST_F(CertStoreTest, EmptyStoreListsNothing) {
  std::unique_ptr<Store> store;
  EXPECT_TRUE(Identities(store).empty());
  store->Close();
  // Read-only opens of a store that does not exist are empty too.
  auto ro = Open(LocationCurrentUser, {StoreReadOnly});
  ASSERT_TRUE(ro) << ro.error().String();
  auto ids = (*ro)->Identities();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(CertStoreTest, ChainOfThreeLeafFirstAndOnlyKeyedCertificates) {
  AddTo("Root", "root.der");
  Add("int.der");  // no key: no identity of its own
  Add("leaf-rsa.der", "leaf-rsa.p8");
  std::unique_ptr<Store> store;
  auto ids = Identities(store);
  ASSERT_EQ(ids.size(), 1u);
  auto chain = ids[0]->CertificateChain();
  ASSERT_TRUE(chain) << chain.error().String();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].Info.Subject, "CN=machine.test,O=Test Org");
  EXPECT_EQ((*chain)[1].Info.Subject, "CN=Test Issuing CA,O=Test Org");
  EXPECT_EQ((*chain)[2].Info.Subject, "CN=Test Root");
  EXPECT_EQ((*chain)[0].PublicKey.Type, KeyType::RSA);
  EXPECT_EQ((*chain)[0].Raw, Fixture("leaf-rsa.der"));
  ids[0]->Close();
  ids[0]->Close();  // a second Close finds nothing to release
}

TEST_F(CertStoreTest, StoreOrderIsInsertionOrder) {
  Add("int.der");
  Add("leaf-ec.der", "leaf-ec.p8");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  std::unique_ptr<Store> store;
  auto ids = Identities(store);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ((*ids[0]->CertificateChain())[0].Info.Subject, "CN=ec.test");
  EXPECT_EQ((*ids[1]->CertificateChain())[0].Info.Subject, "CN=machine.test,O=Test Org");
  for (auto& id : ids) id->Close();
}

TEST_F(CertStoreTest, RSAPSSThroughCNGUsesASaltAsLongAsTheHash) {
  Signer* signer = OneSigner("leaf-rsa.der", "leaf-rsa.p8");
  ASSERT_TRUE(signer);
  auto again = ids_[0]->Signer();
  ASSERT_TRUE(again);
  EXPECT_EQ(signer, *again);
  EXPECT_EQ(signer->Public().Type, KeyType::RSA);

  const std::string digest = SHA256("registration request");
  for (int salt : {kPSSSaltLengthEqualsHash, kPSSSaltLengthAuto, 32}) {
    auto sig = signer->Sign(Bytes(digest), {.Hash = Hash::SHA256, .PSSSaltLength = salt});
    ASSERT_TRUE(sig) << sig.error().String();
    EXPECT_EQ(sig->size(), 256u);
    const std::string pss =
        "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256";
    EXPECT_TRUE(
        OpensslVerifies("leaf-rsa.der", digest, *sig, pss + " -pkeyopt rsa_pss_saltlen:32"));
    EXPECT_FALSE(
        OpensslVerifies("leaf-rsa.der", digest, *sig, pss + " -pkeyopt rsa_pss_saltlen:20"));
  }
  auto pkcs1 = signer->Sign(Bytes(digest), {.Hash = Hash::SHA256, .PSSSaltLength = {}});
  ASSERT_TRUE(pkcs1) << pkcs1.error().String();
  EXPECT_TRUE(OpensslVerifies("leaf-rsa.der", digest, *pkcs1,
                              "-pkeyopt rsa_padding_mode:pkcs1 -pkeyopt digest:sha256"));
}

TEST_F(CertStoreTest, CryptoAPIKeySignsPKCS1AndRefusesPSS) {
  Signer* signer = OneSigner("leaf-rsa.der", "leaf-rsa.p8", winapi::KeyProvider::CryptoAPI);
  ASSERT_TRUE(signer);
  const std::string digest = SHA256("legacy");
  auto pss = signer->Sign(Bytes(digest),
                          {.Hash = Hash::SHA256, .PSSSaltLength = kPSSSaltLengthEqualsHash});
  ASSERT_FALSE(pss);
  EXPECT_EQ(pss.error().String(),
            "capiSignHash: CAPI does not support PSS padding, unsupported hash algorithm");
  EXPECT_TRUE(base::Is(pss.error(), ErrHashUnsupported));
  // The platform's little-endian signature comes back in the usual order, for each hash.
  struct HashCase {
    Hash h;
    const EVP_MD* md;
    const char* name;
  } hashes[] = {{Hash::SHA256, EVP_sha256(), "sha256"},
                {Hash::SHA384, EVP_sha384(), "sha384"},
                {Hash::SHA512, EVP_sha512(), "sha512"}};
  for (const auto& hc : hashes) {
    SCOPED_TRACE(hc.name);
    uint8_t md[64];
    unsigned n = 0;
    EVP_Digest("legacy", 6, md, &n, hc.md, nullptr);
    std::string d(reinterpret_cast<char*>(md), n);
    auto sig = signer->Sign(Bytes(d), {.Hash = hc.h, .PSSSaltLength = {}});
    ASSERT_TRUE(sig) << sig.error().String();
    EXPECT_TRUE(
        OpensslVerifies("leaf-rsa.der", d, *sig,
                        std::string("-pkeyopt rsa_padding_mode:pkcs1 -pkeyopt digest:") + hc.name));
    // The reversed bytes do not verify: the order matters.
    std::string rev(sig->rbegin(), sig->rend());
    EXPECT_FALSE(
        OpensslVerifies("leaf-rsa.der", d, rev,
                        std::string("-pkeyopt rsa_padding_mode:pkcs1 -pkeyopt digest:") + hc.name));
  }
  auto bad = signer->Sign(Bytes(digest.substr(0, 20)), {.Hash = Hash::SHA256, .PSSSaltLength = {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "capiSignHash: bad digest for hash");
  auto sha1 = signer->Sign(Bytes(digest.substr(0, 20)), {.Hash = Hash::SHA1, .PSSSaltLength = {}});
  ASSERT_FALSE(sha1);
  EXPECT_TRUE(base::Is(sha1.error(), ErrHashUnsupported)) << sha1.error().String();
}

TEST_F(CertStoreTest, ECDSAThroughCNGIsDER) {
  Signer* signer = OneSigner("leaf-ec.der", "leaf-ec.p8");
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Public().Type, KeyType::ECDSA);
  const std::string digest = SHA256("ec");
  auto sig = signer->Sign(Bytes(digest), {.Hash = Hash::SHA256, .PSSSaltLength = {}});
  ASSERT_TRUE(sig) << sig.error().String();
  ASSERT_GE(sig->size(), 8u);
  EXPECT_EQ(uint8_t((*sig)[0]), 0x30);  // a SEQUENCE, not 64 raw bytes
  EXPECT_TRUE(OpensslVerifies("leaf-ec.der", digest, *sig, ""));
}

TEST_F(CertStoreTest, DigestAndHashErrorsBeforeThePlatform) {
  Signer* signer = OneSigner("leaf-rsa.der", "leaf-rsa.p8");
  ASSERT_TRUE(signer);
  std::string d20(20, 'x');
  auto bad = signer->Sign(Bytes(d20), {.Hash = Hash::SHA256, .PSSSaltLength = 32});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "cngSignHash: bad digest for hash");
  auto sha1 = signer->Sign(Bytes(d20), {.Hash = Hash::SHA1, .PSSSaltLength = 20});
  ASSERT_FALSE(sha1);
  EXPECT_TRUE(sha1.error().String().starts_with("cngSignHash: "));
  EXPECT_TRUE(base::Is(sha1.error(), ErrHashUnsupported));
}

// Keys and certificates that are not root's alone are not the store's.
TEST_F(CertStoreTest, UntrustedFilesAreIgnored) {
  Add("int.der");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  Add("leaf-ec.der", "leaf-ec.p8");
  std::string dir = winapi::CertStoreDir(winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
  auto [rc, out] = Shell("cd " + dir + " && chmod 0644 $(ls *.key | head -1) && " +
                         "chown 65534 $(ls *.key | tail -1) && ls");
  ASSERT_EQ(rc, 0) << out;
  std::unique_ptr<Store> store;
  EXPECT_TRUE(Identities(store).empty());
}

TEST_F(CertStoreTest, MissingKeyFailsTheSigner) {
  Add("int.der");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  std::unique_ptr<Store> store;
  auto ids = Identities(store);
  ASSERT_EQ(ids.size(), 1u);
  // The key goes away after the listing.
  std::string dir = winapi::CertStoreDir(winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY");
  ASSERT_EQ(Shell("rm " + dir + "/*.key").first, 0);
  auto signer = ids[0]->Signer();
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().String(),
            "failed to load identity private key: failed to get private key for certificate: "
            "Cannot find the certificate and private key for decryption.");
  ids[0]->Close();
}

TEST_F(CertStoreTest, IdentitiesOutliveTheStore) {
  Add("int.der");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  std::unique_ptr<Store> store;
  auto ids = Identities(store);
  ASSERT_EQ(ids.size(), 1u);
  store->Close();
  auto signer = ids[0]->Signer();
  ASSERT_TRUE(signer) << signer.error().String();
  EXPECT_TRUE((*signer)->Sign(Bytes(SHA256("x")), {.Hash = Hash::SHA256, .PSSSaltLength = 32}));
  ids[0]->Close();
}

// The platform calls themselves, where the layer above cannot reach.
TEST_F(CertStoreTest, PlatformCachedKeyIsNotTheCallers) {
  Add("int.der");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  auto s = winapi::CertOpenStore(
      winapi::CERT_STORE_PROV_SYSTEM_W, 0, 0,
      winapi::CERT_SYSTEM_STORE_LOCAL_MACHINE | winapi::CERT_STORE_READONLY_FLAG, u"my");
  ASSERT_TRUE(s) << s.error().String();
  std::string der = Fixture("int.der");
  EXPECT_TRUE(base::Is(winapi::CertAddEncodedCertificateToStore(
                           *s, winapi::X509_ASN_ENCODING, Bytes(der), winapi::CERT_STORE_ADD_NEW),
                       winapi::ErrAccessDenied));
  winapi::CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
  para.cbSize = sizeof para;
  auto chain = winapi::CertFindChainInStore(*s, winapi::X509_ASN_ENCODING, 0,
                                            winapi::CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
  ASSERT_TRUE(chain) << chain.error().String();
  winapi::PCCERT_CONTEXT leaf = (*chain)->rgpChain[0]->rgpElement[0]->pCertContext;
  winapi::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
  uint32_t spec = 0;
  bool callerFree = true;
  ASSERT_FALSE(winapi::CryptAcquireCertificatePrivateKey(
      leaf, winapi::CRYPT_ACQUIRE_CACHE_FLAG | winapi::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG,
      nullptr, &h, &spec, &callerFree));
  EXPECT_FALSE(callerFree);
  EXPECT_EQ(spec, winapi::CERT_NCRYPT_KEY_SPEC);
  EXPECT_EQ(winapi::NCryptFreeObject(h), uint32_t(winapi::NTE_INVALID_HANDLE));
  // The end of the search frees the last chain.
  auto end = winapi::CertFindChainInStore(*s, winapi::X509_ASN_ENCODING, 0,
                                          winapi::CERT_CHAIN_FIND_BY_ISSUER, &para, *chain);
  ASSERT_FALSE(end);
  EXPECT_EQ(winapi::ErrnoOf(end.error()), winapi::CRYPT_E_NOT_FOUND);
  EXPECT_FALSE(winapi::CertCloseStore(*s, 0));
  EXPECT_TRUE(winapi::CertCloseStore(*s, 0));  // no longer a live handle
}

// Another user can open no machine store.
TEST_F(CertStoreTest, OtherUsersAreRefused) {
  auto uid = winapi::testutil::EnsureUser("lkctrlhttp");
  if (!uid) GTEST_SKIP() << "skipped: cannot make the test user";
  Add("int.der");
  Add("leaf-rsa.der", "leaf-rsa.p8");
  auto [rc, out] = winapi::testutil::RunSelfAs(
      "lkctrlhttp", "CERTSTORE_CHILD=1 LK_WINAPI_ROOT=" + root_.path(), "CertStoreChild.*");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(CertStoreChild, OpenIsDenied) {
  if (!getenv("CERTSTORE_CHILD")) GTEST_SKIP() << "run by CertStoreTest.OtherUsersAreRefused";
  auto s = Open(LocationLocalMachine, {StoreReadOnly});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(), "failed to open system cert store: Access is denied.");
}

}  // namespace
}  // namespace certstore
