// The WebDAV handler over the directory file system against lighttpd's mod_webdav serving the
// same directory, both driven by curl: GET and PUT of 100 MiB (throughput, target >= 0.6) and a
// depth-1 PROPFIND of a folder of 10,000 files (requests per second, target >= 0.5).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "bench.h"
#include "testing/nettest/nettest.h"
#include "xnet/webdav/davserver_testutil.h"

namespace {

using ::testing::nettest::Shell;

// Binds to port 0 so that the kernel picks an unused port, then reads the number back with
// getsockname. The socket is closed before returning, because lighttpd has to bind that number
// itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = bench::Sockaddr("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Seconds that one curl run takes (the run must succeed).
double Timed(const std::string& cmd) {
  // The measured time includes starting the shell and curl, not just the transfer; both servers
  // bear that cost alike.
  auto t0 = std::chrono::steady_clock::now();
  auto [rc, out] = Shell(cmd);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(), out.c_str());
    std::exit(1);
  }
  return s;
}

// Up to 100 tries with 50 ms pauses, so about 5 s plus curl's own time. Without -f curl exits 0 on
// any HTTP answer, so even an error status counts as up.
bool WaitUp(const std::string& url) {
  for (int i = 0; i < 100; i++) {
    if (Shell("curl -s -o /dev/null -X OPTIONS " + url).first == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main() {
  ::testing::TmpName tmpl("webdav-bench-XXXXXX");
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl.str();
  const std::string share = (dir / "share").string();
  std::filesystem::create_directories(share + "/many");
  std::filesystem::create_directories(dir / "up");
  std::filesystem::create_directories(dir / "client");
  {
    // The inner scope closes the stream, which flushes big.bin before copy_file reads it.
    std::ofstream big(share + "/big.bin", std::ios::binary);
    // 1 << 20 is 1 MiB; 100 writes make 104,857,600 bytes, which must agree with mib below.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; i++) big << block;
  }
  std::filesystem::copy_file(share + "/big.bin", dir / "client" / "upload.bin");
  for (int i = 0; i < 10000; i++)
    std::ofstream(share + "/many/f" + std::to_string(i) + ".txt") << i;

  const int port = FreePort();
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before lighttpd reads it. lighttpd counts max-request-size in KiB: 1048576 is 1 GiB,
  // well above the 100 MiB upload.
  std::ofstream(dir / "lighttpd.conf") << base::Sprintf(R"(server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.modules = ("mod_webdav")
server.upload-dirs = ("%s/up")
server.errorlog = "%s/lighttpd.err"
server.max-request-size = 1048576
webdav.activate = "enable"
webdav.is-readonly = "disable"
)",
                                                        share, port, dir.string(), dir.string());
  // exec replaces the shell and -D keeps lighttpd in the foreground, so the started process is the
  // server itself.
  auto lighttpd =
      ::testing::nettest::StartHere("exec lighttpd -D -f " + (dir / "lighttpd.conf").string());
  xnet::webdav::DavServer ours(share);
  const std::string theirs = base::Sprintf("http://127.0.0.1:%d", port);
  if (!WaitUp(theirs + "/") || !WaitUp(ours.URL() + "/")) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }

  const double mib = 100;
  auto get = [&](const std::string& base) {
    // A run of 2 s gives 50 MiB/s. With -f an HTTP error makes curl fail, and Timed then ends the
    // process instead of returning a time.
    return mib / Timed("curl -sf -o /dev/null " + base + "/big.bin");
  };
  auto put = [&](const std::string& base) {
    // Both servers write the same share/put.bin, so only the first upload creates it and later
    // ones replace it.
    return mib / Timed("curl -sf -o /dev/null -T " + (dir / "client" / "upload.bin").string() +
                       " " + base + "/put.bin");
  };
  auto propfind = [&](const std::string& base) {
    // Each run sends a single request, so the rate is the inverse of its time: 0.25 s gives 4
    // req/s.
    return 1 / Timed("curl -sf -o /dev/null -X PROPFIND -H 'Depth: 1' " + base + "/many/");
  };
  bool ok = true;
  auto g = bench::AlternateRounds(
      7, [&] { return get(ours.URL()); }, [&] { return get(theirs); });
  // &= still evaluates its right side after a miss, so later measurements run and print whatever
  // this one gave.
  ok &= bench::Report("webdav GET 100 MiB", "MiB/s", g.candidate, g.baseline, g.ratio, false, 0.6);
  auto p = bench::AlternateRounds(
      7, [&] { return put(ours.URL()); }, [&] { return put(theirs); });
  ok &= bench::Report("webdav PUT 100 MiB", "MiB/s", p.candidate, p.baseline, p.ratio, false, 0.6);
  auto f = bench::AlternateRounds(
      7, [&] { return propfind(ours.URL()); }, [&] { return propfind(theirs); });
  ok &= bench::Report("webdav PROPFIND depth 1, 10,000 files", "req/s", f.candidate, f.baseline,
                      f.ratio, false, 0.5);
  lighttpd->Stop();
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing, so the exit status still
  // reflects the targets alone.
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
