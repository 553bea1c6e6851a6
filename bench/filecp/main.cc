// ostrel file cp of a 1 GiB file to the local daemon, on a terminal so that its progress line is
// drawn, against curl --unix-socket -T putting the same file on the same LocalAPI route; the two
// measured back to back in each round; the first copy is hashed on the receiver. Target: ostrel
// reaches at least 0.9 of curl's rate.
#include <cstdio>
#include <string>

#include "bench.h"
#include "mesh_fixture.h"
#include "meshpair.h"

namespace {

namespace nt = ::testing::nettest;

constexpr double kFileBytes = 1 << 30;

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() || !e2e::MissingTools({"jq", "curl", "script"}).empty()) {
    std::printf("file cp: skipped (needs root, jq, curl and script)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "fcp", .Net = "10.122.6", .Relay = true});
  if (!bench::BuildMeshPair(m, false)) {
    std::printf("file cp: set-up of the pair failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  e2e::Node &a = m[0], &b = m[1];
  const std::string bID = bench::FileTargets(m);
  if (bID.empty()) {
    std::printf("file cp: the peer never became a file target\n%s\n", m.Logs().c_str());
    return 1;
  }
  const std::string local = "curl -sS --unix-socket " + a.Pipe() + " ";
  const std::string file = a.Root() + "/big.bin";
  a.Run("head -c 1073741824 /dev/urandom > " + file);
  const std::string meshB = b.Status(".Self.LarkspireIPs[0]");
  const std::string version = a.Status(".Version");
  int round = 0;
  // The seconds one sender takes for the file under a fresh name, or 0 when it failed; the
  // copy is deleted from B's inbox after.
  // The first copy ostrel sends is also read back from B's inbox and hashed.
  const std::string sha = a.Run("sha256sum < " + file).second;
  bool hashed = false;
  auto timed = [&](const std::string& cmd, const std::string& name) -> double {
    const auto [rc, out, secs] = bench::TimedRun(a, cmd);
    if (rc == 0 && !hashed && name.starts_with("cp")) {
      hashed = true;
      const std::string got =
          b.Run("curl -sS --unix-socket " + b.Pipe() +
                " http://larkspire-localapi/localapi/v0/files/" + name + " | sha256sum")
              .second;
      if (got != sha) {
        std::fprintf(stderr, "file cp: B holds other bytes: %s, sent %s\n", got.c_str(),
                     sha.c_str());
        return 0;
      }
    }
    if (!bench::ReceivedAndDeleted(b, name, int64_t(kFileBytes)) || rc != 0) {
      std::fprintf(stderr, "file cp: %s failed (%d): %s\n", name.c_str(), rc, out.c_str());
      return 0;
    }
    return kFileBytes * 8 / secs / 1e9;
  };
  // ostrel on a pseudo-terminal, so that the progress line is drawn as it goes.
  auto ostrel = [&]() {
    const std::string name = "cp" + std::to_string(round++) + ".bin";
    return timed(bench::FileCpCommand(a, name, meshB, version, true), name);
  };
  auto curl = [&]() {
    const std::string name = "curl" + std::to_string(round++) + ".bin";
    return timed(local + "-T " + file + " http://larkspire-localapi/localapi/v0/file-put/" + bID +
                     "/" + name,
                 name);
  };
  auto r = bench::AlternateRounds(3, ostrel, curl);
  a.Run("rm -f " + file);
  if (r.candidate == 0 || r.baseline == 0) {
    std::printf("file cp: a run failed\n");
    return 1;
  }
  return bench::Report(
             "1 GiB ostrel file cp with its progress line vs curl --unix-socket -T to the same "
             "LocalAPI route",
             "Gbit/s", r.candidate, r.baseline, r.ratio, false, 0.9)
             ? 0
             : 1;
}
