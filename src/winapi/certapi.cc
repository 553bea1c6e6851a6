#include "winapi/certapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"
#include "winapi/unique_fd.h"

namespace winapi {

namespace {

constexpr size_t kMaxCertFile = 1 << 20;
constexpr size_t kMaxChain = 16;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct KeyObj;

// A certificate of a store. The store owns it; callers' references keep the store alive.
struct CertCtx : CERT_CONTEXT {
  std::string der;
  std::string thumb;  // lower-case hex SHA-1 of der
  X509Ptr x509;
  bool inMY = false;  // from the opened store itself, not from CA or Root
  int refs = 0;       // callers' references
  KeyObj* cachedKey = nullptr;
};

struct ChainCtx : CERT_CHAIN_CONTEXT {
  CertStore* store = nullptr;
  size_t leafIndex = 0;  // position of the leaf among the store's certificates
  CERT_SIMPLE_CHAIN simple{};
  CERT_SIMPLE_CHAIN* simplePtr = nullptr;
  std::vector<CERT_CHAIN_ELEMENT> elems;
  std::vector<CERT_CHAIN_ELEMENT*> elemPtrs;
};

struct KeyObj {
  PKeyPtr pkey;
  bool capi = false;
  bool cached = false;  // held by a certificate context; not the caller's to free
};

struct HashObj {
  KeyObj* key = nullptr;
  const EVP_MD* md = nullptr;
  size_t size = 0;
  std::string value;
};

}  // namespace

struct CertStore {
  std::string dir;
  bool readOnly = false;
  bool closed = false;
  int refs = 1;  // the opener's, plus one per caller reference on a context
  std::vector<std::unique_ptr<CertCtx>> certs;  // the store's own first, in order; then CA, Root
  int nextSeq = 1;
};

namespace {

// Guards every object of this file and the sets of live handles.
std::mutex gMu;
std::set<const void*> gStores, gCerts, gChains, gKeys, gHashes;

bool liveLocked(const std::set<const void*>& s, const void* p) { return p && s.contains(p); }

void destroyStoreLocked(CertStore* s) {
  for (auto& c : s->certs) {
    gCerts.erase(c.get());
    if (c->cachedKey) {
      gKeys.erase(c->cachedKey);
      delete c->cachedKey;
    }
  }
  gStores.erase(s);
  delete s;
}

void releaseStoreLocked(CertStore* s) {
  if (--s->refs == 0) destroyStoreLocked(s);
}

void freeCertLocked(CertCtx* c) {
  c->refs--;
  releaseStoreLocked(c->hCertStore);
}

CertCtx* dupCertLocked(CertCtx* c) {
  c->refs++;
  c->hCertStore->refs++;
  return c;
}

std::string thumbprint(std::string_view der) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, n));
}

// Opens name below dir for reading when it is a regular file of the directory's owner that
// nobody else may read.
base::Result<std::string> readTrusted(int dir, const std::string& name) {
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  struct stat st, dst;
  if (fstat(fd.get(), &st) != 0 || fstat(dir, &dst) != 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != dst.st_uid || (st.st_mode & 077) != 0 ||
      st.st_size > off_t(kMaxCertFile)) {
    return base::Unexpected(ErrAccessDenied);
  }
  std::string out(size_t(st.st_size), '\0');
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = read(fd.get(), out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Unexpected(MakeErrno(ERROR_INVALID_DATA));
    off += size_t(n);
  }
  return out;
}

// Writes name below dir whole (0600) through a temporary file and a rename.
base::Error writeAt(int dir, const std::string& name, std::string_view data) {
  static std::atomic<int> seq{0};
  std::string tmp = base::Sprintf(".tmp-%d-%d", getpid(), seq++);
  UniqueFd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return MakeLinuxErrno(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      unlinkat(dir, tmp.c_str(), 0);
      return MakeLinuxErrno(e);
    }
    off += size_t(n);
  }
  if (fsync(fd.get()) != 0 || renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int e = errno;
    unlinkat(dir, tmp.c_str(), 0);
    return MakeLinuxErrno(e);
  }
  return nullptr;
}

std::string locationDir(uint32_t location) {
  std::string base = Root() + "/Certificates";
  if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) return base + "/LocalMachine";
  if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
    return base + "/Users/" + std::to_string(geteuid());
  }
  return "";
}

std::unique_ptr<CertCtx> parseCert(std::string der, CertStore* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  auto c = std::make_unique<CertCtx>();
  c->thumb = thumbprint(der);
  c->der = std::move(der);
  c->x509 = std::move(x);
  c->dwCertEncodingType = X509_ASN_ENCODING;
  c->pbCertEncoded = reinterpret_cast<const uint8_t*>(c->der.data());
  c->cbCertEncoded = uint32_t(c->der.size());
  c->hCertStore = s;
  return c;
}

// The certificates of one store directory in the store's order: "<seq>-<thumb>.cer" by seq.
// Untrusted or unparsable files are skipped.
std::vector<std::pair<int, std::string>> listCerts(int dir) {
  std::vector<std::pair<int, std::string>> out;
  int dup = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* d = fdopendir(dup);
  if (!d) {
    close(dup);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.ends_with(".cer")) continue;
    size_t dash = n.find('-');
    if (dash == std::string_view::npos) continue;
    int seq = 0;
    bool ok = dash > 0;
    for (char ch : n.substr(0, dash)) {
      if (ch < '0' || ch > '9' || seq > 100000000) ok = false;
      seq = seq * 10 + (ch - '0');
    }
    if (ok) out.emplace_back(seq, std::string(n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void loadDir(CertStore* s, const std::string& path, bool inMY) {
  auto d = internal::OpenMachineDir(path, 0700, false);
  if (!d) return;
  for (const auto& [seq, name] : listCerts(d->get())) {
    if (inMY) s->nextSeq = std::max(s->nextSeq, seq + 1);
    auto der = readTrusted(d->get(), name);
    if (!der) continue;
    auto c = parseCert(std::move(*der), s);
    if (!c) continue;
    bool dup = std::any_of(s->certs.begin(), s->certs.end(),
                           [&](const auto& o) { return o->thumb == c->thumb; });
    if (dup) continue;
    c->inMY = inMY;
    gCerts.insert(c.get());
    s->certs.push_back(std::move(c));
  }
}

// Which key file the certificate has, if any: (name, CryptoAPI?).
std::optional<std::pair<std::string, bool>> keyFile(int dir, const std::string& thumb) {
  for (bool capi : {false, true}) {
    std::string name = thumb + (capi ? ".capi.key" : ".key");
    struct stat st, dst;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && fstat(dir, &dst) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == dst.st_uid && (st.st_mode & 077) == 0) {
      return std::make_pair(name, capi);
    }
  }
  return std::nullopt;
}

PKeyPtr parsePKCS8(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (!info) return nullptr;
  PKeyPtr k(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return k;
}

bool isRSA(EVP_PKEY* k) { return EVP_PKEY_base_id(k) == EVP_PKEY_RSA; }
bool isEC(EVP_PKEY* k) { return EVP_PKEY_base_id(k) == EVP_PKEY_EC; }

const EVP_MD* mdOfName(const char16_t* alg) {
  if (!alg) return nullptr;
  std::u16string_view a(alg);
  if (a == BCRYPT_SHA1_ALGORITHM) return EVP_sha1();
  if (a == BCRYPT_SHA256_ALGORITHM) return EVP_sha256();
  if (a == BCRYPT_SHA384_ALGORITHM) return EVP_sha384();
  if (a == BCRYPT_SHA512_ALGORITHM) return EVP_sha512();
  return nullptr;
}

const EVP_MD* mdOfAlgID(uint32_t algid) {
  switch (algid) {
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
  }
  return nullptr;
}

// Signs digest with k: RSA with the padding (and PSS salt) given, ECDSA as DER.
base::Result<std::string> evpSign(EVP_PKEY* k, const EVP_MD* md, int padding, int saltLen,
                                  std::span<const uint8_t> digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
    return base::Unexpected(MakeErrno(NTE_INVALID_PARAMETER));
  }
  if (isRSA(k)) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
      return base::Unexpected(MakeErrno(NTE_INVALID_PARAMETER));
    }
    if (padding == RSA_PKCS1_PSS_PADDING &&
        (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen) <= 0 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)) {
      return base::Unexpected(MakeErrno(NTE_INVALID_PARAMETER));
    }
  }
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) <= 0) {
    return base::Unexpected(MakeErrno(NTE_INVALID_PARAMETER));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, digest.data(),
                    digest.size()) <= 0) {
    return base::Unexpected(MakeErrno(NTE_INVALID_PARAMETER));
  }
  out.resize(n);
  return out;
}

// The byte length of r (and of s) in a raw ECDSA signature of k.
size_t ecHalfLen(EVP_PKEY* k) { return size_t(EVP_PKEY_get_bits(k) + 7) / 8; }

}  // namespace

std::string CertStoreDir(uint32_t location, std::string_view name) {
  std::string base = locationDir(location);
  return base.empty() ? "" : base + "/" + std::string(name);
}

size_t CertLiveObjectsForTest() {
  std::lock_guard lk(gMu);
  size_t userCerts = 0;
  for (const void* p : gCerts) userCerts += static_cast<const CertCtx*>(p)->refs > 0;
  return gStores.size() + userCerts + gChains.size() + gKeys.size() + gHashes.size();
}

base::Result<HCERTSTORE> CertOpenStore(std::string_view provider, uint32_t encodingType,
                                       HCRYPTPROV cryptProv, uint32_t flags,
                                       std::u16string_view name) {
  (void)encodingType;
  if (provider != CERT_STORE_PROV_SYSTEM_W || cryptProv != 0) {
    return base::Unexpected(MakeErrno(ERROR_NOT_SUPPORTED));
  }
  std::string n;
  for (char16_t ch : name) {
    if (ch >= 0x80) return base::Unexpected(MakeErrno(ERROR_FILE_NOT_FOUND));
    n.push_back(char(ch));
  }
  const uint32_t location =
      flags & (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE);
  std::string base = locationDir(location);
  if (base.empty() || !base::EqualFoldASCII(n, "MY")) {
    return base::Unexpected(MakeErrno(ERROR_FILE_NOT_FOUND));
  }
  const bool readOnly = flags & CERT_STORE_READONLY_FLAG;
  if (geteuid() != 0) {
    // The machine's keys are root's alone; so is opening the stores that hold them.
    struct stat st;
    if (stat(Root().c_str(), &st) != 0 || st.st_uid != geteuid()) {
      return base::Unexpected(ErrAccessDenied);
    }
  }
  const std::string dir = base + "/MY";
  auto d = internal::OpenMachineDir(dir, 0700, !readOnly);
  if (!d && !(readOnly && base::Is(d.error(), MakeErrno(ERROR_FILE_NOT_FOUND)))) {
    return base::Unexpected(d.error());
  }
  auto* s = new CertStore();
  s->dir = dir;
  s->readOnly = readOnly;
  std::lock_guard lk(gMu);
  gStores.insert(s);
  loadDir(s, dir, true);
  loadDir(s, base + "/CA", false);
  loadDir(s, base + "/Root", false);
  return s;
}

base::Error CertCloseStore(HCERTSTORE store, uint32_t flags) {
  (void)flags;
  std::lock_guard lk(gMu);
  if (!liveLocked(gStores, store) || store->closed) return MakeErrno(ERROR_INVALID_HANDLE);
  store->closed = true;
  releaseStoreLocked(store);
  return nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx) {
  std::lock_guard lk(gMu);
  if (!liveLocked(gCerts, ctx)) return nullptr;
  return dupCertLocked(const_cast<CertCtx*>(static_cast<const CertCtx*>(ctx)));
}

void CertFreeCertificateContext(PCCERT_CONTEXT ctx) {
  std::lock_guard lk(gMu);
  auto* c = const_cast<CertCtx*>(static_cast<const CertCtx*>(ctx));
  if (!liveLocked(gCerts, c) || c->refs == 0) return;
  freeCertLocked(c);
}

namespace {

void freeChainLocked(ChainCtx* ch) {
  gChains.erase(ch);
  for (auto& e : ch->elems)
    freeCertLocked(const_cast<CertCtx*>(static_cast<const CertCtx*>(e.pCertContext)));
  delete ch;
}

// The chain of leaf through the store's certificates, leaf first.
std::vector<CertCtx*> buildChainLocked(CertStore* s, CertCtx* leaf) {
  std::vector<CertCtx*> chain{leaf};
  CertCtx* cur = leaf;
  while (chain.size() < kMaxChain) {
    if (X509_check_issued(cur->x509.get(), cur->x509.get()) == X509_V_OK) break;  // self-issued
    CertCtx* next = nullptr;
    for (auto& c : s->certs) {
      if (std::find(chain.begin(), chain.end(), c.get()) != chain.end()) continue;
      if (X509_check_issued(c->x509.get(), cur->x509.get()) != X509_V_OK) continue;
      EVP_PKEY* pub = X509_get0_pubkey(c->x509.get());
      if (pub && X509_verify(cur->x509.get(), pub) == 1) {
        next = c.get();
        break;
      }
    }
    if (!next) break;
    chain.push_back(next);
    cur = next;
  }
  return chain;
}

}  // namespace

base::Result<PCCERT_CHAIN_CONTEXT> CertFindChainInStore(HCERTSTORE store, uint32_t encodingType,
                                                        uint32_t findFlags, uint32_t findType,
                                                        const CERT_CHAIN_FIND_BY_ISSUER_PARA* para,
                                                        PCCERT_CHAIN_CONTEXT prev) {
  (void)findFlags;
  std::lock_guard lk(gMu);
  size_t start = 0;
  if (prev) {
    auto* p = const_cast<ChainCtx*>(static_cast<const ChainCtx*>(prev));
    if (!liveLocked(gChains, p)) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
    if (p->store != store) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
    start = p->leafIndex + 1;
    freeChainLocked(p);
  }
  if (!liveLocked(gStores, store) || store->closed) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_HANDLE));
  }
  if (!(encodingType & X509_ASN_ENCODING) || findType != CERT_CHAIN_FIND_BY_ISSUER || !para ||
      para->cbSize < sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA)) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  }
  if (para->cIssuer != 0) return base::Unexpected(MakeErrno(ERROR_NOT_SUPPORTED));
  auto d = internal::OpenMachineDir(store->dir, 0700, false);
  for (size_t i = start; d && i < store->certs.size(); i++) {
    CertCtx* leaf = store->certs[i].get();
    if (!leaf->inMY || !keyFile(d->get(), leaf->thumb)) continue;
    auto* ch = new ChainCtx();
    ch->cbSize = sizeof(CERT_CHAIN_CONTEXT);
    ch->store = store;
    ch->leafIndex = i;
    for (CertCtx* c : buildChainLocked(store, leaf)) {
      ch->elems.push_back({.cbSize = sizeof(CERT_CHAIN_ELEMENT), .pCertContext = dupCertLocked(c)});
    }
    for (auto& e : ch->elems) ch->elemPtrs.push_back(&e);
    ch->simple = {.cbSize = sizeof(CERT_SIMPLE_CHAIN),
                  .cElement = uint32_t(ch->elems.size()),
                  .rgpElement = ch->elemPtrs.data()};
    ch->simplePtr = &ch->simple;
    ch->cChain = 1;
    ch->rgpChain = &ch->simplePtr;
    gChains.insert(ch);
    return ch;
  }
  return base::Unexpected(MakeErrno(CRYPT_E_NOT_FOUND));
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  std::lock_guard lk(gMu);
  auto* ch = const_cast<ChainCtx*>(static_cast<const ChainCtx*>(chain));
  if (liveLocked(gChains, ch)) freeChainLocked(ch);
}

base::Error CertAddEncodedCertificateToStore(HCERTSTORE store, uint32_t encodingType,
                                             std::span<const uint8_t> der, uint32_t disposition) {
  std::lock_guard lk(gMu);
  if (!liveLocked(gStores, store) || store->closed) return MakeErrno(ERROR_INVALID_HANDLE);
  if (store->readOnly) return ErrAccessDenied;
  if (!(encodingType & X509_ASN_ENCODING) ||
      (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_REPLACE_EXISTING)) {
    return MakeErrno(ERROR_INVALID_PARAMETER);
  }
  auto c = parseCert(std::string(reinterpret_cast<const char*>(der.data()), der.size()), store);
  if (!c) return MakeErrno(ERROR_INVALID_DATA);
  auto d = internal::OpenMachineDir(store->dir, 0700, false);
  if (!d) return d.error();
  std::string name;
  for (const auto& [seq, n] : listCerts(d->get())) {
    if (n.ends_with("-" + c->thumb + ".cer")) name = n;
  }
  if (!name.empty() && disposition == CERT_STORE_ADD_NEW) return MakeErrno(CRYPT_E_EXISTS);
  if (name.empty()) name = base::Sprintf("%08d-%s.cer", store->nextSeq++, c->thumb);
  if (base::Error err = writeAt(d->get(), name, c->der)) return err;
  auto it = std::find_if(store->certs.begin(), store->certs.end(),
                         [&](const auto& o) { return o->thumb == c->thumb; });
  if (it == store->certs.end()) {
    c->inMY = true;
    gCerts.insert(c.get());
    // Last among the store's own certificates, before those of CA and Root.
    auto pos = std::find_if(store->certs.begin(), store->certs.end(),
                            [](const auto& o) { return !o->inMY; });
    store->certs.insert(pos, std::move(c));
  } else {
    (*it)->inMY = true;
  }
  return nullptr;
}

base::Error CertStoreImportPrivateKey(HCERTSTORE store, std::span<const uint8_t> certDER,
                                      std::span<const uint8_t> pkcs8, KeyProvider provider) {
  std::lock_guard lk(gMu);
  if (!liveLocked(gStores, store) || store->closed) return MakeErrno(ERROR_INVALID_HANDLE);
  if (store->readOnly) return ErrAccessDenied;
  const std::string thumb =
      thumbprint(std::string_view(reinterpret_cast<const char*>(certDER.data()), certDER.size()));
  auto it = std::find_if(store->certs.begin(), store->certs.end(),
                         [&](const auto& o) { return o->inMY && o->thumb == thumb; });
  if (it == store->certs.end()) return MakeErrno(CRYPT_E_NOT_FOUND);
  PKeyPtr k = parsePKCS8(pkcs8);
  if (!k) return MakeErrno(NTE_BAD_TYPE);
  if (X509_check_private_key((*it)->x509.get(), k.get()) != 1) {
    return MakeErrno(ERROR_INVALID_PARAMETER);
  }
  if (provider == KeyProvider::CryptoAPI && !isRSA(k.get())) return MakeErrno(NTE_BAD_TYPE);
  auto d = internal::OpenMachineDir(store->dir, 0700, false);
  if (!d) return d.error();
  const bool capi = provider == KeyProvider::CryptoAPI;
  if (base::Error err =
          writeAt(d->get(), thumb + (capi ? ".capi.key" : ".key"),
                  std::string_view(reinterpret_cast<const char*>(pkcs8.data()), pkcs8.size()))) {
    return err;
  }
  unlinkat(d->get(), (thumb + (capi ? ".key" : ".capi.key")).c_str(), 0);
  return nullptr;
}

base::Error CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, uint32_t flags, void* reserved,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key,
                                              uint32_t* keySpec, bool* callerFree) {
  (void)reserved;
  std::lock_guard lk(gMu);
  auto* c = const_cast<CertCtx*>(static_cast<const CertCtx*>(cert));
  if (!liveLocked(gCerts, c) || !key || !keySpec) return MakeErrno(ERROR_INVALID_PARAMETER);
  const bool cache = flags & CRYPT_ACQUIRE_CACHE_FLAG;
  if (cache && c->cachedKey) {
    *key = reinterpret_cast<uintptr_t>(c->cachedKey);
    *keySpec = c->cachedKey->capi ? AT_KEYEXCHANGE : CERT_NCRYPT_KEY_SPEC;
    if (callerFree) *callerFree = false;
    return nullptr;
  }
  auto d = internal::OpenMachineDir(c->hCertStore->dir, 0700, false);
  if (!d) return MakeErrno(CRYPT_E_NO_KEY_PROPERTY);
  auto kf = keyFile(d->get(), c->thumb);
  if (!kf) return MakeErrno(CRYPT_E_NO_KEY_PROPERTY);
  const bool capi = kf->second;
  const bool cngAllowed =
      flags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
               CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG);
  if ((!capi && !cngAllowed) || (capi && (flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG))) {
    return MakeErrno(NTE_BAD_KEYSET);
  }
  auto bytes = readTrusted(d->get(), kf->first);
  if (!bytes) return MakeErrno(NTE_BAD_KEYSET);
  PKeyPtr k = parsePKCS8(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!k || X509_check_private_key(c->x509.get(), k.get()) != 1) return MakeErrno(NTE_BAD_KEYSET);
  auto* obj = new KeyObj{.pkey = std::move(k), .capi = capi, .cached = cache};
  gKeys.insert(obj);
  if (cache) c->cachedKey = obj;
  *key = reinterpret_cast<uintptr_t>(obj);
  *keySpec = capi ? AT_KEYEXCHANGE : CERT_NCRYPT_KEY_SPEC;
  if (callerFree) *callerFree = !cache;
  return nullptr;
}

uint32_t NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* paddingInfo, const uint8_t* hash,
                        uint32_t cbHash, uint8_t* sig, uint32_t cbSig, uint32_t* result,
                        uint32_t flags) {
  std::unique_lock lk(gMu);
  auto* k = reinterpret_cast<KeyObj*>(key);
  if (!liveLocked(gKeys, k) || k->capi) return NTE_INVALID_HANDLE;
  if (!hash || !result) return NTE_INVALID_PARAMETER;
  EVP_PKEY* pk = k->pkey.get();
  const EVP_MD* md = nullptr;
  int padding = 0, salt = 0;
  size_t size = 0;
  if (isRSA(pk)) {
    if (!paddingInfo) return NTE_INVALID_PARAMETER;
    if (flags == BCRYPT_PAD_PSS) {
      auto* p = static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo);
      md = mdOfName(p->pszAlgId);
      padding = RSA_PKCS1_PSS_PADDING;
      salt = int(p->cbSalt);
    } else if (flags == BCRYPT_PAD_PKCS1) {
      md = mdOfName(static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo)->pszAlgId);
      padding = RSA_PKCS1_PADDING;
    } else {
      return NTE_INVALID_PARAMETER;
    }
    if (!md) return NTE_NOT_SUPPORTED;
    if (size_t(EVP_MD_get_size(md)) != cbHash) return NTE_INVALID_PARAMETER;
    size = size_t(EVP_PKEY_get_size(pk));
  } else if (isEC(pk)) {
    if (flags != 0) return NTE_BAD_FLAGS;
    size = 2 * ecHalfLen(pk);
  } else {
    return NTE_NOT_SUPPORTED;
  }
  if (!sig) {
    *result = uint32_t(size);
    return 0;
  }
  if (cbSig < size) return NTE_BUFFER_TOO_SMALL;
  auto out = evpSign(pk, md, padding, salt, std::span(hash, cbHash));
  if (!out) return ErrnoOf(out.error()).value_or(NTE_INVALID_PARAMETER);
  if (isEC(pk)) {
    // CNG gives r and s raw, each padded to the order's length.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out->data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(out->size()));
    if (!es) return NTE_INVALID_PARAMETER;
    const size_t half = size / 2;
    BN_bn2binpad(ECDSA_SIG_get0_r(es), sig, int(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), sig + half, int(half));
    ECDSA_SIG_free(es);
    *result = uint32_t(size);
    return 0;
  }
  std::memcpy(sig, out->data(), out->size());
  *result = uint32_t(out->size());
  return 0;
}

uint32_t NCryptFreeObject(NCRYPT_HANDLE h) {
  std::lock_guard lk(gMu);
  auto* k = reinterpret_cast<KeyObj*>(h);
  if (!liveLocked(gKeys, k) || k->capi || k->cached) return NTE_INVALID_HANDLE;
  gKeys.erase(k);
  delete k;
  return 0;
}

base::Error CryptCreateHash(HCRYPTPROV prov, uint32_t algid, HCRYPTKEY key, uint32_t flags,
                            HCRYPTHASH* hash) {
  std::lock_guard lk(gMu);
  auto* k = reinterpret_cast<KeyObj*>(prov);
  if (!liveLocked(gKeys, k) || !k->capi || !hash) return MakeErrno(ERROR_INVALID_PARAMETER);
  if (key != 0 || flags != 0) return MakeErrno(NTE_BAD_FLAGS);
  const EVP_MD* md = mdOfAlgID(algid);
  if (!md) return MakeErrno(NTE_BAD_ALGID);
  auto* h = new HashObj{.key = k, .md = md, .size = size_t(EVP_MD_get_size(md)), .value = {}};
  gHashes.insert(h);
  *hash = reinterpret_cast<uintptr_t>(h);
  return nullptr;
}

base::Error CryptDestroyHash(HCRYPTHASH hash) {
  std::lock_guard lk(gMu);
  auto* h = reinterpret_cast<HashObj*>(hash);
  if (!liveLocked(gHashes, h)) return MakeErrno(ERROR_INVALID_HANDLE);
  gHashes.erase(h);
  delete h;
  return nullptr;
}

base::Error CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* len,
                              uint32_t flags) {
  (void)flags;
  std::lock_guard lk(gMu);
  auto* h = reinterpret_cast<HashObj*>(hash);
  if (!liveLocked(gHashes, h) || !len) return MakeErrno(ERROR_INVALID_PARAMETER);
  std::string v;
  if (param == HP_HASHSIZE) {
    uint32_t n = uint32_t(h->size);
    v.assign(reinterpret_cast<const char*>(&n), 4);  // little-endian on this platform
  } else if (param == HP_HASHVAL) {
    if (h->value.empty()) return MakeErrno(NTE_BAD_HASH);
    v = h->value;
  } else {
    return MakeErrno(NTE_BAD_TYPE);
  }
  if (!data) {
    *len = uint32_t(v.size());
    return nullptr;
  }
  if (*len < v.size()) {
    *len = uint32_t(v.size());
    return MakeErrno(ERROR_MORE_DATA);
  }
  std::memcpy(data, v.data(), v.size());
  *len = uint32_t(v.size());
  return nullptr;
}

base::Error CryptSetHashParam(HCRYPTHASH hash, uint32_t param, const uint8_t* data,
                              uint32_t flags) {
  std::lock_guard lk(gMu);
  auto* h = reinterpret_cast<HashObj*>(hash);
  if (!liveLocked(gHashes, h) || !data) return MakeErrno(ERROR_INVALID_PARAMETER);
  if (flags != 0) return MakeErrno(NTE_BAD_FLAGS);
  if (param != HP_HASHVAL) return MakeErrno(NTE_BAD_TYPE);
  h->value.assign(reinterpret_cast<const char*>(data), h->size);
  return nullptr;
}

base::Error CryptSignHashW(HCRYPTHASH hash, uint32_t keySpec, const char16_t* description,
                           uint32_t flags, uint8_t* sig, uint32_t* len) {
  (void)description;
  std::lock_guard lk(gMu);
  auto* h = reinterpret_cast<HashObj*>(hash);
  if (!liveLocked(gHashes, h) || !len) return MakeErrno(ERROR_INVALID_PARAMETER);
  if (flags != 0) return MakeErrno(NTE_BAD_FLAGS);
  if (!liveLocked(gKeys, h->key)) return MakeErrno(NTE_BAD_KEYSET);
  if (keySpec != AT_KEYEXCHANGE) return MakeErrno(NTE_BAD_KEYSET);
  if (h->value.empty()) return MakeErrno(NTE_BAD_HASH);
  EVP_PKEY* pk = h->key->pkey.get();
  const size_t size = size_t(EVP_PKEY_get_size(pk));
  if (!sig) {
    *len = uint32_t(size);
    return nullptr;
  }
  if (*len < size) {
    *len = uint32_t(size);
    return MakeErrno(ERROR_MORE_DATA);
  }
  auto out = evpSign(pk, h->md, RSA_PKCS1_PADDING, 0,
                     std::span(reinterpret_cast<const uint8_t*>(h->value.data()), h->size));
  if (!out) return out.error();
  // The CryptoAPI's byte order is little-endian.
  std::reverse_copy(out->begin(), out->end(), sig);
  *len = uint32_t(out->size());
  return nullptr;
}

base::Error CryptReleaseContext(HCRYPTPROV prov, uint32_t flags) {
  (void)flags;
  std::lock_guard lk(gMu);
  auto* k = reinterpret_cast<KeyObj*>(prov);
  if (!liveLocked(gKeys, k) || !k->capi || k->cached) return MakeErrno(ERROR_INVALID_HANDLE);
  gKeys.erase(k);
  delete k;
  return nullptr;
}

}  // namespace winapi
