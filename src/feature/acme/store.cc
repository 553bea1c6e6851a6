// Certificate storage: the account key and per-name pairs in certs/ or the state store, and the
// check a stored pair passes before it is handed out.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "feature/acme/cert.h"
#include "net/bakedroots/bakedroots.h"
#include "tempfork/acme/acme.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"

namespace feature::acme {
namespace {

// Serves both as the file name in the certs directory and as the key in the state store.
constexpr std::string_view kACMEKeyName = "acme-account.key.pem";

// The whole file, or vav::ErrStateMissing when it does not exist.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return base::Unexpected(vav::ErrStateMissing);
    return base::Unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::Unexpected(base::Errorf("read %s: failed", path));
  return ss.str();
}

// The file name of a certificate name: its first "*." becomes "wildcard_.".
std::string fileName(const std::string& domain) {
  std::string n = domain;
  if (auto i = n.find("*."); i != std::string::npos) n.replace(i, 2, "wildcard_.");
  return n;
}

std::vector<uint8_t> toBytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The gate both stores pass a pair through before returning it. Whatever the check finds wrong,
// the caller sees errCertExpired, which keeps an unusable pair distinct from an absent one
// (ErrStateMissing).
base::Result<TLSCertKeyPair> checked(const std::string& domain, std::string cert, std::string key,
                                     const base::tls::CertPool* roots, base::Time now) {
  if (!validCertPEM(domain, key, cert, roots, now)) return base::Unexpected(errCertExpired);
  return TLSCertKeyPair{.CertPEM = toBytes(cert), .KeyPEM = toBytes(key), .Cached = true};
}

// True only when the variable is set and differs from the default directory. Setting it to the
// default URL counts as production.
bool debugDirectoryIsNotProduction() {
  const std::string url = envknob::String("LK_DEBUG_ACME_DIRECTORY_URL");
  return !url.empty() && url != tempfork::acme::Client::DefaultDirectoryURL;
}

// Matches on error text, so a change of wording in the TLS library would turn these cases into
// plain failures. OpenSSL has spelled "self-signed" both with and without the hyphen, hence both
// forms.
bool unknownAuthority(const base::Error& err) {
  const std::string s = err.String();
  return s.find("unable to get local issuer certificate") != std::string::npos ||
         s.find("unable to get issuer certificate") != std::string::npos ||
         s.find("self-signed certificate") != std::string::npos ||
         s.find("self signed certificate") != std::string::npos;
}

bool validateLeaf(const std::string& leaf, const std::vector<std::string>& intermediates,
                  const std::string& domain, base::Time now, const base::tls::CertPool* roots) {
  if (leaf.empty()) return false;
  base::tls::VerifyOptions opts{
      .DNSName = domain, .Intermediates = intermediates, .CurrentTime = now};
  base::Error err = base::tls::VerifyChain(leaf, roots, opts);
  if (!err) return true;
  // Null roots means the default roots were tried first; the baked-in ones get a second attempt.
  // The recursion ends there, because the second call has non-null roots.
  if (!roots) return validateLeaf(leaf, intermediates, domain, now, &net::bakedroots::Get());
  // A test CA's certificate: current, for the name, and failing only for its unknown root.
  if (!unknownAuthority(err) || !debugDirectoryIsNotProduction()) return false;
  auto info = base::tls::ParseCertificate(leaf);
  // Chain verification has already failed, so its date and name checks can't be relied on here,
  // and both are made again on the leaf alone.
  if (!info || now.Before(info->NotBefore) || now.After(info->NotAfter)) return false;
  return !base::tls::VerifyHostname(leaf, domain);
}

}  // namespace

// The name becomes part of a file path or a state key, so separators and ".." are refused.
// "node.example.com" and "*.example.com" pass; "localhost" has no dot, "*.com" has none after the
// wildcard, and "a*.example.com" has its star in the wrong place.
bool validLookingCertDomain(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  // The explicit length 4 keeps the NUL in the set; without it the literal would end at the
  // backslash.
  if (name.find_first_of(std::string_view(":/\\\0", 4)) != std::string_view::npos) return false;
  if (name.find('.') == std::string_view::npos) return false;
  if (name.find('*') == std::string_view::npos) return true;
  if (!name.starts_with("*.")) return false;
  std::string_view rest = name.substr(2);
  return rest.find('*') == std::string_view::npos && rest.find('.') != std::string_view::npos;
}

// Takes the key before the certificate, the reverse of X509KeyPair and WriteTLSCertAndKey. Both
// are string views, so the compiler won't catch a swap.
bool validCertPEM(const std::string& domain, std::string_view keyPEM, std::string_view certPEM,
                  const base::tls::CertPool* roots, base::Time now) {
  if (keyPEM.empty() || certPEM.empty()) return false;
  auto pair = base::tls::X509KeyPair(certPEM, keyPEM);
  if (!pair || pair->Chain.empty()) return false;
  // Parses the whole chain, so one malformed intermediate rejects the pair even if verification
  // could do without it.
  for (const std::string& der : pair->Chain) {
    if (!base::tls::ParseCertificate(der)) return false;
  }
  std::vector<std::string> intermediates(pair->Chain.begin() + 1, pair->Chain.end());
  return validateLeaf(pair->Chain[0], intermediates, domain, now, roots);
}

base::Result<std::string> certFileStore::ACMEKey() {
  return readFile(dir + "/" + std::string(kACMEKeyName));
}

base::Error certFileStore::WriteACMEKey(std::string_view pem) {
  return atomicfile::WriteFile(dir + "/" + std::string(kACMEKeyName), pem, 0600);
}

// Gives ErrStateMissing when either file is absent. The local named base doesn't hide the
// namespace, since lookup before "::" ignores variables.
base::Result<TLSCertKeyPair> certFileStore::Read(const std::string& domain, base::Time now) {
  const std::string base = dir + "/" + fileName(domain);
  auto cert = readFile(base + ".crt");
  if (!cert) return base::Unexpected(cert.error());
  auto key = readFile(base + ".key");
  if (!key) return base::Unexpected(key.error());
  return checked(domain, std::move(*cert), std::move(*key), testRoots.get(), now);
}

base::Error certFileStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                              std::string_view key) {
  const std::string base = dir + "/" + fileName(domain);
  // The key goes first and Read starts with the .crt. If the second write of a first-time save
  // fails, there is no .crt yet and the pair reads as missing, not as a certificate without its
  // key.
  if (auto err = atomicfile::WriteFile(base + ".key", key, 0600)) return err;
  return atomicfile::WriteFile(base + ".crt", cert, 0644);
}

base::Result<std::string> certStateStore::ACMEKey() {
  return store->ReadState(vav::StateKey{std::string(kACMEKeyName)});
}

base::Error certStateStore::WriteACMEKey(std::string_view pem) {
  return vav::WriteState(*store, vav::StateKey{std::string(kACMEKeyName)}, pem);
}

base::Result<TLSCertKeyPair> certStateStore::Read(const std::string& domain, base::Time now) {
  std::string cert, key;
  // A store that can read both halves in one call is preferred. Otherwise they are two entries,
  // named by the domain as it stands, without the "wildcard_." change used for files.
  if (auto* r = dynamic_cast<TLSCertKeyReader*>(store.get())) {
    auto ck = r->ReadTLSCertAndKey(domain);
    if (!ck) return base::Unexpected(ck.error());
    cert = std::move(ck->first);
    key = std::move(ck->second);
  } else {
    auto c = store->ReadState(vav::StateKey{domain + ".crt"});
    if (!c) return base::Unexpected(c.error());
    auto k = store->ReadState(vav::StateKey{domain + ".key"});
    if (!k) return base::Unexpected(k.error());
    cert = std::move(*c);
    key = std::move(*k);
  }
  return checked(domain, std::move(cert), std::move(key), testRoots.get(), now);
}

base::Error certStateStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert,
                                               std::string_view key) {
  if (auto* w = dynamic_cast<TLSCertKeyWriter*>(store.get())) {
    return w->WriteTLSCertAndKey(domain, cert, key);
  }
  // Same order as the file store: the key before the certificate that needs it.
  if (auto err = vav::WriteState(*store, vav::StateKey{domain + ".key"}, key)) return err;
  return vav::WriteState(*store, vav::StateKey{domain + ".crt"}, cert);
}

base::Result<bool> certStateStore::ShouldUseARIReplacesForRenewal(const std::string& domain) {
  if (auto* a = dynamic_cast<ARIReplacesAllower*>(store.get())) {
    return a->ShouldUseARIReplacesForRenewal(domain);
  }
  // Stores that don't implement ARIReplacesAllower have no say, and the answer defaults to yes.
  return true;
}

base::Result<std::string> certDir(certBackend& b) {
  const std::string root = b.LarkspireVarRoot();
  if (root.empty()) return base::Unexpected(base::NewError("no LarkspireVarRoot"));
  const std::string dir = root + "/certs";
  std::error_code ec;
  const bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return base::Unexpected(base::Errorf("mkdir %s: %s", dir, ec.message()));
  // create_directories returns true only when it made the directory, so the mode is set just then.
  // An existing certs directory keeps the mode it has.
  if (made && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Unexpected(base::Errorf("chmod %s: %s", dir, std::strerror(errno)));
  }
  return dir;
}

base::Result<std::shared_ptr<certStore>> getCertStore(
    certBackend& b, std::shared_ptr<const base::tls::CertPool> roots) {
  // The state store holds certificates only on "k8s" and only if it is neither file-backed nor in
  // memory. All other cases, a null store included, use the certs directory and so need a var
  // root.
  if (auto st = b.StateStore(); st && !dynamic_cast<vav::store::FileStore*>(st.get()) &&
                                !dynamic_cast<vav::store::mem::Store*>(st.get()) &&
                                b.EnvType() == "k8s") {
    return std::shared_ptr<certStore>(std::make_shared<certStateStore>(st, roots));
  }
  auto dir = certDir(b);
  if (!dir) return base::Unexpected(dir.error());
  return std::shared_ptr<certStore>(std::make_shared<certFileStore>(*dir, roots));
}

base::Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain,
                                              base::Time now) {
  // Must come before Read, which builds paths and keys from the name without checking it.
  if (!validLookingCertDomain(domain)) {
    return base::Unexpected(base::Errorf("invalid domain %q", domain));
  }
  return cs.Read(domain, now);
}

}  // namespace feature::acme
