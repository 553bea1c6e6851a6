// cert: fetches a TLS certificate and key for one of the node's DNS names from the daemon and
// writes them as PEM files, to standard output, or the key as a PKCS#12 archive; or serves a
// small HTTPS demonstration page with the daemon's certificates.
#include "cmd/larkspire/cli/cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/status.h"
#include "base/net/net.h"
#include "base/tls/listener.h"
#include "base/tls/tls.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

// Bound to the flags by certCmd and read by runCert, which also stores the default file names here
// when neither file flag is given.
struct certArgsT {
  std::string certFile;
  std::string keyFile;
  bool serve = false;
  base::Duration minValidity;
};
certArgsT certArgs;

// The failure text OpenSSL queued last, under prefix.
base::Error sslError(std::string_view prefix) {
  // ERR_get_error takes the earliest entry of this thread's queue. Clearing the rest keeps a later
  // failure from reporting a leftover of this one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return base::NewError(std::string(prefix));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("%s: %s", prefix, buf);
}

// A library context with the default and legacy providers: RC2 lives in the legacy one.
OSSL_LIB_CTX* pkcs12LibCtx() {
  // Built once, on first use, and kept for the life of the process. A failed load is remembered
  // too: each later call gets null, which convertToPKCS12 turns into an error.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Once a provider is loaded explicitly, OpenSSL no longer falls back to the default one by
    // itself, so both are loaded by name.
    if (c && (!OSSL_PROVIDER_load(c, "default") || !OSSL_PROVIDER_load(c, "legacy"))) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

void demoHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  // Every request of this server arrived over TLS.
  if (r.Method == "GET" && r.Host.find('.') == std::string::npos) {
    if (auto full = localClient().ExpandSNIName(r.Context(), r.Host)) {
      base::http::Redirect(w, r, "https://" + *full + r.URL.Path,
                           base::http::StatusTemporaryRedirect);
      return;
    }
  }
  w.WriteString("<h1>Hello from Larkspire</h1>It works.");
}

base::Error runCertServeDemo(const std::vector<std::string>& args) {
  if (args.size() > 1)
    return base::NewError(
        "too many arguments; max 1 allowed with --serve-demo (the listen address)");
  const std::string addr = args.empty() ? ":443" : args.front();
  stdLogf("")("running TLS server on %s ...", addr);
  auto l = base::net::Listen("tcp", addr);
  if (!l) return l.error();
  base::tls::Config cfg;
  // Asked during handshakes, so certificates come from the daemon on demand and no file is read or
  // written in this mode.
  cfg.GetCertificate = [](const base::tls::ClientHelloInfo& hi) {
    return localClient().GetCertificate(&hi);
  };
  auto tl = base::tls::NewListener(std::move(*l), std::move(cfg));
  base::http::Server srv;
  srv.Handler = demoHandler;
  srv.ReadHeaderTimeout = 10 * base::Second;
  srv.IdleTimeout = 60 * base::Second;
  // Blocks while the server runs; the command ends only with the error that stops it.
  return srv.Serve(*tl);
}

// The usage failure, with a hint naming the domains the node can have certificates for.
base::Error certUsage(const base::Context& ctx) {
  // Stays empty when the daemon can't be asked, so the usage line is returned even without a
  // status.
  std::string hint;
  if (auto st = localClient().Status(ctx)) {
    if (st->BackendState == "Running") {
      const auto& d = st->CertDomains;
      if (!d || d->empty()) {
        hint = "\nHTTPS cert support is not enabled/configured for your larknet.\n";
      } else if (d->size() == 1) {
        hint = base::Sprintf("\nFor domain, use %q.\n", d->front());
      } else {
        std::string list;
        for (const auto& n : *d) list += (list.empty() ? "" : " ") + base::Sprintf("%q", n);
        hint = "\nValid domain options: [" + list + "].\n";
      }
    } else {
      hint = "\nLarkspire is not running.\n";
    }
  }
  return base::Errorf("Usage: larkspire cert [flags] <domain>%s", hint);
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// Returns without a warning when the context ends, the watch can't be opened or the stream fails.
// The initial one-second wait means that a certificate obtained quickly prints nothing, since
// runCert has cancelled the context by then.
void watchCertPendingHealth(const base::Context& ctx, const std::string& domain) {
  if (ctx.WaitFor(base::Second)) return;
  // The daemon gives no first message for the initial health state alone, so the watch also asks
  // for the initial state: its first message then carries the warnings already raised.
  auto w = localClient().WatchVAVBus(
      ctx, vav::NotifyInitialHealthState | vav::NotifyNoNetMap | vav::NotifyInitialState);
  if (!w) return;
  base::Defer closeWatch([&] { (*w)->Close(); });
  for (;;) {
    // Next failing is the way out after a cancel. runCert relies on it, because its thread object
    // joins this function before runCert can return.
    auto n = (*w)->Next();
    if (!n) return;
    if (!n->Health || !n->Health->Warnings) continue;
    auto it = n->Health->Warnings->find("tls-cert-pending");
    if (it == n->Health->Warnings->end() || !it->second.Args) continue;
    auto d = it->second.Args->find("domains");
    // The argument is one string that may name several domains, so the domain is looked for inside
    // it.
    if (d == it->second.Args->end() || d->second.find(domain) == std::string::npos) continue;
    Stderr->WriteString(base::Sprintf("%s: %s\n", it->second.Title, it->second.Text));
    return;
  }
}

base::Result<bool> writeIfChanged(const std::string& path, std::string_view contents, mode_t mode) {
  // Reports false although something was output; runCert therefore checks for "-" itself before it
  // prints a "wrote" or "unchanged" line.
  if (path == "-") {
    ProcessStdout().WriteString(contents);
    return false;
  }
  // A file that can't be read, such as one that doesn't exist yet, falls through to the write. A
  // file with equal contents is left entirely alone, so mode is not applied to it.
  if (auto old = base::ReadWholeFile(path); old && *old == contents) return false;
  if (auto err = atomicfile::WriteFile(path, contents, mode)) return base::Unexpected(err);
  return true;
}

base::Result<std::string> convertToPKCS12(std::string_view certPEM, std::string_view keyPEM) {
  auto pair = base::tls::X509KeyPair(certPEM, keyPEM);
  if (!pair) return base::Unexpected(pair.error());
  std::vector<X509*> certs;
  // Registered before the loop so that a parse failure halfway still frees the certificates
  // already collected.
  base::Defer freeCerts([&] {
    for (X509* c : certs) X509_free(c);
  });
  for (const auto& der : pair->Chain) {
    // d2i_X509 advances the pointer it is given, hence a separate variable for each certificate.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, long(der.size()));
    if (!c) return base::Unexpected(sslError("x509: parsing certificate"));
    certs.push_back(c);
  }
  if (certs.empty()) return base::Unexpected(base::NewError("no certs"));

  // The BIO reads keyPEM's own memory without copying it, so it is used and freed while the view
  // is valid. BIO_free and EVP_PKEY_free both accept null, which lets the cleanup precede the
  // check of key.
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  base::Defer freeKey([&] { EVP_PKEY_free(key); });
  if (!key) return base::Unexpected(sslError("pkcs12: reading private key"));

  // The stack only borrows the certificates: sk_X509_free releases the stack itself, and freeCerts
  // the entries. Index 0 is the leaf and is passed separately, so a chain of three puts entries 1
  // and 2 here.
  STACK_OF(X509)* ca = sk_X509_new_null();
  base::Defer freeCA([&] { sk_X509_free(ca); });
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(ca, certs[i]);

  OSSL_LIB_CTX* lctx = pkcs12LibCtx();
  if (!lctx) return base::Unexpected(base::NewError("pkcs12: the legacy provider is unavailable"));
  // After the two algorithms, for key and certificates, come 2048 encryption iterations and a MAC
  // iteration count of -1, which tells OpenSSL to leave the MAC out; PKCS12_set_mac then adds it.
  PKCS12* p12 =
      PKCS12_create_ex("", nullptr, key, certs[0], ca, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                       NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0, lctx, nullptr);
  if (!p12) return base::Unexpected(sslError("pkcs12: encoding"));
  base::Defer freeP12([&] { PKCS12_free(p12); });
  // The MAC is added apart: PKCS12_create's own would be HMAC-SHA-256.
  if (!PKCS12_set_mac(p12, "", -1, nullptr, 0, 1, EVP_sha1()))
    return base::Unexpected(sslError("pkcs12: adding the MAC"));
  // With a null pointer i2d_PKCS12 allocates the buffer itself, so it is copied into a string and
  // released with OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_PKCS12(p12, &out);
  if (n <= 0) return base::Unexpected(sslError("pkcs12: encoding"));
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

base::Error runCert(const base::Context& ctx, const std::vector<std::string>& args) {
  certArgsT& a = certArgs;
  if (a.serve) return runCertServeDemo(args);
  if (args.size() != 1) return certUsage(ctx);
  const std::string& domain = args.front();

  // With either output on standard output, progress lines move to Stderr so that they don't mix
  // with the PEM data.
  const bool toStdout = a.certFile == "-" || a.keyFile == "-";
  auto logf = [&](const std::string& line) { (toStdout ? Stderr : Stdout)->WriteString(line); };
  // Defaults apply only when both names are empty; with just one given, the other item is not
  // written. For "*.a.example" the files are "wildcard_.a.example.crt" and
  // "wildcard_.a.example.key".
  if (a.certFile.empty() && a.keyFile.empty()) {
    std::string base = domain;
    if (size_t p = base.find("*."); p != std::string::npos) base.replace(p, 2, "wildcard_.");
    a.certFile = base + ".crt";
    a.keyFile = base + ".key";
  }

  auto [wctx, cancel] = base::WithCancel(ctx);
  // The thread gets its own copies of the context and the domain.
  std::jthread watcher([wctx = wctx, domain] { watchCertPendingHealth(wctx, domain); });
  // Declared after watcher so that it is destroyed first: the cancel has to come before the
  // thread's join, or each return below could wait on the watch indefinitely.
  base::Defer stopWatcher([&cancel = cancel] { cancel(); });

  auto pair = localClient().CertPairWithValidity(ctx, domain, a.minValidity);
  if (!pair) return pair.error();
  const auto& [certPEM, keyPEM] = *pair;
  // The certificate goes first, so with "-" for both names its PEM precedes the key's on standard
  // output.
  if (!a.certFile.empty()) {
    auto wrote = writeIfChanged(a.certFile, certPEM, 0644);
    if (!wrote) return wrote.error();
    if (a.certFile != "-") {
      logf(base::Sprintf(*wrote ? "Wrote public cert to %v\n" : "Public cert unchanged at %v\n",
                         a.certFile));
    }
  }
  if (!a.keyFile.empty()) {
    std::string keyBytes = keyPEM;
    // Only the key file's name selects the archive, which also contains the certificates. The
    // certificate file and a key sent to "-" stay PEM.
    if (endsWith(a.keyFile, ".p12") || endsWith(a.keyFile, ".pfx")) {
      auto p12 = convertToPKCS12(certPEM, keyPEM);
      if (!p12) return p12.error();
      keyBytes = std::move(*p12);
    }
    // Mode 0600 keeps a newly written key readable by its owner alone, unlike the public
    // certificate's 0644.
    auto wrote = writeIfChanged(a.keyFile, keyBytes, 0600);
    if (!wrote) return wrote.error();
    if (a.keyFile != "-") {
      logf(base::Sprintf(*wrote ? "Wrote private key to %v\n" : "Private key unchanged at %v\n",
                         a.keyFile));
    }
  }
  return nullptr;
}

std::shared_ptr<Command> certCmd() {
  certArgsT& a = certArgs;
  auto c = std::make_shared<Command>();
  c->Name = "cert";
  c->ShortUsage = "larkspire cert [flags] <domain>";
  c->ShortHelp = "Get TLS certs";
  c->Flags = newFlagSet("cert", StartStderr);
  c->Flags->StringVar(&a.certFile, "cert-file", "",
                      "output cert file or \"-\" for stdout; defaults to DOMAIN.crt if "
                      "--cert-file and --key-file are both unset");
  c->Flags->StringVar(&a.keyFile, "key-file", "",
                      "output key file or \"-\" for stdout; defaults to DOMAIN.key if "
                      "--cert-file and --key-file are both unset");
  c->Flags->BoolVar(&a.serve, "serve-demo", false,
                    "if true, serve on port :443 using the cert as a demo, instead of writing "
                    "out the files to disk");
  c->Flags->DurationVar(&a.minValidity, "min-validity", base::Duration(),
                        "ensure the certificate is valid for at least this duration; the output "
                        "certificate is never expired if this flag is unset or 0, but the "
                        "lifetime may vary; the maximum allowed min-validity depends on the CA");
  c->Exec = runCert;
  return c;
}

}  // namespace cmd::larkspire::cli
