/*
 * Runs pebble, an ACME test server, with pebble-challtestsrv as its DNS server, either in this
 * process's own network or in a network namespace. Both entry points check the tools and settle
 * which test CA signs pebble's HTTPS certificate, then hand over to one launcher. That picks
 * ports, writes pebble's configuration, starts both processes and returns only when both answer.
 * The CA object it returns keeps the processes and the URLs to reach them; a failed start returns
 * an error with both outputs.
 */
#include "testing/pebble/pebble.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "testing/panel/panel.h"
#include "testing/tmpdir.h"

namespace testing::pebble {
namespace {

// n distinct loopback ports, each free for both TCP and UDP right now. Each port's TCP socket
// stays bound until all are chosen: closed at once, the kernel may hand the same port out again.
std::vector<int> FreePorts(int n) {
  std::vector<int> held, ports;
  // Gives up after 50 tries per wanted port, 200 for n = 4, so the loop ends even if binding keeps
  // failing.
  for (int i = 0; i < 50 * n && int(ports.size()) < n; ++i) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into a, and the UDP
    // bind below tries that same number.
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(t);
      continue;
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    if (!ok) {
      close(t);
      continue;
    }
    held.push_back(t);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : held) close(fd);
  // All or nothing, so a caller need only test for empty before indexing up to n - 1.
  if (int(ports.size()) < n) ports.clear();
  return ports;
}

// Quotes s for the shell. s must hold no single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A command's status and output, in ns or (null) here.
std::pair<int, std::string> RunIn(const nettest::Netns* ns, const std::string& cmd) {
  return ns ? ns->Run(cmd) : nettest::Shell(cmd);
}

// The process's one test CA for pebble's HTTPS (SSL_CERT_FILE is read once), removed at exit.
struct SharedCA {
  std::string dir;
  base::Error err;
};
// Made on the first call and never freed, so the reference stays valid even in the exit handler. A
// failure is kept in err, and every later call returns that same failure.
const SharedCA& Shared() {
  static const SharedCA* ca = [] {
    auto* s = new SharedCA;
    ::testing::TmpName tmpl("pebble_ca.XXXXXX");
    if (!mkdtemp(tmpl)) {
      s->err = base::NewError("pebble: mkdtemp failed");
      return s;
    }
    s->dir = tmpl;
    // atexit takes a plain function, which cannot capture s, so the handler goes through Shared()
    // again. Registered before the CA is made, it also removes the directory when that fails.
    std::atexit([] { std::filesystem::remove_all(Shared().dir); });
    auto tca = panel::NewTestCA(s->dir);
    if (!tca) s->err = tca.error();
    return s;
  }();
  return *ca;
}

}  // namespace

std::string Missing() {
  for (const char* p : {"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv", "/usr/bin/curl"}) {
    if (access(p, X_OK) != 0) return base::Sprintf("%s is not installed", p);
  }
  return "";
}

// A process that is not set leaves its part blank.
std::string CA::Output() const {
  return "challtestsrv:\n" + (chall_ ? chall_->Output() : "") + "\npebble:\n" +
         (pebble_ ? pebble_->Output() : "");
}

// Fetches the root pebble issues under, which is not the CA in CAFile: that one only vouches for
// pebble's own HTTPS. The --fail turns an HTTP error status into a nonzero exit, so an error page
// is not returned as a certificate.
base::Result<std::string> CA::Root() const {
  auto [rc, out] =
      RunIn(ns_, "curl -sS --fail --max-time 10 --cacert " + Quote(CAFile) + " " + RootsURL);
  if (rc != 0) return base::Unexpected(base::Errorf("fetching %s: %s", RootsURL, out));
  return out;
}

namespace {

// Starts challtestsrv and pebble in ns (null: here) on ip, pebble presenting caDir's srv.crt.
base::Result<std::unique_ptr<CA>> Launch(const nettest::Netns* ns, const std::string& ip,
                                         const std::string& caDir, const std::string& dir,
                                         const std::map<std::string, std::string>& env,
                                         const std::string& eabKeys, int tlsPort) {
  const std::vector<int> ports = FreePorts(4);
  if (ports.empty()) return base::Unexpected(base::NewError("pebble: no free port"));
  const int dns = ports[0], challMgmt = ports[1], wfe = ports[2], mgmt = ports[3];
  std::string cfg = dir + "/pebble.json";
  {
    std::ofstream f(cfg);
    // eabKeys goes in as raw JSON and must be a valid value. With keys the end reads
    // true,"externalAccountMACKeys":... and without them just false.
    f << base::Sprintf(R"({"pebble":{"listenAddress":"%s:%d",)"
                       R"("managementListenAddress":"%s:%d",)"
                       R"("certificate":"%s/srv.crt","privateKey":"%s/srv.key",)"
                       R"("httpPort":0,"tlsPort":%d,"ocspResponderURL":"",)"
                       R"("externalAccountBindingRequired":%s%s}})",
                       ip, wfe, ip, mgmt, caDir, caDir, tlsPort, eabKeys.empty() ? "false" : "true",
                       eabKeys.empty() ? "" : ",\"externalAccountMACKeys\":" + eabKeys);
    if (!f) return base::Unexpected(base::Errorf("pebble: writing %s", cfg));
  }
  auto ca = std::make_unique<CA>();
  // Not owned: the namespace must outlive the CA, which runs curl in it later.
  ca->ns_ = ns;
  ca->CAFile = caDir + "/ca.crt";
  ca->DirectoryURL = base::Sprintf("https://%s:%d/dir", ip, wfe);
  ca->RootsURL = base::Sprintf("https://%s:%d/roots/0", ip, mgmt);
  ca->ChallTestSrv = base::Sprintf("http://%s:%d", ip, challMgmt);
  auto start = [&](const std::string& cmd) {
    return ns ? ns->Start(cmd) : nettest::StartHere(cmd);
  };
  ca->chall_ = start(
      base::Sprintf("exec pebble-challtestsrv -dns01 127.0.0.1:%d -management %s:%d -http01 '' "
                    "-https01 '' -tlsalpn01 ''",
                    dns, ip, challMgmt));
  // Turns off pebble's random wait before each validation. The caller's variables follow, so one
  // of the same name wins: {"A": "b"} gives PEBBLE_VA_NOSLEEP=1 A='b'.
  std::string vars = "PEBBLE_VA_NOSLEEP=1";
  for (const auto& [k, v] : env) vars += " " + k + "=" + Quote(v);
  // The exec makes pebble take the shell's place, so the process held in pebble_ is pebble itself.
  ca->pebble_ =
      start(base::Sprintf("cd %s && exec env %s pebble -config %s "
                          "-dnsserver 127.0.0.1:%d",
                          Quote(dir), vars, Quote(cfg), dns));
  // The directory must be fetched successfully over verified HTTPS; for challtestsrv any HTTP
  // answer will do, so that curl has no --fail.
  bool up = nettest::Eventually(
      [&] {
        return RunIn(ns, "curl -sS --fail --max-time 2 --cacert " + Quote(ca->CAFile) + " " +
                             ca->DirectoryURL + " >/dev/null && curl -sS --max-time 2 " +
                             ca->ChallTestSrv + "/ >/dev/null")
                   .first == 0;
      },
      base::Second * 15);
  if (!up) return base::Unexpected(base::Errorf("pebble did not start:\n%s", ca->Output()));
  return ca;
}

}  // namespace

base::Result<std::unique_ptr<CA>> Start(const std::string& dir,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& eabKeys) {
  if (auto why = Missing(); !why.empty()) return base::Unexpected(base::NewError(why));
  const SharedCA& tca = Shared();
  if (tca.err) return base::Unexpected(tca.err);
  // Must come before this process's first TLS connection. The final 1 replaces a value already
  // set; each call sets the same path, since Shared() makes a single CA.
  setenv("SSL_CERT_FILE", (tca.dir + "/ca.crt").c_str(), 1);
  return Launch(nullptr, "127.0.0.1", tca.dir, dir, env, eabKeys, 0);
}

// Makes a CA of its own in dir, with ip in the server certificate, as clients connect to that
// address. SSL_CERT_FILE is left alone here, so clients have to be pointed at CAFile.
base::Result<std::unique_ptr<CA>> StartIn(const nettest::Netns& ns, const std::string& ip,
                                          const std::string& dir,
                                          const std::map<std::string, std::string>& env,
                                          int tlsPort) {
  if (auto why = Missing(); !why.empty()) return base::Unexpected(base::NewError(why));
  if (auto tca = panel::NewTestCA(dir, {ip}); !tca) return base::Unexpected(tca.error());
  return Launch(&ns, ip, dir, dir, env, "", tlsPort);
}

}  // namespace testing::pebble
