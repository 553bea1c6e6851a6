// ostrel-testvaru: the test VARU relay server as a program, for end-to-end tests and demos.
//
//   ostrel-testvaru [--listen ADDR:PORT] [--plain | --tls-cert PEM --tls-key PEM |
//                   --gen-certs DIR [--name NAME]...] [--no-key-cert] [--key-file PATH]
//                   [--info-file PATH] [--token-rate N --token-burst N]
//                   [--zero-key] [--bad-greeting]
//
// Serves GET /varu (TLS unless --plain). --gen-certs makes a test CA, a leaf for the names
// (default localhost and 127.0.0.1) and a "varukey" key certificate in DIR, and serves them.
// --key-file keeps the server's node key in PATH (created 0600) across restarts. Once it
// accepts it prints "listening ADDRESS", "public-key nodekey:..." and, with --gen-certs,
// "ca-file PATH"; --info-file writes the same lines to PATH. It serves until SIGTERM or SIGINT.
// Fault switches at run time: SIGUSR1 drops every connection, SIGUSR2 sends every client a
// flood of 10000 pings.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "testing/varuserver/varuserver.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: ostrel-testvaru [--listen ADDR:PORT] [--plain | --tls-cert PEM --tls-key PEM "
      "| --gen-certs DIR [--name NAME]...] [--no-key-cert] [--key-file PATH] "
      "[--info-file PATH] [--token-rate N --token-burst N] [--zero-key] "
      "[--bad-greeting]\n");
  return 2;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "ostrel-testvaru: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::varuserver::Options opts;
  std::string tlsCert, tlsKey, genDir, keyFile, infoFile;
  std::vector<std::string> names;
  bool plain = false, keyCert = true;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--plain") {
      plain = true;
    } else if (a == "--no-key-cert") {
      keyCert = false;
    } else if (a == "--zero-key") {
      opts.ZeroKey = true;
    } else if (a == "--bad-greeting") {
      opts.BadGreeting = true;
    } else if ((v = next()) == nullptr) {
      return Usage();
    } else if (a == "--listen") {
      opts.ListenAddr = v;
    } else if (a == "--tls-cert") {
      tlsCert = v;
    } else if (a == "--tls-key") {
      tlsKey = v;
    } else if (a == "--gen-certs") {
      genDir = v;
    } else if (a == "--name") {
      names.push_back(v);
    } else if (a == "--key-file") {
      keyFile = v;
    } else if (a == "--info-file") {
      infoFile = v;
    } else if (a == "--token-rate") {
      opts.TokenBucketBytesPerSecond = std::atoll(v);
    } else if (a == "--token-burst") {
      opts.TokenBucketBytesBurst = std::atoll(v);
    } else {
      return Usage();
    }
  }
  if (plain && (!tlsCert.empty() || !genDir.empty())) return Usage();
  if (tlsCert.empty() != tlsKey.empty()) return Usage();

  types::key::NodePrivate key = types::key::NewNode();
  if (!keyFile.empty()) {
    if (std::string text = ReadAll(keyFile); !text.empty()) {
      if (text.back() == '\n') text.pop_back();
      if (key.UnmarshalText(text)) return Fail(keyFile + " is not a node key file");
    } else if (auto err = atomicfile::WriteFile(keyFile, key.MarshalText() + "\n", 0600)) {
      return Fail(err.String());
    }
  }
  opts.PrivateKey = key;

  std::string caFile;
  if (!genDir.empty()) {
    if (names.empty()) names = {"localhost", "127.0.0.1"};
    auto certs = testing::varuserver::MakeTestCerts(genDir, names, key.Public());
    if (!certs) return Fail(certs.error().String());
    auto c = testing::varuserver::LoadCert(*certs, keyCert);
    if (!c) return Fail(c.error().String());
    opts.TLSCert = std::move(*c);
    caFile = certs->CAFile;
  } else if (!tlsCert.empty()) {
    auto c = base::tls::X509KeyPair(ReadAll(tlsCert), ReadAll(tlsKey));
    if (!c) return Fail(c.error().String());
    opts.TLSCert = std::move(*c);
  } else if (!plain) {
    return Fail("need --plain, --tls-cert/--tls-key or --gen-certs");
  }

  // The signals are taken by sigwait below, on this thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  testing::varuserver::Server srv(opts);
  if (auto err = srv.Start()) return Fail(err.String());
  std::string info = "listening " + srv.Addr() + "\npublic-key " + srv.PublicKey().String() + "\n";
  if (!caFile.empty()) info += "ca-file " + caFile + "\n";
  if (!infoFile.empty()) {
    if (auto err = atomicfile::WriteFile(infoFile, info, 0644)) return Fail(err.String());
  }
  std::fputs(info.c_str(), stdout);
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      srv.DropAll();
    } else if (sig == SIGUSR2) {
      srv.PingFlood(10000);
    } else {
      srv.Close();
      return 0;
    }
  }
}
