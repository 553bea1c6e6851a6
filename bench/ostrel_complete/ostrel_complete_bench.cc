// A shell's completion request for switch profiles, `ostrel completion __complete -- switch ''`
// against a stand-in daemon holding 50 profiles, timed against `ostrel --help` by hyperfine in
// the same run, three rounds: the median of the per-round ratios at most 1.3.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "bench.h"
#include "client/local/local.h"
#include "hyperfine.h"
#include "safesocket/safesocket.h"
#include "testing/tmpdir.h"
#include "vav/profiles.h"

namespace {

constexpr int kProfiles = 50;
constexpr int kRounds = 3;

std::string mustJSON(const auto& v) {
  auto j = base::json::Marshal(v);
  if (!j) {
    std::fprintf(stderr, "json: %s\n", j.error().String().c_str());
    std::exit(1);
  }
  return *j;
}

}  // namespace

// Serves the profile routes from a thread of this process, checks once that the completion really
// lists the profiles, then times it. Returns 0 on a pass or when hyperfine is absent, and 1 on a
// setup failure or a missed target.
int main() {
  if (!bench::hyperfine::Have("hyperfine")) {
    std::printf("ostrel completion: skipped (needs hyperfine)\n");
    return 0;
  }
  ::testing::TmpName root("bench-ostrel-complete.XXXXXX");
  if (mkdtemp(root) == nullptr) return 1;
  // Set before Listen and before any child starts, so that this process and each ostrel it spawns
  // see the same root.
  setenv("LK_WINAPI_ROOT", root, 1);

  std::vector<vav::LoginProfile> profiles(kProfiles);
  for (int i = 0; i < kProfiles; i++) {
    // The index is in hex, so the last of the 50 profiles, index 49, gets the ID p0031, which the
    // check below looks for.
    profiles[i].ID = vav::ProfileID(base::Sprintf("p%04x", i));
    profiles[i].Name = base::Sprintf("user%d@example.com", i);
    profiles[i].NetworkProfile.DomainName = base::Sprintf("net%d.mesh.test", i);
  }
  const std::string current = mustJSON(profiles[0]), all = mustJSON(profiles);

  auto l = safesocket::Listen(client::local::kDefaultPipePath);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().String().c_str());
    return 1;
  }
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    const std::string path = r.URL.Path;
    if (path == "/localapi/v0/profiles/current") {
      (void)w.WriteString(current);
    } else if (path == "/localapi/v0/profiles/") {
      (void)w.WriteString(all);
    } else {
      w.WriteHeader(404);
    }
  };
  std::thread serving([&] { (void)srv.Serve(**l); });
  // Every return after the thread starts must call this first: destroying a joinable thread
  // terminates the process. Close comes before join, which waits for Serve to return.
  auto stop = [&] {
    (void)srv.Close();
    serving.join();
    std::filesystem::remove_all(root.str());
  };

  const std::string ostrel = LK_BINDIR "/ostrel";
  const std::string request = ostrel + " completion __complete -- switch \"\"";
  // The request must offer the profiles, else it times something else.
  std::string out;
  if (FILE* p = popen((request + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  // Finding the last profile's ID shows that the list was not cut short. If popen fails, out stays
  // empty and ends up here too.
  if (out.find("p0031") == std::string::npos || !out.ends_with(":4\n")) {
    std::fprintf(stderr, "ostrel completion: switch offers no profiles: %s\n", out.c_str());
    stop();
    return 1;
  }
  auto r = bench::hyperfine::Compare(request, ostrel + " --help", kRounds);
  stop();
  if (!r) return 1;
  const bool ok = bench::Report(
      "ostrel completion __complete -- switch '' over 50 profiles (time vs ostrel --help)", "ms",
      r->candidate, r->baseline, r->ratio, true, 1.3);
  return ok ? 0 : 1;
}
