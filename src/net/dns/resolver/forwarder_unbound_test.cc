// The forwarder against a real resolver: unbound on loopback serving local data over UDP, TCP
// and DNS over HTTPS (with a certificate of a test CA).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.h"
#include "control/controlknobs/controlknobs.h"
#include "health/tracker.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/testutil_test.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/eventbus.h"

namespace net::dns::resolver {
namespace {

namespace dm = dnsmessage;
using testutil::MakeQuery;
using testutil::QueryOpts;
using testutil::ReadReply;
using testutil::upstream;
using util::dnsname::FQDN;

uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class unboundServer {
 public:
  bool Start() {
    char tmpl[] = "/tmp/fwdunbound.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    // A test CA and a leaf for 127.0.0.1.
    std::string d = dir_;
    if (Shell("cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
            " -subj /CN=fwdtestca -keyout ca.key -out ca.pem"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -days 1 -extfile ext -out leaf.pem") != 0) {
      return false;
    }
    port = FreePort(SOCK_DGRAM);
    httpsPort = FreePort(SOCK_STREAM);
    std::ofstream c(d + "/unbound.conf");
    c << "server:\n"
      << "  interface: 127.0.0.1@" << port << "\n"
      << "  interface: 127.0.0.1@" << httpsPort << "\n"
      << "  https-port: " << httpsPort << "\n"
      << "  tls-service-key: " << d << "/leaf.key\n"
      << "  tls-service-pem: " << d << "/leaf.pem\n"
      << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d << "\"\n"
      << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"" << d << "/unbound.log\"\n"
      << "  do-ip6: no\n  num-threads: 1\n"
      << "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
      << "  local-zone: \"fwd.test.\" static\n"
      << "  local-data: \"www.fwd.test. 60 IN A 192.0.2.77\"\n";
    for (int i = 0; i < 40; i++) {
      c << "  local-data: 'big.fwd.test. 60 IN TXT \"record " << i
        << " padding padding padding padding\"'\n";
    }
    c.close();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("unbound", "unbound", "-d", "-c", (d + "/unbound.conf").c_str(), nullptr);
      _exit(127);
    }
    // Ready once the TCP listener accepts; at most 5 s.
    for (int i = 0; i < 100; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
      usleep(50000);
    }
    return false;
  }
  ~unboundServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  std::string CAPEM() {
    std::ifstream f(dir_ + "/ca.pem");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  uint16_t port = 0, httpsPort = 0;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ForwarderUnbound, UDPTCPAndDoH) {
  if (Shell("command -v unbound") != 0 || Shell("command -v openssl") != 0) {
    GTEST_SKIP() << "unbound or openssl not installed";
  }
  unboundServer ub;
  ASSERT_TRUE(ub.Start()) << "unbound did not start";

  auto bus = util::eventbus::New();
  auto d = std::make_shared<net::lkdial::Dialer>();
  d->SetNetMon(net::netmon::Monitor::NewStatic());
  control::controlknobs::Knobs knobs;
  types::logger::Logf logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  forwarder f(logf, net::netmon::Monitor::NewStatic(), nullptr, d, health::NewTracker(bus), &knobs);
  auto pool = base::tls::CertPool::FromPEM(ub.CAPEM());
  ASSERT_TRUE(pool);
  f.setDoHTLSConfigForTest([&](base::tls::Config& c) { c.RootCAs = *pool; });

  const std::string plain = "127.0.0.1:" + std::to_string(ub.port);
  const std::string doh = "https://127.0.0.1:" + std::to_string(ub.httpsPort) + "/dns-query";
  auto ask = [&](const std::string& up, const char* name, uint16_t type, std::string family,
                 int udpSize = -1) {
    resolverAndDelay rr[] = {{upstream(up), base::Duration()}};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    base::Chan<packet> ch(1);
    auto q = MakeQuery(name, type, QueryOpts{.udpSize = udpSize});
    auto err = f.forwardWithDestChan(ctx, ch, {q, family, {}}, rr);
    cancel();
    EXPECT_FALSE(err) << up << " " << name << ": " << err.String();
    auto p = ch.TryRecv();
    return p ? p->bs : std::string();
  };

  for (const auto& up : {plain, doh}) {
    auto a = ReadReply(testutil::Bytes(ask(up, "www.fwd.test.", dm::kTypeA, "udp")));
    ASSERT_TRUE(a.ok) << up;
    ASSERT_EQ(a.answers.size(), 1u) << up;
    EXPECT_EQ(a.answers[0], "A 60 192.0.2.77") << up;
    auto nx = ReadReply(testutil::Bytes(ask(up, "nope.fwd.test.", dm::kTypeA, "udp")));
    EXPECT_EQ(nx.h.RCode, dm::kRCodeNameError) << up;
  }
  // 40 TXT records do not fit 512 bytes: a UDP client sees TC (and retries itself); a TCP
  // client gets them all, over TCP to unbound or over DoH.
  auto udpBig = ask(plain, "big.fwd.test.", dm::kTypeTXT, "udp");
  auto r = ReadReply(testutil::Bytes(udpBig));
  EXPECT_TRUE(r.h.Truncated);
  for (const auto& up : {plain, doh}) {
    auto full = ReadReply(testutil::Bytes(ask(up, "big.fwd.test.", dm::kTypeTXT, "tcp")));
    EXPECT_FALSE(full.h.Truncated) << up;
    EXPECT_EQ(full.answers.size(), 40u) << up;
  }
  // The same DoH answer to a UDP client that asked for 512 bytes carries TC.
  auto dohUDP = ReadReply(testutil::Bytes(ask(doh, "big.fwd.test.", dm::kTypeTXT, "udp")));
  EXPECT_TRUE(dohUDP.h.Truncated);
  EXPECT_EQ(dohUDP.answers.size(), 40u);

  // Every DoH query went over one TLS connection: the socket table holds one connection to the
  // https port in any state (a connection per query would leave the others in TIME-WAIT).
  if (Shell("command -v ss") == 0) {
    std::string cmd = "ss -Htan '( dport = :" + std::to_string(ub.httpsPort) + " )'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int lines = 0;
    for (int ch; (ch = fgetc(p)) != EOF;) lines += ch == '\n';
    pclose(p);
    EXPECT_EQ(lines, 1);
  }
}

}  // namespace
}  // namespace net::dns::resolver
