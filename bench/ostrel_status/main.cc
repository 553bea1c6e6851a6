// ostrel status over a daemon with 1,000 peers (pushed by the test coordination server's admin
// API), timed by hyperfine in one run, five rounds, the median of the per-round ratios:
//   `ostrel status --json` against `curl --unix-socket` of the same route into `jq .`: <= 0.5;
//   the table against `--json`: <= 1.5.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "bench.h"
#include "hyperfine.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;

constexpr int kPeers = 1000;
constexpr int kRounds = 5;

// kPeers peer records, half of them exit nodes with a location.
std::string fakePeers() {
  std::string s = "[";
  for (int i = 0; i < kPeers; i++) {
    const std::string ip = base::Sprintf("100.91.%d.%d", i / 250, 1 + i % 250);
    s += base::Sprintf(
        R"(%s{"ID":%d,"StableID":"nbench%d","Name":"peer-%04d.bench.example.","User":%d,)"
        R"("Key":"nodekey:%064x","Addresses":["%s/32"],"AllowedIPs":["%s/32"%s],)"
        R"("Online":true,"MachineAuthorized":true,"Hostinfo":{"Hostname":"peer-%04d","OS":"linux",)"
        R"("Location":{"Country":"C%d","CountryCode":"C%d","City":"Y%d","CityCode":"Y%d",)"
        R"("Priority":%d}}})",
        i ? "," : "", 20000 + i, i, i, 1 + i % 7, i + 1, ip, ip,
        i % 2 ? R"(,"0.0.0.0/0","::/0")" : "", i, i % 10, i % 10, i % 30, i % 30, i % 5);
  }
  return s + "]";
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"hyperfine", "jq", "curl"}).empty()) {
    std::printf("ostrel status: skipped (needs root, hyperfine, jq and curl)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "h6b", .Net = "10.86.2"});
  if (!m.Setup()) return 1;
  e2e::Node* a = m.AddNode("alpha");
  // The map goes from a file: as one argument it would pass the kernel's bound on one.
  const std::string mapFile = m.Dir() + "/peers.json";
  std::ofstream(mapFile) << R"({"PeersChanged":)" + fakePeers() + "}";
  if (!m.UpAll() ||
      !m.Admin("-f -X POST --data-binary @'" + mapFile +
               "' 'http://coord/push?machine=" + a->MachineKey() + "' && echo ok")
           .ends_with("ok") ||
      !nt::Eventually([&] { return a->Status(".Peer | length") == std::to_string(kPeers); },
                      60 * base::Second)) {
    std::printf("ostrel status: set-up failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  const std::string env = base::Sprintf("env LK_WINAPI_ROOT='%s' LK_DEBUG_FAKE_IPC_VERSION='%s' ",
                                        a->Root(), a->Status(".Version"));
  const std::string ostrel = env + LK_BINDIR "/ostrel status";
  const std::string curlJQ = base::Sprintf(
      "curl -s --unix-socket '%s' http://larkspire-localapi/localapi/v0/status | jq .", a->Pipe());
  // What is timed must be what it claims: the same record, 1,000 rows.
  if (std::system(
          ("test \"$(" + ostrel + " --json | jq '.Peer | length')\" = " + std::to_string(kPeers))
              .c_str()) != 0 ||
      std::system(
          ("test \"$(" + ostrel + " | wc -l)\" -gt " + std::to_string(kPeers / 2)).c_str()) != 0) {
    std::fprintf(stderr, "ostrel status does not print the peers\n");
    return 1;
  }
  auto times = bench::hyperfine::Rounds(
      {ostrel + " --json >/dev/null", ostrel + " >/dev/null", curlJQ + " >/dev/null"}, kRounds,
      {.warmup = 3, .runs = 20, .shell = true});
  if (!times) return 1;
  const auto json = bench::hyperfine::Ratio(*times, 0, 2),
             table = bench::hyperfine::Ratio(*times, 1, 0);
  bool ok = bench::Report("ostrel status --json, 1000 peers (time vs curl | jq .)", "ms",
                          json.candidate, json.baseline, json.ratio, true, 0.5);
  ok &= bench::Report("ostrel status table, 1000 peers (time vs --json)", "ms", table.candidate,
                      table.baseline, table.ratio, true, 1.5);
  return ok ? 0 : 1;
}
