// TLS client configurations for the daemon's connections to its own infrastructure
// (coordination server, relay nodes, bootstrap DNS). The server certificate is verified against
// the system roots, then the caller's extra roots, then the built-in roots, so that a machine
// with a stale root store still connects; failures feed the health tracker, naming a known
// intercepting appliance when its certificate is recognised.
//
//   base::tls::Config cfg = net::tlsdial::Config(tracker, nullptr);
//   cfg.ServerName = "control.example.com";
//   auto conn = base::tls::Dial(ctx, "tcp", "control.example.com:443", cfg);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/tls/tls.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "types/logger/logger.h"

namespace net::tlsdial {

// Raised when a failed certificate looks like one of an intercepting appliance (argument
// "manufacturer").
extern const health::Warnable* const mitmBlockWarnable;
// The argument of mitmBlockWarnable naming the manufacturer.
inline constexpr const char* kArgManufacturer = "manufacturer";

// A new client configuration: a copy of base (which may be null and is never changed) whose
// verification is done by this package. ht (may be null) receives the health effects. The
// caller sets ServerName before dialling. With SSLKEYLOGFILE set, key material is appended to
// that file, opened once per process and path.
base::tls::Config Config(health::Tracker* ht, const base::tls::Config* base);

// Adapts c for a server whose certificate names certDNSName rather than the dialled name: an
// empty ServerName becomes certDNSName; another name makes the chain be verified for
// certDNSName against the system, the configuration's own and the built-in roots.
void SetConfigExpectedCert(base::tls::Config& c, std::string_view certDNSName);

// Makes c accept only the certificate whose DER SHA-256 is wantFullCertSHA256Hex (lower-case
// hexadecimal), besides any whose common name begins with "varukey". Stops the process when
// c already has a VerifyPeerCertificate hook.
void SetConfigExpectedCertHash(base::tls::Config& c, std::string_view wantFullCertSHA256Hex);

// Replaces the logger of this package's process-wide lines (standard error by default) and
// returns the previous one. Tests only.
types::logger::Logf SetLogfForTest(types::logger::Logf logf);
// Makes verification use p in place of the system roots (nullopt: the system roots again).
// Tests only.
void SetSystemRootsForTest(std::optional<base::tls::CertPool> p);
// Forgets which server names had their failure line logged. Tests only.
void ResetLoggedNamesForTest();

}  // namespace net::tlsdial
