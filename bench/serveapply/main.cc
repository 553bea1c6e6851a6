// A `serve --bg` apply on a daemon whose serve configuration holds 1,000 web handlers, against
// the bare LocalAPI round trip the apply is built on (get the configuration with its ETag, set
// it back under If-Match, by curl), timed by hyperfine in one run, three rounds, the median of
// the per-round ratios: <= 1.2.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "hyperfine.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace {

namespace nt = ::testing::nettest;

constexpr int kHandlers = 1000;
constexpr int kRounds = 3;

// kHandlers handlers on host:80, half text, half proxies.
std::string config(const std::string& host) {
  std::string h;
  for (int i = 0; i < kHandlers; i++) {
    h += base::Sprintf(i % 2 ? R"(%s"/p%04d":{"Proxy":"http://127.0.0.1:%d"})"
                             : R"(%s"/p%04d":{"Text":"handler %d"})",
                       i ? "," : "", i, 3000 + i);
  }
  return base::Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"%s:80":{"Handlers":{%s}}}})", host,
                       h);
}

}  // namespace

int main() {
  if (!nt::MissingPrerequisite().empty() ||
      !e2e::MissingTools({"hyperfine", "jq", "curl"}).empty()) {
    std::printf("serve --bg apply: skipped (needs root, hyperfine, jq and curl)\n");
    return 0;
  }
  e2e::Mesh m({.Tag = "cl9", .Net = "10.118.9"});
  if (!m.Setup()) return 1;
  e2e::Node* a = m.AddNode("alpha");
  if (!m.UpAll() || !m.SetCapMap(*a, R"({"https":null})")) {
    std::printf("serve --bg apply: set-up failed\n%s\n", m.Logs().c_str());
    return 1;
  }
  std::string host = a->Status(".Self.DNSName");
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string api = "http://larkspire-localapi/localapi/v0/serve-config";
  const std::string curl = base::Sprintf("curl -sf --unix-socket '%s' ", a->Pipe());
  const std::string cfg = m.Dir() + "/serve.json", got = m.Dir() + "/got.json",
                    hdr = m.Dir() + "/got.hdr";
  std::ofstream(cfg) << config(host);
  const std::string count = curl + api + " | jq '.Web[].Handlers | length'";
  if (std::system((curl + "-X POST --data-binary @'" + cfg + "' " + api).c_str()) != 0) {
    std::fprintf(stderr, "serve --bg apply: the configuration is not taken\n");
    return 1;
  }
  const std::string env = base::Sprintf("env LK_WINAPI_ROOT='%s' LK_DEBUG_FAKE_IPC_VERSION='%s' ",
                                        a->Root(), a->Status(".Version"));
  const std::string apply =
      env + LK_BINDIR "/ostrel-withheld serve --bg --http 80 --set-path /p0000 text:bench";
  const std::string roundTrip = base::Sprintf(
      "%s -D '%s' -o '%s' %s && %s -X POST -H \"If-Match: $(sed -n 's/^[Ee][Tt]ag: *//p' '%s' | "
      "tr -d '\\r')\" --data-binary @'%s' %s",
      curl, hdr, got, api, curl, hdr, got, api);
  // What is timed must be what it claims: the apply keeps the 1,000 handlers and changes one;
  // the round trip is accepted under its ETag.
  if (std::system((apply + " >/dev/null").c_str()) != 0 ||
      std::system(("test \"$(" + count + ")\" = " + std::to_string(kHandlers)).c_str()) != 0 ||
      std::system(
          ("test \"$(" + curl + api + " | jq -r '.Web[].Handlers[\"/p0000\"].Text')\" = bench")
              .c_str()) != 0 ||
      std::system((roundTrip + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "serve --bg apply: the apply or the round trip does not work\n%s\n",
                 m.Logs().c_str());
    return 1;
  }
  auto times = bench::hyperfine::Rounds({apply + " >/dev/null", roundTrip + " >/dev/null"}, kRounds,
                                        {.warmup = 3, .runs = 20, .shell = true});
  if (!times) return 1;
  const auto r = bench::hyperfine::Ratio(*times, 0, 1);
  const bool ok = bench::Report("serve --bg apply, 1000 handlers (time vs get+set round trip)",
                                "ms", r.candidate, r.baseline, r.ratio, true, 1.2);
  return ok ? 0 : 1;
}
