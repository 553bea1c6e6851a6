// A 1 GiB file sent from one daemon to another by ostrel file cp (A's LocalAPI, B's peer API,
// the tunnel between them) against iperf3 TCP through the same tunnel, one stream, and against
// the same file PUT by curl straight to B's peer API, measured back to back in each round.
// Targets: the send reaches at least 0.7 of iperf3's rate (B's userspace stack and the file's
// writing bound it near 0.8) and 0.9 of the straight PUT's.
// The same send by curl -T to A's LocalAPI is reported beside it: curl writes its upload in
// 64 KiB pieces through a socket buffer of the system's default size, which sets its own pace.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "iperf.h"
#include "mesh_fixture.h"
#include "meshpair.h"

namespace {

namespace nt = ::testing::nettest;

constexpr double kFileBytes = 1 << 30;

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"iperf3", "nft", "jq", "curl"}).empty()) {
    std::printf("file send: skipped (needs root, iperf3, nft, jq and curl)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "fd", .Net = "10.95.3", .Relay = true});
  if (!bench::BuildMeshPair(m, false)) {
    std::printf("file send: set-up of the pair failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  e2e::Node &a = m[0], &b = m[1];
  const std::string bID = bench::FileTargets(m);
  if (bID.empty()) {
    std::printf("file send: the peer never became a file target\n%s\n", m.Logs().c_str());
    return 1;
  }
  const std::string local = "curl -sS --unix-socket " + a.Pipe() + " ";
  const std::string file = a.Root() + "/big.bin";
  a.Run("head -c 1073741824 /dev/urandom > " + file);
  const std::string meshB = b.Status(".Self.LarkspireIPs[0]");
  const std::string version = a.Status(".Version");
  int round = 0;
  auto send = [&]() -> double {
    const std::string name = "cp" + std::to_string(round++) + ".bin";
    const auto t = bench::TimedRun(a, bench::FileCpCommand(a, name, meshB, version, false));
    if (!bench::ReceivedAndDeleted(b, name, int64_t(kFileBytes)) || t.rc != 0) {
      std::fprintf(stderr, "file send by ostrel failed (%d): %s\n", t.rc, t.out.c_str());
      return 0;
    }
    return kFileBytes * 8 / t.secs / 1e9;
  };
  auto curlSend = [&]() -> double {
    const std::string name = "big" + std::to_string(round++) + ".bin";
    const auto t = bench::TimedRun(a, local + "-T " + file +
                                          " http://larkspire-localapi/localapi/v0/file-put/" + bID +
                                          "/" + name);
    if (!bench::ReceivedAndDeleted(b, name, int64_t(kFileBytes)) || t.rc != 0 || t.out != "{}\n") {
      std::fprintf(stderr, "file send by curl failed: %s\n", t.out.c_str());
      return 0;
    }
    return kFileBytes * 8 / t.secs / 1e9;
  };
  // The same file straight to B's peer API from A's namespace, without A's LocalAPI and proxy:
  // reported, to show which half of the road costs what.
  const std::string peerURL = a.Status("[.Peer[]][0].PeerAPIURL[0] // empty");
  auto direct = [&]() -> double {
    const std::string name = "direct" + std::to_string(round++) + ".bin";
    const auto t = bench::TimedRun(a, "curl -sS -T " + file + " " + peerURL + "/v0/put/" + name);
    b.Run("curl -sS --unix-socket " + b.Pipe() +
          " -X DELETE http://larkspire-localapi/localapi/v0/files/" + name);
    return t.rc == 0 && t.out == "{}\n" ? kFileBytes * 8 / t.secs / 1e9 : 0;
  };
  auto d = bench::AlternateRounds(2, direct,
                                  [&] { return bench::Iperf(b.Ns(), a.Ns(), meshB, 1) / 1e9; });
  bench::Reported(
      "1 GiB file PUT by curl straight to the peer API vs iperf3 TCP over the same tunnel",
      "Gbit/s", d.candidate, d.baseline);
  // The same file copied by socat from A's namespace into a file in B's (256 KiB reads and
  // writes, no HTTP and no daemon work but the tunnel's): reported, as the bound that reading
  // and storing the file set for any send.
  auto bare = [&]() -> double {
    const std::string sink = b.Root() + "/socat.bin";
    auto rx = b.Ns().Start("exec socat -b 262144 -u TCP-LISTEN:7777,bind=" + meshB +
                           ",reuseaddr OPEN:" + sink + ",creat,trunc");
    nt::Eventually([&] { return b.Run("ss -ltn | grep -q " + meshB + ":7777").first == 0; },
                   5 * base::Second);
    const auto start = std::chrono::steady_clock::now();
    const int rc = a.Run("socat -b 262144 -u OPEN:" + file + " TCP:" + meshB + ":7777").first;
    const bool done = nt::Eventually([&] { return !rx->Running(); }, 60 * base::Second);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rx->Stop();
    b.Run("rm -f " + sink);
    return rc == 0 && done ? kFileBytes * 8 / secs / 1e9 : 0;
  };
  if (e2e::MissingTools({"socat"}).empty()) {
    auto s = bench::AlternateRounds(2, bare,
                                    [&] { return bench::Iperf(b.Ns(), a.Ns(), meshB, 1) / 1e9; });
    bench::Reported("1 GiB file copied file to file by socat vs iperf3 TCP over the same tunnel",
                    "Gbit/s", s.candidate, s.baseline);
  }
  auto c = bench::AlternateRounds(2, curlSend,
                                  [&] { return bench::Iperf(b.Ns(), a.Ns(), meshB, 1) / 1e9; });
  bench::Reported(
      "1 GiB file send by curl -T to A's LocalAPI, then peer API and tunnel, vs iperf3 TCP over "
      "the same tunnel",
      "Gbit/s", c.candidate, c.baseline);
  auto r =
      bench::AlternateRounds(3, send, [&] { return bench::Iperf(b.Ns(), a.Ns(), meshB, 1) / 1e9; });
  // B's peer API takes the send's TCP in B's userspace stack, where iperf3's ends in B's kernel:
  // the stack's own receive (bench/netstack, about 0.8 of the kernel's) and the file's writing
  // bound the send near 0.8 of iperf3. The PUT straight to B's peer API runs the same road on B
  // without A's LocalAPI and forwarding, which the send must add nearly nothing to.
  auto onB = bench::AlternateRounds(3, send, direct);
  a.Run("rm -f " + file);
  if (r.candidate == 0 || r.baseline == 0 || onB.baseline == 0) {
    std::printf("file send: a run failed\n");
    return 1;
  }
  bool ok = bench::Report(
      "1 GiB file send by ostrel file cp through LocalAPI, peer API and tunnel vs "
      "iperf3 TCP over the same tunnel",
      "Gbit/s", r.candidate, r.baseline, r.ratio, false, 0.7);
  ok &= bench::Report(
      "1 GiB file send by ostrel file cp vs the same file PUT by curl straight to the peer API",
      "Gbit/s", onB.candidate, onB.baseline, onB.ratio, false, 0.9);
  return ok ? 0 : 1;
}
