// X.509 certificate facts and chain verification outside a handshake, for callers that verify
// a server themselves (several root pools, pinned certificates, another expected name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "base/tls/tls.h"

namespace base::tls {

// What callers inspect of one parsed certificate.
struct CertificateInfo {
  std::string RawSubject;                   // DER of the subject name
  std::string RawIssuer;                    // DER of the issuer name
  std::string Subject;                      // RFC 2253 text, e.g. "CN=a,O=b"
  std::string Issuer;                       // RFC 2253 text
  std::string SubjectCommonName;            // the subject's first CN, empty when none
  std::vector<std::string> EmailAddresses;  // e-mail SANs, then the subject's emailAddress
  std::string SerialNumber;                 // big-endian magnitude, no leading zero bytes
  bool SerialNegative = false;              // the serial number is below zero
  Time NotBefore;
  Time NotAfter;
};

// Parses one DER certificate.
Result<CertificateInfo> ParseCertificate(std::string_view der);

// How VerifyChain checks a leaf.
struct VerifyOptions {
  std::string DNSName;                     // checked against the leaf when not empty
  std::vector<std::string> Intermediates;  // DER, tried to build the chain
  std::optional<Time> CurrentTime;         // the time of the check; now when unset
};

// Verifies the DER leaf up to one of roots (the system roots when null). Errors read
// "x509: <reason>".
Error VerifyChain(std::string_view leaf_der, const CertPool* roots, const VerifyOptions& opts);

// Whether the DER certificate is valid for host (a DNS name, or an IP literal against IP SANs);
// errors read "x509: certificate is not valid for <host>".
Error VerifyHostname(std::string_view der, std::string_view host);

}  // namespace base::tls
