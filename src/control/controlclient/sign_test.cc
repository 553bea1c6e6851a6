/*
 * Checks certificate-based signing of register requests and the attestation signature in map
 * requests, with software keys in place of a machine certificate store and a hardware key. A
 * fixture issues X.509 certificates from a test root; a software store wraps them as identities
 * and is plugged in through the global OpenCertStore, which the signing test puts back at its end.
 * Results are compared with what the openssl command makes of the same bytes, written to a
 * temporary directory, so that tool has to be on the path.
 */
#include "control/controlclient/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include "base/encoding.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/testutil_test.h"
#include "testing/tmpdir.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace control::controlclient {
namespace {

// Folds stderr into the output so that a failing expectation can print it. The first value is the
// exit code, or -1 when the pipe can't be opened or the shell is ended by a signal. The
// redirection is appended as text, so in a compound command it covers just the last part.
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, not an exit code, so it has to be taken apart before it can be
  // compared with 0 or 1.
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Binary mode keeps DER, digest and signature bytes as they are; an existing file is truncated
// first.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

using PKey = std::shared_ptr<EVP_PKEY>;

// The deleter frees the key once its last holder is gone, so store entries, identities and the
// test itself can hold the same key.
PKey NewRSA() { return PKey(EVP_RSA_gen(2048), EVP_PKEY_free); }
PKey NewEC() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for key named subject ("CN=..,O=.."), signed by issuerKey as issuer, valid from
// now + from to now + to (seconds).
std::string MakeCert(const std::string& subject, const PKey& key, const std::string& issuer,
                     const PKey& issuerKey, long from, long to) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // X.509 versions count from zero, so 2 makes a v3 certificate.
  X509_set_version(x.get(), 2);
  // Static, so certificates made in one process get different serial numbers: 1, 2, 3 and so on.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Both offsets count from the current time and may be negative: from -7200 to -3600 gives a
  // certificate that expired an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), to);
  X509_set_pubkey(x.get(), key.get());
  auto name = [](const std::string& dn) {
    X509_NAME* n = X509_NAME_new();
    // dn is "CN=a,O=b"; added in order.
    size_t start = 0;
    // For "CN=a,O=b" the first comma is at 4, which gives the part "CN=a" and a new start of 5;
    // the second pass finds no comma, takes "O=b" and leaves the loop.
    while (start < dn.size()) {
      size_t comma = dn.find(',', start);
      std::string part =
          dn.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t eq = part.find('=');
      // The last three arguments take the length from the terminating null, append at the end and
      // start a new name component. RFC 2253 prints components last first, so a name built from
      // "CN=a,O=b" reads "O=b,CN=a"; that is why the subjects the tests look for begin with O=.
      X509_NAME_add_entry_by_txt(n, part.substr(0, eq).c_str(), MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(part.c_str() + (eq + 1)),
                                 -1, -1, 0);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return n;
  };
  X509_NAME* sn = name(subject);
  X509_NAME* in = name(issuer);
  // Both setters copy the name, so sn and in remain this function's to free.
  X509_set_subject_name(x.get(), sn);
  X509_set_issuer_name(x.get(), in);
  X509_NAME_free(sn);
  X509_NAME_free(in);
  // Signing comes after every setter because the signature covers the fields as they stand now.
  X509_sign(x.get(), issuerKey.get(), EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is then released with
  // OPENSSL_free once its bytes are copied.
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// Signs digest with key: RSA-PSS with the given salt length, or plain (ECDSA) without one.
std::string SignDigest(const PKey& key, std::span<const uint8_t> digest,
                       std::optional<int> pssSalt) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  // The context has to be initialised for signing before the padding options can be set on it.
  EVP_PKEY_sign_init(ctx.get());
  if (pssSalt) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), *pssSalt);
    // Names the hash that produced the digest; EVP_PKEY_sign takes the digest as it is and doesn't
    // hash it again.
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  }
  size_t n = 0;
  // The first call, without a buffer, asks for the largest possible signature size; the second one
  // writes the signature and sets n to its real length.
  EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size());
  std::string sig(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, digest.data(),
                    digest.size()) != 1) {
    // An empty string stands for failure; both Sign methods below turn it into a "sign failed"
    // error.
    return "";
  }
  // ECDSA signatures are DER encoded and vary in length, so the result can be shorter than the
  // size first reported.
  sig.resize(n);
  return sig;
}

// A software identity: a chain of DER certificates and the leaf's private key.
class SoftIdentity : public certstore::Identity, public certstore::Signer {
 public:
  // The chain is leaf first and key belongs to that leaf. closes isn't owned and has to outlive
  // the identity.
  SoftIdentity(std::vector<std::string> chain, PKey key, int* closes)
      : chain_(std::move(chain)), key_(std::move(key)), closes_(closes) {}
  // Parses the DER afresh on each call and gives up at the first certificate that fails to parse.
  base::Result<std::vector<certstore::Certificate>> CertificateChain() override {
    std::vector<certstore::Certificate> out;
    for (const auto& der : chain_) {
      auto c = certstore::ParseCertificate(der);
      if (!c) return base::Unexpected(c.error());
      out.push_back(*c);
    }
    return out;
  }
  // The identity is its own signer, so the pointer is good for as long as the identity exists.
  base::Result<certstore::Signer*> Signer() override {
    return static_cast<certstore::Signer*>(this);
  }
  // Just counts: the key stays usable, and closing twice counts twice.
  void Close() override { (*closes_)++; }
  const certstore::PublicKey& Public() const override { return pub_; }
  base::Result<std::string> Sign(std::span<const uint8_t> digest,
                                 const certstore::SignerOpts& opts) override {
    // The salt as long as the hash, as the store signs with it.
    std::optional<int> salt;
    // With a 32-byte digest, a length of 0 or -1 becomes 32 and a length of 20 stays 20. When no
    // length is set, salt stays empty and SignDigest leaves the PSS options alone.
    if (opts.PSSSaltLength)
      salt = *opts.PSSSaltLength <= 0 ? int(digest.size()) : *opts.PSSSaltLength;
    std::string sig = SignDigest(key_, digest, salt);
    if (sig.empty()) return base::Unexpected(base::NewError("sign failed"));
    return sig;
  }

 private:
  std::vector<std::string> chain_;
  PKey key_;
  int* closes_;
  certstore::PublicKey pub_;
};

class SoftStore : public certstore::Store {
 public:
  struct Entry {
    std::vector<std::string> chain;
    PKey key;
  };
  // closes and closed (may be null) count identity closes and record the store's.
  explicit SoftStore(std::vector<Entry> e, int* closes = nullptr, bool* closed = nullptr)
      : entries_(std::move(e)), closes_(closes ? closes : &ownCloses_), closed_(closed) {}
  // Makes new identity objects on each call; they share the entry's key and the store's one close
  // counter.
  base::Result<std::vector<std::unique_ptr<certstore::Identity>>> Identities() override {
    std::vector<std::unique_ptr<certstore::Identity>> out;
    for (const auto& e : entries_) {
      out.push_back(std::make_unique<SoftIdentity>(e.chain, e.key, closes_));
    }
    return out;
  }
  void Close() override {
    if (closed_) *closed_ = true;
  }

 private:
  std::vector<Entry> entries_;
  // Takes the count when the caller passes no counter, so that closes_ is not null. Identities
  // then point into the store, which therefore has to outlive them.
  int ownCloses_ = 0;
  int* closes_;
  bool* closed_;
};

// Answers the certificate subject key with a fixed string and any other string key with the
// caller's default.
class SubjectPolicy : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  explicit SubjectPolicy(std::string s) : subject_(std::move(s)) {}
  std::pair<std::string, base::Error> GetString(const util::syspolicy::policyclient::Key& key,
                                                std::string def) override {
    if (key == util::syspolicy::pkey::MachineCertificateSubject) return {subject_, {}};
    return {def, {}};
  }

 private:
  std::string subject_;
};

struct Fixture {
  // Declared before ca because members are initialised in order and ca is signed with this key.
  PKey caKey = NewRSA();
  // Self-signed: subject and issuer are the same name, and the key signs itself. It is valid from
  // a day ago for the next 30 days.
  std::string ca = MakeCert("CN=Lark Root,O=Larkspire Test", caKey, "CN=Lark Root,O=Larkspire Test",
                            caKey, -86400, 86400 * 30);
  std::string Leaf(const std::string& cn, const PKey& key, long from, long to) {
    return MakeCert("CN=" + cn + ",O=Larkspire Test", key, "CN=Lark Root,O=Larkspire Test", caKey,
                    from, to);
  }
};

// The leaf's subject as openssl prints it in RFC 2253 form is what the chain match compares.
TEST(SignTest, SubjectsAreRFC2253) {
  Fixture f;
  auto key = NewRSA();
  std::string der = f.Leaf("node,one", key, -60, 3600);
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  const std::string path =
      ::testing::TmpDir() + "/direct_sign_" + std::to_string(getpid()) + ".der";
  WriteFile(path, der);
  auto [rc, out] = Sh("openssl x509 -inform DER -in " + path + " -noout -subject -nameopt RFC2253");
  // Removed before the assertions, so the file goes away even when one of them ends the test.
  std::remove(path.c_str());
  ASSERT_EQ(rc, 0) << out;
  auto c = certstore::ParseCertificate(der);
  ASSERT_TRUE(c);
  EXPECT_EQ("subject=" + c->Info.Subject + "\n", out);
  EXPECT_EQ(c->PublicKey.Type, certstore::KeyType::RSA);
}

TEST(SignTest, SelectsTheNewestValidRSAIdentity) {
  Fixture f;
  auto rsa1 = NewRSA(), rsa2 = NewRSA(), rsa3 = NewRSA(), ec = NewEC();
  base::Time now = base::Now();
  // All four chains end in the same root, so a search for the root's subject leaves the choice to
  // validity, key type and NotBefore. The ECDSA leaf has the latest NotBefore, a minute ago, and
  // would win if key types weren't checked.
  std::vector<SoftStore::Entry> entries = {
      {{f.Leaf("older", rsa1, -7200, 3600), f.ca}, rsa1},
      {{f.Leaf("newer", rsa2, -3600, 3600), f.ca}, rsa2},
      {{f.Leaf("expired", rsa3, -7200, -3600), f.ca}, rsa3},
      {{f.Leaf("ecdsa", ec, -60, 3600), f.ca}, ec},
  };
  SoftStore store(entries);
  auto ids = *store.Identities();
  std::vector<certstore::Certificate> chain;
  const std::string root = "O=Larkspire Test,CN=Lark Root";
  certstore::Identity* got = selectIdentityFromSlice(root, ids, now, &chain);
  ASSERT_NE(got, nullptr) << "a subject naming only the root selects its chains";
  EXPECT_EQ(got, ids[1].get()) << "the later NotBefore wins";
  EXPECT_EQ(chain.size(), 2u);
  // The subject matches exactly one chain here, so null shows that the expired leaf is turned
  // down. A null chainOut is allowed when the caller doesn't want the chain.
  EXPECT_EQ(selectIdentityFromSlice("O=Larkspire Test,CN=expired", ids, now, nullptr), nullptr);
  EXPECT_EQ(selectIdentityFromSlice("O=Larkspire Test,CN=ecdsa", ids, now, nullptr), nullptr);
  EXPECT_EQ(selectIdentityFromSlice("o=larkspire test,cn=older", ids, now, nullptr), nullptr)
      << "the comparison is case-sensitive";
  EXPECT_FALSE(isSubjectInChain(root, {}));

  // Equal NotBefore: the one listed later wins.
  std::string same1 = f.Leaf("twin", rsa1, -600, 3600), same2 = f.Leaf("twin", rsa2, -600, 3600);
  // Certificate times have whole seconds. Should the clock tick between making the two, the second
  // has the later NotBefore and still wins, so the expectation holds either way.
  SoftStore twins({{{same1, f.ca}, rsa1}, {{same2, f.ca}, rsa2}});
  auto tids = *twins.Identities();
  EXPECT_EQ(selectIdentityFromSlice("O=Larkspire Test,CN=twin", tids, now, nullptr), tids[1].get());
}

TEST(SignTest, SignsAndOpenSSLVerifies) {
  Fixture f;
  auto rsa = NewRSA(), ec = NewEC();
  std::string leaf = f.Leaf("machine", rsa, -60, 3600);
  int closes = 0;
  bool closed = false;
  std::string ecLeaf = f.Leaf("machine-ec", ec, -60, 3600);
  OpenCertStoreFunc saved = OpenCertStore;
  // The lambda captures the counters and leaves by reference, so it must not stay installed once
  // they are gone. The ECDSA identity comes first, so that simply taking the first one would fail.
  OpenCertStore = [&]() -> base::Result<std::unique_ptr<certstore::Store>> {
    return std::unique_ptr<certstore::Store>(std::make_unique<SoftStore>(
        std::vector<SoftStore::Entry>{{{ecLeaf, f.ca}, ec}, {{leaf, f.ca}, rsa}}, &closes,
        &closed));
  };
  auto serverKey = types::key::NewMachine().Public();
  auto machineKey = types::key::NewMachine().Public();
  const std::string url = "https://coord.test";

  larkcfg::RegisterRequest req;
  SubjectPolicy none("");
  // This is 2024-05-01T10:00:00Z, the text that starts the digest input further down.
  req.Timestamp = base::Time::Unix(1714557600, 0);
  base::Error err = signRegisterRequest(none, req, url, serverKey, machineKey);
  EXPECT_TRUE(base::Is(err, errNoCertSubject));
  EXPECT_EQ(err.String(), "signRegisterRequest: no certificate subject configured");

  SubjectPolicy pol("O=Larkspire Test,CN=machine");
  larkcfg::RegisterRequest untimed;
  // The subject is configured this time, so the missing timestamp is what the call fails on.
  EXPECT_TRUE(
      base::Is(signRegisterRequest(pol, untimed, url, serverKey, machineKey), errMalformedRequest));

  err = signRegisterRequest(pol, req, url, serverKey, machineKey);
  ASSERT_FALSE(err) << err.String();
  EXPECT_TRUE(closed);
  // The counter has run since the start of the test, so 2 also shows that the two refused calls
  // above closed no identity.
  EXPECT_EQ(closes, 2) << "every identity is closed";
  EXPECT_EQ(req.SignatureType, larkcfg::SignatureV2);
  // DeviceCert is the plain concatenation of the DER certificates, leaf first, with no separator.
  EXPECT_EQ(std::string(req.DeviceCert.begin(), req.DeviceCert.end()), leaf + f.ca);

  // The digest: SHA-256 over the timestamp, URL, certificates and both key texts, as openssl
  // computes it over the same bytes.
  const std::string dir = ::testing::TmpDir() + "/direct_sign_" + std::to_string(getpid());
  Sh("mkdir -p " + dir);
  WriteFile(dir + "/input",
            "2024-05-01T10:00:00Z" + url + leaf + f.ca + serverKey.String() + machineKey.String());
  auto digest = HashRegisterRequest(larkcfg::SignatureV2, *req.Timestamp, url, req.DeviceCert,
                                    serverKey, machineKey);
  ASSERT_TRUE(digest);
  auto [drc, dout] = Sh("openssl dgst -sha256 -r " + dir + "/input");
  // With -r openssl prints the hex digest first; 32 bytes make the 64 characters compared here.
  EXPECT_EQ(dout.substr(0, 64), base::HexEncode(*digest));
  WriteFile(dir + "/digest", std::string(digest->begin(), digest->end()));
  WriteFile(dir + "/sig", std::string(req.Signature.begin(), req.Signature.end()));
  {
    FILE* pub = fopen((dir + "/pub.pem").c_str(), "w");
    PEM_write_PUBKEY(pub, rsa.get());
    fclose(pub);
  }
  // pkeyutl takes the digest itself as its input, hence the raw 32 bytes in the digest file. The
  // salt length must agree with what SoftIdentity used, which is the digest size.
  auto [vrc, vout] = Sh("openssl pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " + dir +
                        "/digest -sigfile " + dir +
                        "/sig -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
                        "-pkeyopt digest:sha256");
  EXPECT_EQ(vrc, 0) << vout;
  EXPECT_NE(vout.find("Signature Verified Successfully"), std::string::npos) << vout;
  Sh("rm -rf " + dir);

  // The short key forms of version 1, and unknown versions.
  auto v1 = HashRegisterRequest(larkcfg::SignatureV1, *req.Timestamp, url, req.DeviceCert,
                                serverKey, machineKey);
  ASSERT_TRUE(v1);
  EXPECT_NE(*v1, *digest);
  EXPECT_EQ(
      HashRegisterRequest(larkcfg::SignatureType(7), *req.Timestamp, url, {}, serverKey, machineKey)
          .error(),
      errUnsupportedSigVersion);

  // Only an ECDSA certificate matches: nothing qualifies.
  SubjectPolicy ecOnly("O=Larkspire Test,CN=machine-ec");
  // A fresh request, so nothing filled in by the successful signing above carries over.
  larkcfg::RegisterRequest req2;
  req2.Timestamp = *req.Timestamp;
  err = signRegisterRequest(ecOnly, req2, url, serverKey, machineKey);
  EXPECT_EQ(err.String(), "signRegisterRequest: find identity: no matching certificate");
  EXPECT_TRUE(base::Is(err, errNoMatchingCert));
  // An empty function stands for a platform without a store; the error differs from the one for a
  // store without a match.
  OpenCertStore = nullptr;
  EXPECT_TRUE(base::Is(signRegisterRequest(pol, req2, url, serverKey, machineKey), errNoCertStore));
  OpenCertStore = saved;
}

}  // namespace
}  // namespace control::controlclient

namespace control::controlclient {
namespace {

// A software P-256 key standing in for the platform's attestation key.
class SoftAttestationKey : public types::key::HardwareAttestationKey {
 public:
  SoftAttestationKey() : key_(NewEC()) {}
  std::shared_ptr<HardwareAttestationKey> Clone() const override {
    // Copies the shared pointer, not the key: clones sign with the same key and report the same
    // public half.
    return std::make_shared<SoftAttestationKey>(*this);
  }
  base::Error Close() override { return nullptr; }
  bool IsZero() const override { return false; }
  base::Error MarshalJSON(base::json::Writer&) const override { return nullptr; }
  base::Error UnmarshalJSON(std::string_view) override { return nullptr; }
  types::key::PlatformPublicKey Public() const override {
    types::key::PlatformPublicKey p;
    p.algorithm = types::key::PlatformPublicKey::Algorithm::kECDSA;
    p.curve = "P-256";
    // Null pointers make OpenSSL allocate the numbers, which are freed below.
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), "qx", &x);
    EVP_PKEY_get_bn_param(key_.get(), "qy", &y);
    p.x.resize(32);
    p.y.resize(32);
    // Pads on the left to 32 bytes. A coordinate with a zero top byte would otherwise come out as
    // 31 bytes and shift the encoding.
    BN_bn2binpad(x, p.x.data(), 32);
    BN_bn2binpad(y, p.y.data(), 32);
    BN_free(x);
    BN_free(y);
    return p;
  }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const types::key::SignerOpts&) override {
    // Without a salt length SignDigest yields a DER-encoded ECDSA signature, the form openssl dgst
    // verifies below.
    std::string sig = SignDigest(key_, digest, std::nullopt);
    if (sig.empty()) return base::Unexpected(base::NewError("sign failed"));
    return std::vector<uint8_t>(sig.begin(), sig.end());
  }
  const PKey& key() const { return key_; }

 private:
  PKey key_;
};

// A node with an attestation key signs "<unix seconds>|<node key>" in each map request; openssl
// verifies the signature with the key the request names.
TEST(AttestationTest, MapRequestCarriesAVerifiableSignature) {
  testutil::TestServer srv;
  auto ak = std::make_shared<SoftAttestationKey>();
  auto mk = types::key::NewMachine();
  Options o = testutil::TestOptions(srv, mk, nullptr);
  o.AuthKey = srv.ctl.CreateAuthKey();
  o.Persist.AttestationKey = ak;
  auto d = *Direct::NewDirect(o);
  ASSERT_TRUE(d->TryLogin(base::Background(), 0));
  // The call returns an error value, so false means that the map request succeeded.
  ASSERT_FALSE(d->sendMapRequest(base::Background(), false, nullptr));
  auto nodes = srv.ctl.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const larkcfg::MapRequest& mr = nodes[0].lastMap();
  EXPECT_EQ(mr.HardwareAttestationKey,
            types::key::HardwareAttestationPublicFromPlatformKey(ak.get()));
  ASSERT_FALSE(mr.HardwareAttestationKeySignature.empty());
  const std::string dir = ::testing::TmpDir() + "/direct_attest_" + std::to_string(getpid());
  Sh("mkdir -p " + dir);
  WriteFile(dir + "/msg", std::to_string(mr.HardwareAttestationKeySignatureTimestamp.Unix()) + "|" +
                              mr.NodeKey.String());
  WriteFile(dir + "/sig", std::string(mr.HardwareAttestationKeySignature.begin(),
                                      mr.HardwareAttestationKeySignature.end()));
  FILE* pub = fopen((dir + "/pub.pem").c_str(), "w");
  PEM_write_PUBKEY(pub, ak->key().get());
  fclose(pub);
  // Unlike pkeyutl in the signing test, dgst hashes the message file itself before it verifies, so
  // the message is written out and not its digest.
  auto [rc, out] = Sh("openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir +
                      "/sig " + dir + "/msg");
  Sh("rm -rf " + dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

}  // namespace
}  // namespace control::controlclient
