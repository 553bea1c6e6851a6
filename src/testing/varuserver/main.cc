// ostrel-testvaru: the test VARU relay server as a program, for end-to-end tests and demos.
//
//   ostrel-testvaru [--listen ADDR:PORT] [--plain | --tls-cert PEM --tls-key PEM |
//                   --gen-certs DIR [--name NAME]...] [--no-key-cert] [--key-file PATH]
//                   [--info-file PATH] [--token-rate N --token-burst N]
//                   [--zero-key] [--bad-greeting] [--stun ADDR:PORT]
//
// Serves GET /varu (TLS unless --plain). --gen-certs makes a test CA, a leaf for the names
// (default localhost and 127.0.0.1) and a "varukey" key certificate in DIR, and serves them.
// --key-file keeps the server's node key in PATH (created 0600) across restarts. Once it
// accepts it prints "listening ADDRESS", "public-key nodekey:..." and, with --gen-certs,
// "ca-file PATH"; --info-file writes the same lines to PATH. It serves until SIGTERM or SIGINT.
// --stun also answers STUN Binding requests on that UDP address with the address and port each
// came from (XOR-MAPPED-ADDRESS), as a relay node's STUN port does.
// Fault switches at run time: SIGUSR1 drops every connection, SIGUSR2 sends every client a
// flood of 10000 pings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
      "[--bad-greeting] [--stun ADDR:PORT]\n");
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

// Answers each IPv4 Binding request on fd with a Binding success response naming its source.
void serveSTUN(int fd) {
  uint8_t b[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n < 20 || b[0] != 0x00 || b[1] != 0x01 || b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 ||
        b[7] != 0x42 || from.sin_family != AF_INET) {
      continue;
    }
    uint8_t r[32] = {0x01, 0x01, 0x00, 12, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(r + 8, b + 8, 12);  // the transaction ID
    // XOR-MAPPED-ADDRESS: family IPv4, port and address XORed with the magic cookie.
    const uint8_t attr[4] = {0x00, 0x20, 0x00, 8};
    std::memcpy(r + 20, attr, 4);
    r[24] = 0;
    r[25] = 0x01;
    const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
    r[26] = uint8_t(port >> 8);
    r[27] = uint8_t(port);
    uint8_t ip[4];
    std::memcpy(ip, &from.sin_addr, 4);
    for (int i = 0; i < 4; i++) r[28 + i] = ip[i] ^ r[4 + i];
    (void)sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

// A UDP socket bound to "IPv4:PORT", or -1.
int listenUDP4(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(addr.c_str() + colon + 1)));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  testing::varuserver::Options opts;
  std::string tlsCert, tlsKey, genDir, keyFile, infoFile, stunAddr;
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
    } else if (a == "--stun") {
      stunAddr = v;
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

  if (!stunAddr.empty()) {
    const int fd = listenUDP4(stunAddr);
    if (fd < 0) return Fail("cannot listen for STUN on " + stunAddr);
    std::thread(serveSTUN, fd).detach();  // serves until the process ends
  }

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
