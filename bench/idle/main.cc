// The CPU a resting daemon uses: two ostreld daemons up with each other on the direct path,
// one ping through the tunnel, then nothing. Once the timers that follow traffic have ended
// (the session counts as active for 45 s after it), each daemon's user and system time over a
// window is read from /proc and printed as a percentage of one core (target <= 0.3 %).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench.h"
#include "mesh_fixture.h"
#include "meshpair.h"

namespace {

namespace nt = ::testing::nettest;

constexpr int kSettleSeconds = 50;
constexpr int kWindowSeconds = 60;

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Voluntary context switches summed over the threads a process has now: each is a thread going
// to sleep, so their rate counts the wakes of a resting process.
long long sleeps(int pid) {
  long long n = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::stoll(line.substr(24));
    }
  }
  return n;
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() || !e2e::MissingTools({"nft", "jq", "curl"}).empty()) {
    std::printf("resting daemon: skipped (needs root, nft, jq and curl)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "fi1", .Net = "10.78.60"});
  if (!bench::BuildMeshPair(m, false)) {
    std::printf("resting daemon: set-up of the pair failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  const int pids[2] = {m[0].Pid(), m[1].Pid()};
  long long before[2], after[2], sleptBefore[2], sleptAfter[2];
  for (int i = 0; i < 2; i++) {
    before[i] = cpuTicks(pids[i]);
    sleptBefore[i] = sleeps(pids[i]);
  }
  std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
  for (int i = 0; i < 2; i++) {
    after[i] = cpuTicks(pids[i]);
    sleptAfter[i] = sleeps(pids[i]);
  }
  const double hz = double(sysconf(_SC_CLK_TCK));
  // One percent of a core over the window, in the same unit as the daemon's time.
  const double onePercentMs = kWindowSeconds * 1000.0 / 100;
  bool ok = true;
  for (int i = 0; i < 2; i++) {
    if (before[i] < 0 || after[i] < 0) {
      std::printf("resting daemon %d: the daemon exited\n%s\n", i, m.Logs().c_str());
      return 1;
    }
    const double usedMs = double(after[i] - before[i]) * 1000.0 / hz;
    ok &= bench::Report("Resting daemon " + std::to_string(i) +
                            ", CPU over 60 s vs 1 % of a core (ratio: % of a core)",
                        "ms", usedMs, onePercentMs, usedMs / onePercentMs, true, 0.3);
    // How often its threads woke; a thread that ended within the window is not counted.
    std::printf("Resting daemon %d: %.1f wakes per second over its threads (reported)\n", i,
                double(sleptAfter[i] - sleptBefore[i]) / kWindowSeconds);
  }
  return ok ? 0 : 1;
}
