// New TLS handshakes per second (openssl s_time -new) on a serve TLS-terminating forward whose
// certificate comes through the certificate feature's hook from certs/ in the state directory
// (read and verified at each handshake), against the same listener served by the test hook's
// in-memory getter, in alternate rounds. Target: ratio >= 0.5.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/net/net.h"
#include "bench.h"
#include "envknob/envknob.h"
#include "feature/acme/cert.h"
#include "servenode.h"
#include "vav/ipnlocal/cert_hooks.h"

namespace {

namespace nt = ::testing::nettest;
using base::Sprintf;

constexpr int kSeconds = 3;
constexpr double kTarget = 0.5;
constexpr const char* kName = "bench.example.net";

// Handshakes per real second of one s_time run; 0 when it fails.
double Run(uint16_t port) {
  auto [rc, out] =
      nt::Shell(Sprintf("timeout %d openssl s_time -connect 127.0.0.1:%d -new -time %d",
                        kSeconds + 30, port, kSeconds));
  long n = 0;
  double secs = 0;
  for (size_t at = out.find(" connections in "); at != std::string::npos;
       at = out.find(" connections in ", at + 1)) {
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    if (std::sscanf(out.c_str() + start, "%ld connections in %lf real seconds", &n, &secs) == 2)
      break;
    secs = 0;
  }
  if (rc != 0 || secs <= 0 || n <= 0) {
    std::fprintf(stderr, "s_time to port %d failed: %s\n", port, out.c_str());
    return 0;
  }
  return double(n) / secs;
}

}  // namespace

int main() {
  (void)feature::acme::Registered();
  char tmpl[] = "/tmp/bench_serve_cert.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  struct cleanup {
    std::string d;
    ~cleanup() { std::filesystem::remove_all(d); }
  } rm{dir};
  // A test CA and a P-256 leaf for the name, stored where the feature reads it.
  std::filesystem::create_directories(dir + "/certs");
  auto [rc, out] = nt::Shell(Sprintf(
      "cd %s && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
      "-subj /CN=bench-root -keyout root.key -out root.pem 2>&1 && "
      "openssl ecparam -name prime256v1 -genkey -noout -out certs/%s.key 2>&1 && "
      "openssl req -new -key certs/%s.key -subj /CN=%s -out leaf.csr 2>&1 && "
      "printf 'subjectAltName=DNS:%s\\nextendedKeyUsage=serverAuth\\n' > ext && "
      "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 20 "
      "-extfile ext -out certs/%s.crt 2>&1 && chmod 600 certs/%s.key",
      dir, kName, kName, kName, kName, kName, kName));
  if (rc != 0) {
    std::fprintf(stderr, "serve_cert: making the certificate: %s\n", out.c_str());
    return 1;
  }
  // A test CA is trusted only with a non-production directory; nothing listens there, so the
  // renewal-information step fails at once and the expiry rule decides, once.
  envknob::Setenv("LK_DEBUG_ACME_DIRECTORY_URL", "https://127.0.0.1:1/directory");

  // The forward's target accepts and closes.
  auto backend = base::net::Listen("tcp", "127.0.0.1:0");
  if (!backend) return 1;
  const uint16_t target = (*backend)->LocalAddr().IP.Port();
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*backend)->Accept();
      if (!c) break;
      (void)(*c)->Close();
    }
  });

  int result = 1;
  {
    bench::ServeNode node;
    ipnlocal::LocalBackend& b = node.Backend();
    b.SetVarRoot(dir);
    auto ext = std::make_shared<feature::acme::extension>(types::logger::Discard);
    b.AddActiveExtension(ext);
    const uint16_t port = bench::FreePort();
    if (base::Error err = node.Serve(
            Sprintf(R"({"TCP":{"%d":{"TCPForward":"127.0.0.1:%d","TerminateTLS":"%s"}}})", port,
                    target, kName),
            port, {kName})) {
      std::fprintf(stderr, "serve_cert: %s\n", err.String().c_str());
    } else {
      auto pair = b.GetCertPEM(base::Background(), kName);
      if (!pair || !pair->Cached) {
        std::fprintf(stderr, "serve_cert: the stored certificate is not served: %s\n",
                     pair ? "not from the store" : pair.error().String().c_str());
      } else {
        const ipnlocal::TLSCertKeyPair mem = *pair;
        auto getter = [&](bool inMemory) {
          auto hook = ipnlocal::HookConfigureCertsForTest.GetOk();
          (*hook)(b,
                  inMemory
                      ? std::function<base::Result<ipnlocal::TLSCertKeyPair>(const std::string&)>(
                            [mem](const std::string&) { return mem; })
                      : nullptr);
        };
        auto r = bench::AlternateRounds(
            3,
            [&] {
              getter(false);
              return Run(port);
            },
            [&] {
              getter(true);
              return Run(port);
            });
        if (r.candidate > 0 && r.baseline > 0) {
          result = bench::Report("serve_cert: handshakes/s, stored certificate vs in-memory",
                                 "handshakes/s", r.candidate, r.baseline, r.ratio, false, kTarget)
                       ? 0
                       : 1;
        }
      }
    }
    (void)ext->Shutdown();
  }
  (void)(*backend)->Close();
  acceptor.join();
  return result;
}
