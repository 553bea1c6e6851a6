// Download and verification of a 256 MiB installer over loopback TLS by the updater, against
// curl -o, sha256sum and openssl pkeyutl -verify on the same server, and the updater's peak
// memory against the package size plus 32 MiB.
//
// The server runs in a child process, so that this process holds only what the download does.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "bench.h"
#include "testing/tmpdir.h"
#include "testing/updateserver/updateserver.h"
#include "windows/internal/update/feed.h"

namespace update = windows::internal::update;

namespace {

constexpr int64_t kSize = int64_t(256) << 20;

// The peak resident set of this process, in MiB.
double PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The kernel gives this value in kB. stod skips the blanks after the six-character label and
    // stops at the unit, so 294912 kB comes out as 288 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Serves the package until stdin (the parent's pipe) ends; reports url, sha256 and signature.
[[noreturn]] void Serve(const std::string& dir, int report, int stop) {
  auto s = testing::updateserver::Server::Start(dir);
  if (!s) {
    std::fprintf(stderr, "update server: %s\n", s.error().String().c_str());
    _exit(1);
  }
  std::string data(size_t(kSize), '\0');
  // Every eighth byte gets a counter and the rest stay zero: byte 8 holds 1, byte 16 holds 2. The
  // counter wraps after 256 steps, so the pattern repeats every 2,048 bytes.
  for (size_t i = 0; i < data.size(); i += 8) data[i] = char(i >> 3);
  std::string url = (*s)->Publish("/pkg.msi", data);
  std::string sha = (*s)->Sha256(data), sig = (*s)->Sign(data);
  // openssl wants the raw 64-byte signature, not its Base64 text. The temporary stream closes at
  // the end of the statement, so the file is complete before the parent hears of it.
  std::ofstream(dir + "/sig.bin", std::ios::binary)
      << std::string_view(reinterpret_cast<const char*>(base::Base64::Std.Decode(sig)->data()), 64);
  std::system(
      ("openssl pkey -in '" + dir + "/sign.pem' -pubout -out '" + dir + "/pub.pem'").c_str());
  // The order of these four lines must match the getline calls in main.
  std::string msg = url + "\n" + sha + "\n" + sig + "\n" + (*s)->PublicKey() + "\n";
  if (write(report, msg.data(), msg.size()) < 0) _exit(1);
  close(report);
  // clear keeps the capacity, so shrink_to_fit follows to ask for the memory back.
  data.clear();
  data.shrink_to_fit();
  char c;
  // The loop ends at end of file, which comes once the parent closes its write end or exits. The
  // child must have closed its own copy of that end, or it would wait on itself.
  while (read(stop, &c, 1) > 0) {
  }
  (*s)->Close();
  _exit(0);
}

}  // namespace

int main() {
  testing::TmpName tmpl("bench-updatedownload-XXXXXX");
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    Serve(dir, toParent[1], toChild[0]);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::string info;
  char buf[4096];
  // Reads until every write end is closed, which is why the parent closed its copy first. If the
  // server fails to start, nothing arrives, url stays empty and the rounds are skipped.
  for (ssize_t n; (n = read(toParent[0], buf, sizeof buf)) > 0;) info.append(buf, size_t(n));
  close(toParent[0]);
  std::istringstream lines(info);
  std::string url, sha, sig, pub;
  std::getline(lines, url);
  std::getline(lines, sha);
  std::getline(lines, sig);
  std::getline(lines, pub);
  bool ok = !url.empty();

  update::Package pkg;
  pkg.URL = url;
  pkg.Size = kSize;
  pkg.SHA256 = sha;
  pkg.Signature = sig;
  auto key = update::Key(pub);
  ok = ok && key.has_value();
  base::http::Client client;
  {
    auto t = std::make_shared<base::http::Transport>();
    std::ifstream ca(dir + "/ca.crt");
    std::stringstream pem;
    pem << ca.rdbuf();
    auto pool = base::tls::CertPool::FromPEM(pem.str());
    // The test server's certificate is checked against its own CA file, the same one curl gets
    // through --cacert.
    if (pool) t->TLSClientConfig.RootCAs = std::move(*pool);
    client.Transport = t;
  }

  auto candidate = [&] {
    return bench::SecondsOf([&] {
      auto got = update::download(base::Background(), client, *key, nullptr, pkg);
      if (!got) {
        std::fprintf(stderr, "download: %s\n", got.error().String().c_str());
        ok = false;
      }
    });
  };
  std::string q = "'" + dir + "'";
  // The steps are chained with &&, so a failed transfer, hash or signature check gives a non-zero
  // status. The file is removed at the end so that each round writes it anew.
  std::string baselineCmd = "cd " + q + " && curl -s --cacert ca.crt -o dl.bin '" + url +
                            "' && sha256sum dl.bin | grep -q " + sha +
                            " && openssl pkeyutl -verify -rawin -pubin -inkey pub.pem "
                            "-sigfile sig.bin -in dl.bin >/dev/null && rm -f dl.bin";
  auto baseline = [&] {
    return bench::SecondsOf([&] {
      if (std::system(baselineCmd.c_str()) != 0) {
        std::fprintf(stderr, "baseline failed\n");
        ok = false;
      }
    });
  };
  // candidate dereferences key, so the rounds may run only when ok has confirmed that the key
  // parsed.
  bench::Alternated r = ok ? bench::AlternateRounds(3, candidate, baseline) : bench::Alternated{};
  double peak = PeakRSSMiB(), bound = double(kSize >> 20) + 32;

  // Closing the pipe is what lets the child finish, so it comes before waitpid, which would
  // otherwise block. The directory goes last because the server was started on it.
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::printf("update download: FAILED to run\n");
    return 1;
  }
  bool pass = bench::Report("update download+verify 256 MiB over loopback TLS", "s", r.candidate,
                            r.baseline, r.ratio, true, 1.0);
  // &= rather than && makes the memory report run even when the time missed its target. The bound
  // is 256 + 32 = 288 MiB, so a peak of 144 MiB gives a ratio of 0.5.
  pass &= bench::Report("update download peak RSS", "MiB", peak, bound, peak / bound, true, 1.0);
  return pass ? 0 : 1;
}
