// ostrel-testpanel: the test Panel as a program, for end-to-end tests and demos.
//
//   ostrel-testpanel [--listen ADDR:PORT] [--tls-listen ADDR:PORT --tls-cert PEM --tls-key PEM]
//                    [--admin-socket PATH] [--challtestsrv http://127.0.0.1:8055]
//
// Prints "listening URL" (and "tls-listening URL") once it accepts, then serves until killed.
// The admin API (see panel.h) is served on --admin-socket.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/tls/tls.h"
#include "testing/panel/panel.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel-testpanel [--listen ADDR:PORT] [--tls-listen ADDR:PORT --tls-cert "
               "PEM --tls-key PEM] [--admin-socket PATH] [--challtestsrv URL]\n");
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "ostrel-testpanel: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", tlsListen, tlsCert, tlsKey, admin;
  testing::panel::Options opts;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--tls-listen") {
      tlsListen = v;
    } else if (a == "--tls-cert") {
      tlsCert = v;
    } else if (a == "--tls-key") {
      tlsKey = v;
    } else if (a == "--admin-socket") {
      admin = v;
    } else if (a == "--challtestsrv") {
      opts.ChallTestSrv = v;
    } else {
      return Usage();
    }
  }
  testing::panel::Server server(opts);
  auto url = server.ListenHTTP(listen);
  if (!url) return Fail(url.error().String());
  std::printf("listening %s\n", url->c_str());
  if (!tlsListen.empty()) {
    auto crt = base::ReadWholeFile(tlsCert);
    auto key = base::ReadWholeFile(tlsKey);
    if (!crt || !key) return Fail("reading --tls-cert or --tls-key failed");
    auto pair = base::tls::X509KeyPair(*crt, *key);
    if (!pair) return Fail(pair.error().String());
    base::tls::Config cfg;
    cfg.Certificates.push_back(std::move(*pair));
    auto tlsURL = server.ListenHTTPS(tlsListen, std::move(cfg));
    if (!tlsURL) return Fail(tlsURL.error().String());
    std::printf("tls-listening %s\n", tlsURL->c_str());
  }
  if (!admin.empty()) {
    if (base::Error err = server.ServeAdmin(admin)) return Fail(err.String());
  }
  std::fflush(stdout);
  for (;;) pause();
}
