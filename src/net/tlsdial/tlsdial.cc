/*
 * Builds TLS client configurations that switch off the TLS layer's own certificate check and do
 * the checking in hooks instead. Config installs a hook that tries up to three root sets in turn
 * and passes the outcome to the health tracker. The two SetConfigExpected functions put a
 * different hook on a configuration, for another name or for a pinned hash; pinning a hash after
 * the name function has installed its hook stops the process. The logger, the test roots, the
 * logged names and the key-log file are process-wide, each under its own mutex.
 */
#include "net/tlsdial/tlsdial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "net/tlsdial/blockblame/blockblame.h"

namespace net::tlsdial {

const health::Warnable* const mitmBlockWarnable = health::Register(new health::Warnable{
    .Code = "blockblame-mitm-detected",
    .Title = "Network may be blocking Larkspire",
    .Text =
        [](const health::Args& args) {
          // Looked up with find so that a missing argument gives an empty name in the text instead
          // of a failure.
          auto it = args.find(kArgManufacturer);
          return base::Sprintf(
              "Network equipment from %q may be blocking Larkspire traffic on this network. "
              "Connect to another network, or contact your network administrator for "
              "assistance.",
              it == args.end() ? std::string() : it->second);
        },
    .Severity = health::kSeverityMedium,
    .ImpactsConnectivity = true,
});

namespace {

using base::Error;
using base::tls::CertPool;
using base::tls::VerifyOptions;

// Read again at each verification, so switching the knob also affects configurations that already
// exist.
const envknob::Knob<bool> kDebug = envknob::RegisterBool("LK_DEBUG_TLS_DIAL");

std::mutex logMu;                                        // guards logf
types::logger::Logf logf = types::logger::StderrLogf();  // the process-wide lines of this package

template <class... A>
void Logf(std::string_view format, const A&... args) {
  types::logger::Logf l;
  {
    std::lock_guard lk(logMu);
    // The logger is copied under the lock and called outside it, so a slow logger does not block
    // SetLogfForTest and may itself log through this function.
    l = logf;
  }
  l(format, args...);
}

std::mutex sysRootsMu;                     // guards sysRootsOverride
std::optional<CertPool> sysRootsOverride;  // set by tests in place of the system roots

// Verifies against the system roots (or the tests' replacement).
Error VerifySystem(std::string_view leaf, const VerifyOptions& opts) {
  std::optional<CertPool> p;
  {
    std::lock_guard lk(sysRootsMu);
    // Copying the pool lets the chain be verified without the lock, while a test may already be
    // installing other roots. An override holding an empty pool still replaces the system roots;
    // only nullopt selects them.
    p = sysRootsOverride;
  }
  return base::tls::VerifyChain(leaf, p ? &*p : nullptr, opts);
}

std::mutex loggedMu;                // guards loggedNames
std::set<std::string> loggedNames;  // server names whose failure line was logged

// Adds name to the logged set; whether it was new.
bool FirstFailure(const std::string& name) {
  std::lock_guard lk(loggedMu);
  // Lookup and insertion are one step under the lock, so of two handshakes failing at once for the
  // same name exactly one gets true.
  return loggedNames.insert(name).second;
}

// The key-log file of the process: opened on the first configuration that names it, shared by
// every later one, closed when no configuration uses it any more.
class KeyLogFile {
 public:
  explicit KeyLogFile(int fd) : fd_(fd) {}
  ~KeyLogFile() { ::close(fd_); }
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;
  // Appends line and a newline in one write, so lines of concurrent handshakes never mix.
  void WriteLine(std::string_view line) const {
    std::string buf(line);
    buf.push_back('\n');
    ssize_t n;
    do {
      // A write interrupted by a signal before it wrote anything returns EINTR and is simply
      // repeated. Other errors are dropped, so a failing key log does not fail the handshake.
      n = ::write(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
  }

 private:
  int fd_;
};

std::mutex keyLogMu;                     // guards keyLogPath and keyLog
std::string keyLogPath;                  // the path keyLog was opened from
// Weak, so that only the configurations' KeyLogWriter closures keep the descriptor open; the last
// one to go closes it.
std::weak_ptr<const KeyLogFile> keyLog;  // the open key-log file, while in use

std::shared_ptr<const KeyLogFile> KeyLogFor(const std::string& path) {
  std::lock_guard lk(keyLogMu);
  // Only the latest file is remembered. If path A is in use and B is asked for, B is opened and
  // takes A's place here, while A stays open for the configurations that hold it.
  if (auto f = keyLog.lock(); f && keyLogPath == path) return f;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    Logf("%v", base::Sprintf("open %s: %s", path, err));
    base::Fatal(base::Sprintf("open %s: %s", path, err));
  }
  // Runs with keyLogMu held, so a logger that itself built a configuration with key logging would
  // deadlock.
  Logf("WARNING: writing to SSLKEYLOGFILE %v", path);
  auto f = std::make_shared<const KeyLogFile>(fd);
  keyLog = f;
  keyLogPath = path;
  return f;
}

// The leaf's issuer text when the leaf is self-signed (raw subject equals raw issuer).
std::optional<std::string> SelfSignedIssuer(std::string_view leaf) {
  auto info = base::tls::ParseCertificate(leaf);
  if (!info || info->RawSubject != info->RawIssuer) return std::nullopt;
  return info->Issuer;
}

// The health effects of one verification with result err.
void ReportHealth(health::Tracker* ht, const std::string& serverName, std::string_view leaf,
                  const Error& err, const std::optional<std::string>& selfSignedIssuer) {
  if (!ht) return;
  if (err) {
    auto info = base::tls::ParseCertificate(leaf);
    // A leaf that cannot be parsed counts as no match, which clears the appliance warning just as
    // an unrecognised certificate does.
    auto m = info ? blockblame::VerifyCertificate(*info) : std::nullopt;
    if (m) {
      Logf(
          "tlsdial: server cert seen while dialing %q looks like %q equipment (could be "
          "blocking Larkspire)",
          serverName, m->Name);
      ht->SetUnhealthy(mitmBlockWarnable, health::Args{{kArgManufacturer, m->Name}});
    } else {
      ht->SetHealthy(mitmBlockWarnable);
    }
  } else {
    ht->SetHealthy(mitmBlockWarnable);
  }
  // The intercepted-connection error needs both conditions: a failed verification and a
  // self-signed leaf. It is independent of the appliance warning above, so one handshake can set
  // both.
  if (err && selfSignedIssuer) {
    ht->SetTLSConnectionError(
        serverName, base::Errorf("likely intercepted connection; certificate is self-signed by %v",
                                 *selfSignedIssuer));
    return;
  }
  // Reached on success, and also on a failure whose leaf is not self-signed; both clear the error
  // stored for this name.
  ht->SetTLSConnectionError(serverName, nullptr);
  if (selfSignedIssuer) {
    Logf("tlsdial: warning: server cert for %q passed x509 validation but is self-signed by %q",
         serverName, *selfSignedIssuer);
  }
}

// The connection-verification hook of Config.
Error VerifyConnection(health::Tracker* ht, const std::optional<CertPool>& extra,
                       const base::tls::ConnectionState& cs) {
  // Must come first: front() and begin() + 1 below need at least one certificate. This return
  // bypasses ReportHealth.
  if (cs.PeerCertificates.empty()) return base::NewError("tls: no certificates presented");
  const std::string& name = cs.ServerName;
  const std::string& leaf = cs.PeerCertificates.front();
  std::optional<std::string> selfSigned = SelfSignedIssuer(leaf);
  VerifyOptions opts{.DNSName = name,
                     .Intermediates = {cs.PeerCertificates.begin() + 1, cs.PeerCertificates.end()},
                     .CurrentTime = std::nullopt};
  bool debug = kDebug();

  // The checks sit in a lambda so that each of their returns still passes through ReportHealth
  // below.
  Error result = [&]() -> Error {
    Error sysErr = VerifySystem(leaf, opts);
    if (debug) Logf("tlsdial(sys %q): %v", name, sysErr);
    if (!sysErr && !debug) return nullptr;
    if (extra) {
      Error extraErr = base::tls::VerifyChain(leaf, &*extra, opts);
      if (debug) Logf("tlsdial(extra %q): %v", name, extraErr);
      if (!extraErr) return nullptr;
    }
    // With debugging on this runs even after the system roots succeeded, just to log its result.
    // Otherwise the failure line is written only if both checks failed, and FirstFailure comes
    // last in that condition because calling it marks the name as logged.
    Error bakeErr = base::tls::VerifyChain(leaf, &bakedroots::Get(), opts);
    if (debug) {
      Logf("tlsdial(bake %q): %v", name, bakeErr);
    } else if (sysErr && bakeErr && FirstFailure(name)) {
      if (extra) {
        Logf(
            "tlsdial: error: server cert for %q failed system roots, extra roots & Let's "
            "Encrypt root validation",
            name);
      } else {
        Logf(
            "tlsdial: error: server cert for %q failed both system roots & Let's Encrypt root "
            "validation",
            name);
      }
    }
    // In debug mode the system roots may have passed while the others failed; the connection is
    // still accepted. If all fail, the caller gets the system error, not the built-in one.
    if (!sysErr || !bakeErr) return nullptr;
    return sysErr;
  }();
  ReportHealth(ht, name, leaf, result, selfSigned);
  return result;
}

}  // namespace

base::tls::Config Config(health::Tracker* ht, const base::tls::Config* base) {
  std::optional<CertPool> extra;
  base::tls::Config conf;
  if (base) {
    // The caller's roots move into the hook as the second root set, and RootCAs is cleared in the
    // result.
    extra = base->RootCAs;
    conf = *base;
  }
  conf.RootCAs.reset();

  // An empty value counts as unset. The variable is read when the configuration is made, not when
  // it dials.
  if (const char* path = std::getenv("SSLKEYLOGFILE"); path && *path) {
    std::shared_ptr<const KeyLogFile> f = KeyLogFor(path);
    // The closure shares ownership of the file, so each copy of the configuration keeps it open.
    conf.KeyLogWriter = [f](std::string_view line) { f->WriteLine(line); };
  }

  // Both checks must run before the assignments below, which set these same two fields and would
  // hide what the base had.
  if (conf.InsecureSkipVerify) base::Fatal("tlsdial: base config has InsecureSkipVerify set");
  if (conf.VerifyConnection) base::Fatal("tlsdial: base config has a VerifyConnection hook");

  conf.InsecureSkipVerify = true;
  // The hook keeps the raw tracker pointer, so a tracker must outlive the configuration and its
  // copies.
  conf.VerifyConnection = [ht, extra = std::move(extra)](const base::tls::ConnectionState& cs) {
    return VerifyConnection(ht, extra, cs);
  };
  return conf;
}

void SetConfigExpectedCert(base::tls::Config& c, std::string_view certDNSName) {
  // With equal names the configuration's existing verification already checks the right one, so
  // nothing is changed.
  if (c.ServerName == certDNSName) return;
  if (c.ServerName.empty()) {
    c.ServerName = std::string(certDNSName);
    return;
  }
  // The roots are taken as they are now; RootCAs set after this call do not reach the hook.
  std::optional<CertPool> extra = std::move(c.RootCAs);
  c.RootCAs.reset();
  c.InsecureSkipVerify = true;
  c.VerifyConnection = nullptr;
  c.VerifyPeerCertificate = [extra = std::move(extra), expected = std::string(certDNSName),
                             configured = c.ServerName](
                                const std::vector<std::string>& raw,
                                const std::vector<std::vector<std::string>>&) -> Error {
    if (raw.empty()) return base::NewError("no certs presented");
    // One unparsable certificate anywhere in the chain rejects it before a root set is tried.
    for (const auto& der : raw) {
      if (auto info = base::tls::ParseCertificate(der); !info) return info.error();
    }
    VerifyOptions opts{.DNSName = expected,
                       .Intermediates = {raw.begin() + 1, raw.end()},
                       .CurrentTime = base::Now()};
    bool debug = kDebug();
    Error sysErr = VerifySystem(raw.front(), opts);
    if (debug) Logf("tlsdial(sys %q/%q): %v", configured, expected, sysErr);
    if (!sysErr) return nullptr;
    if (extra) {
      Error extraErr = base::tls::VerifyChain(raw.front(), &*extra, opts);
      if (debug) Logf("tlsdial(extra %q/%q): %v", configured, expected, extraErr);
      if (!extraErr) return nullptr;
    }
    Error bakeErr = base::tls::VerifyChain(raw.front(), &bakedroots::Get(), opts);
    if (debug) Logf("tlsdial(bake %q/%q): %v", configured, expected, bakeErr);
    if (!bakeErr) return nullptr;
    return sysErr;
  };
}

void SetConfigExpectedCertHash(base::tls::Config& c, std::string_view wantFullCertSHA256Hex) {
  // Checked before c is touched. The VerifyConnection hook, by contrast, is replaced without a
  // check.
  if (c.VerifyPeerCertificate) {
    base::Fatal("refusing to override tls.Config.VerifyPeerCertificate");
  }
  c.InsecureSkipVerify = true;
  c.VerifyConnection =
      [want = std::string(wantFullCertSHA256Hex)](const base::tls::ConnectionState& cs) -> Error {
    bool accepted = false;
    for (const auto& der : cs.PeerCertificates) {
      auto info = base::tls::ParseCertificate(der);
      if (!info) return info.error();
      // Skipped certificates are neither hashed nor counted, so they may stand before or after the
      // pinned one.
      if (info->SubjectCommonName.starts_with("varukey")) continue;
      // Tested before the hash, so a second certificate is refused even if it is the pinned one
      // again.
      if (accepted) return base::NewError("unexpected multiple certs presented");
      auto sum = base::crypto::Sha256Sum(
          std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
      // An exact text comparison: a pin written in upper-case hexadecimal would not match.
      if (base::HexEncode(sum) != want) {
        return base::NewError("cert hash does not match expected cert hash");
      }
      if (!cs.ServerName.empty()) {
        if (Error err = base::tls::VerifyHostname(der, cs.ServerName)) {
          return base::Errorf("cert does not match server name %q: %w", cs.ServerName, err);
        }
      }
      base::Time now = base::Now();
      if (now.After(info->NotAfter)) return base::Errorf("cert expired %v", info->NotAfter);
      if (now.Before(info->NotBefore)) {
        return base::Errorf("cert not yet valid until %v; is your clock correct?", info->NotBefore);
      }
      accepted = true;
    }
    // Covers both an empty list and one made up only of skipped certificates.
    if (!accepted) return base::NewError("expected cert not presented");
    return nullptr;
  };
}

types::logger::Logf SetLogfForTest(types::logger::Logf l) {
  std::lock_guard lk(logMu);
  // After the swap l holds the previous logger, which is returned.
  std::swap(logf, l);
  return l;
}

void SetSystemRootsForTest(std::optional<CertPool> p) {
  std::lock_guard lk(sysRootsMu);
  sysRootsOverride = std::move(p);
}

void ResetLoggedNamesForTest() {
  std::lock_guard lk(loggedMu);
  loggedNames.clear();
}

}  // namespace net::tlsdial
