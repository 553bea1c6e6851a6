#include "util/winutil/authenticode/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/peimage.h"

namespace util::winutil::authenticode {
namespace {

constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePKCSSignedData = 2;
// Attribute certificate tables beyond this are not believed.
constexpr uint32_t kMaxCertTable = 64 << 20;

// The data of the first WIN_CERT_REVISION_2_0 / WIN_CERT_TYPE_PKCS_SIGNED_DATA entry of the
// attribute certificate table.
base::Result<std::vector<uint8_t>> SignedData(const winapi::PEImage& img) {
  const winapi::PEDataDirectory dir = img.DataDirectory(winapi::IMAGE_DIRECTORY_ENTRY_SECURITY);
  if (dir.rva == 0 || dir.size == 0) return base::Unexpected(ErrSigNotFound);
  if (dir.size > kMaxCertTable) {
    return base::Unexpected(base::NewError("pe: attribute certificate table outside the file"));
  }
  auto table = img.ReadOffset(dir.rva, dir.size);
  if (!table) return base::Unexpected(table.error());
  size_t p = 0;
  while (table->size() - p >= 8) {
    const uint32_t len = base::Le32(&(*table)[p]);
    const uint16_t rev = base::Le16(&(*table)[p + 4]);
    const uint16_t type = base::Le16(&(*table)[p + 6]);
    if (len < 8 || len > table->size() - p) {
      return base::Unexpected(base::NewError("pe: malformed attribute certificate entry"));
    }
    if (rev == kWinCertRevision2 && type == kWinCertTypePKCSSignedData) {
      return std::vector<uint8_t>(table->begin() + p + 8, table->begin() + p + len);
    }
    const size_t next = (size_t(len) + 7) & ~size_t(7);  // entries start on 8-byte boundaries
    if (next > table->size() - p) break;
    p += next;
  }
  return base::Unexpected(ErrSigNotFound);
}

base::Error OpenSSLError(const char* op) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("%s: %s: %w", op, e != 0 ? buf : "failed",
                      winapi::MakeErrno(winapi::ERROR_INVALID_DATA));
}

std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return r;
}

// CERT_NAME_SIMPLE_DISPLAY_TYPE: the subject's common name, else organisational unit, else
// organisation, else e-mail attribute; then an e-mail alternative name; then the first
// attribute of the subject.
std::string SimpleDisplayName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i >= 0) {
      std::string v = Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
      if (!v.empty()) return v;
    }
  }
  if (auto* sans = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    std::string v;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans) && v.empty(); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_EMAIL) v = Utf8(g->d.rfc822Name);
    }
    GENERAL_NAMES_free(sans);
    if (!v.empty()) return v;
  }
  if (X509_NAME_entry_count(name) > 0) {
    return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
  }
  return {};
}

// Verifies the message signature of signer 0 against its own certificate and returns that
// certificate's subject. The signed content of Authenticode is SpcIndirectDataContent, whose
// digest covers the value octets of its DER SEQUENCE, without tag and length.
base::Result<std::string> VerifiedSigner(const std::vector<uint8_t>& blob) {
  const unsigned char* p = blob.data();
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(blob.size())),
                                                   PKCS7_free);
  if (!p7) return base::Unexpected(OpenSSLError("CryptVerifyMessageSignature"));
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return base::Unexpected(base::Errorf("CryptVerifyMessageSignature: not signed data: %w",
                                         winapi::MakeErrno(winapi::ERROR_INVALID_DATA)));
  }
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7.get());
  if (sis == nullptr || sk_PKCS7_SIGNER_INFO_num(sis) < 1) {
    return base::Unexpected(base::Errorf("CryptVerifyMessageSignature: no signer: %w",
                                         winapi::MakeErrno(winapi::ERROR_INVALID_DATA)));
  }
  // The content octets to digest.
  const unsigned char* content = nullptr;
  long content_len = 0;
  PKCS7* inner = p7->d.sign->contents;
  if (PKCS7_type_is_other(inner) && inner->d.other != nullptr &&
      inner->d.other->type == V_ASN1_SEQUENCE) {
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    int tag, cls;
    long len;
    int r = ASN1_get_object(&q, &len, &tag, &cls, ASN1_STRING_length(seq));
    if ((r & 0x80) == 0 && q + len <= ASN1_STRING_get0_data(seq) + ASN1_STRING_length(seq)) {
      content = q;
      content_len = len;
    }
  } else if (PKCS7_type_is_data(inner) && inner->d.data != nullptr) {
    content = ASN1_STRING_get0_data(inner->d.data);
    content_len = ASN1_STRING_length(inner->d.data);
  }
  if (content == nullptr) {
    return base::Unexpected(base::Errorf("CryptVerifyMessageSignature: no content: %w",
                                         winapi::MakeErrno(winapi::ERROR_INVALID_DATA)));
  }
  // A buffering filter over the memory BIO: PKCS7_verify copies a bare memory BIO into one of
  // its own and leaks that copy when the digest set-up fails.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> in(
      BIO_push(BIO_new(BIO_f_buffer()), BIO_new_mem_buf(content, int(content_len))), BIO_free_all);
  // PKCS7_NOVERIFY: the signer certificate's chain is not checked, only the signature.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) !=
      1) {
    return base::Unexpected(OpenSSLError("CryptVerifyMessageSignature"));
  }
  // Signer 0's certificate, by issuer and serial number.
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  X509* signer = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                                si->issuer_and_serial->serial);
  if (signer == nullptr) return base::Unexpected(OpenSSLError("CryptVerifyMessageSignature"));
  std::string subject = SimpleDisplayName(signer);
  if (subject.empty()) return base::Unexpected(base::NewError("cert subject not found"));
  return subject;
}

base::Result<std::string> queryEmbeddedCertSubject(const std::string& path) {
  auto img = winapi::PEImage::OpenFile(path);
  if (!img) return base::Unexpected(img.error());
  auto blob = SignedData(*img);
  if (!blob) return base::Unexpected(blob.error());
  return VerifiedSigner(*blob);
}

// This system keeps no catalog database, so no file is listed in a catalog.
base::Result<std::string> queryCatalogCertSubject(const std::string&) {
  return base::Unexpected(ErrSigNotFound);
}

}  // namespace

CertSubject QueryCertSubject(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return {"", SignatureProvenance::kNone, winapi::MakeErrno(winapi::ERROR_INVALID_PARAMETER)};
  }
  std::string p(path);
  auto emb = queryEmbeddedCertSubject(p);
  if (emb) return {*emb, SignatureProvenance::kEmbedded, base::Error()};
  if (!base::Is(emb.error(), ErrSigNotFound)) {
    return {"", SignatureProvenance::kEmbedded, emb.error()};
  }
  auto cat = queryCatalogCertSubject(p);
  if (cat) return {*cat, SignatureProvenance::kCatalog, base::Error()};
  if (base::Is(cat.error(), ErrSigNotFound)) {
    return {"", SignatureProvenance::kNone, cat.error()};
  }
  return {"", SignatureProvenance::kCatalog, cat.error()};
}

}  // namespace util::winutil::authenticode
