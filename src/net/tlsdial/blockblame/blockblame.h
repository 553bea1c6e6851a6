// Recognises certificates of network appliances known to intercept TLS, so that a failed
// verification can name the equipment that is probably in the way.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/tls/x509.h"

namespace net::tlsdial::blockblame {

// A maker of intercepting appliances and how to recognise its certificates.
struct Manufacturer {
  std::string Name;
  std::function<bool(const base::tls::CertificateInfo&)> match;
};

// The first manufacturer whose rule matches cert, or none.
std::optional<Manufacturer> VerifyCertificate(const base::tls::CertificateInfo& cert);

// The mailbox texts of the e-mail rules (matched case-insensitively as substrings).
inline constexpr const char* kFortinetSupportMailbox = "support@fortinet.com";
inline constexpr const char* kHuaweiMobileSupportMailbox = "mobile@huawei.com";

}  // namespace net::tlsdial::blockblame
