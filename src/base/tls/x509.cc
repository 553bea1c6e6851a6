// Certificate facts and verification against a chosen pool.
#include "base/tls/x509.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/netip/netip.h"
#include "base/tls/internal.h"

namespace base::tls {
namespace {

// Given a null buffer, i2d_X509_NAME allocates one of the right size, which is copied and must go
// back through OPENSSL_free.
std::string NameDER(const X509_NAME* n) {
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(n, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return out;
}

std::string NameText(const X509_NAME* n) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  // Dropping ESC_MSB from the RFC 2253 flags keeps non-ASCII text readable: an "é" stays as its
  // UTF-8 bytes instead of becoming \C3\A9.
  X509_NAME_print_ex(bio, n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the copy has to be made before BIO_free.
  std::string out(data, len > 0 ? len : 0);
  BIO_free(bio);
  return out;
}

std::string EntryText(const X509_NAME* n, int nid) {
  // Searching from -1 finds the first entry of that kind; later ones are ignored. A missing entry
  // and a failed conversion both give an empty string.
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), len);
  OPENSSL_free(utf8);
  return out;
}

Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  // timegm reads the fields as UTC, whatever the local zone; mktime would shift the validity
  // dates. A null or unreadable time becomes Time().
  return Time::Unix(timegm(&tm), 0);
}

struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

Error X509Error(std::string_view why) { return NewError(Sprintf("x509: %s", why)); }

}  // namespace

Result<CertificateInfo> ParseCertificate(std::string_view der) {
  detail::X509Ptr x = detail::FromDER(der);
  if (!x) {
    // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return Unexpected(X509Error("malformed certificate"));
  }
  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(x.get());
  const X509_NAME* issuer = X509_get_issuer_name(x.get());
  info.RawSubject = NameDER(subject);
  info.RawIssuer = NameDER(issuer);
  info.Subject = NameText(subject);
  info.Issuer = NameText(issuer);
  info.SubjectCommonName = EntryText(subject, NID_commonName);
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  // Without a SAN extension sans is null; the count is then -1, the loop does not run, and
  // GENERAL_NAMES_free accepts the null.
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* s = g->d.rfc822Name;
    info.EmailAddresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(sans);
  // Nothing removes duplicates: an address present both as a SAN and in the subject is listed
  // twice.
  if (std::string e = EntryText(subject, NID_pkcs9_emailAddress); !e.empty()) {
    info.EmailAddresses.push_back(std::move(e));
  }
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get())) {
    info.SerialNumber.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                             ASN1_STRING_length(serial));
    // 00 8F becomes 8F. For a serial of zero there is no other byte to find, so npos erases
    // everything and SerialNumber is empty. The sign is kept in the ASN.1 type, not in these
    // bytes: -5 is stored as 05 with the negative type.
    info.SerialNumber.erase(0, info.SerialNumber.find_first_not_of('\0'));
    info.SerialNegative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
  }
  info.NotBefore = FromASN1(X509_get0_notBefore(x.get()));
  info.NotAfter = FromASN1(X509_get0_notAfter(x.get()));
  ERR_clear_error();
  return info;
}

Error VerifyChain(std::string_view leaf_der, const CertPool* roots, const VerifyOptions& opts) {
  detail::X509Ptr leaf = detail::FromDER(leaf_der);
  if (!leaf) {
    ERR_clear_error();
    return X509Error("malformed certificate");
  }
  // untrusted owns the intermediates pushed onto it, and store is a reference held by this
  // function. Both are released at the end, so code added in between must not return early.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const std::string& der : opts.Intermediates) {
    // An intermediate that does not parse is skipped, and the chain is tried with the rest. A
    // failed push leaves x unowned, hence the free.
    if (X509* x = detail::FromDER(der).release(); x && !sk_X509_push(untrusted, x)) X509_free(x);
  }
  X509_STORE* store = roots ? roots->data().Store() : detail::SystemStore();
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  Error err;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted) != 1) {
    err = detail::OpenSSLError("verify");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Refuses a leaf whose key usage extensions rule out TLS server use, even when its chain is
    // good.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (opts.CurrentTime) X509_VERIFY_PARAM_set_time(param, opts.CurrentTime->Unix());
    bool name_ok = true;
    if (!opts.DNSName.empty()) {
      name_ok =
          netip::ParseAddr(opts.DNSName)
              ? X509_VERIFY_PARAM_set1_ip_asc(param, opts.DNSName.c_str()) == 1
              : X509_VERIFY_PARAM_set1_host(param, opts.DNSName.data(), opts.DNSName.size()) == 1;
    }
    if (!name_ok) {
      err = X509Error(Sprintf("invalid name %q", opts.DNSName));
    } else if (X509_verify_cert(ctx.get()) != 1) {
      int code = X509_STORE_CTX_get_error(ctx.get());
      // Name mismatches get the same wording as in VerifyHostname; other codes carry OpenSSL's own
      // text.
      err = code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH
                ? X509Error(Sprintf("certificate is not valid for %s", opts.DNSName))
                : X509Error(X509_verify_cert_error_string(code));
    }
  }
  X509_STORE_free(store);
  sk_X509_pop_free(untrusted, X509_free);
  ERR_clear_error();
  return err;
}

Error VerifyHostname(std::string_view der, std::string_view host) {
  detail::X509Ptr x = detail::FromDER(der);
  if (!x) {
    ERR_clear_error();
    return X509Error("malformed certificate");
  }
  // X509_check_ip_asc needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  int ok = netip::ParseAddr(h) ? X509_check_ip_asc(x.get(), h.c_str(), 0)
                               : X509_check_host(x.get(), h.data(), h.size(),
                                                 X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  // The checks return 1 for a match, 0 for none and a negative value on error, so anything but 1
  // is refused.
  if (ok == 1) return nullptr;
  return X509Error(Sprintf("certificate is not valid for %s", host));
}

}  // namespace base::tls
