// `ostrel --help` against `curl --version`, both timed by hyperfine (no shell between) in the
// same run, three rounds: the median of the per-round ratios of their median times at most 1.5.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "bench.h"
#include "hyperfine.h"
#include "testing/tmpdir.h"

namespace {

// Checks that the tools exist and that ostrel prints its help, then runs hyperfine once per round.
// Each round's JSON export is parsed into three parallel vectors, and only their medians reach the
// report, whose verdict becomes the exit status.
constexpr int kRounds = 3;

bool Have(const char* tool) {
  return std::system(base::Sprintf("command -v %s >/dev/null 2>&1", tool).c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, with no separate error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main() {
  if (!Have("hyperfine") || !Have("curl")) {
    std::printf("ostrel --help: skipped (needs hyperfine and curl)\n");
    return 0;
  }
  const std::string ostrel = LK_BINDIR "/ostrel";
  // Timing a program that fails early would measure nothing: it must print its help and exit 0.
  const std::string help = ostrel + " --help 2>&1 >/dev/null | grep -c '^USAGE$'";
  // The redirections put stderr into the pipe and discard stdout, so grep counts the heading on
  // stderr only.
  if (FILE* p = popen(help.c_str(), "r")) {
    char line[16] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !got || std::string(line) != "1\n") {
      std::fprintf(stderr, "%s --help does not print its help\n", ostrel.c_str());
      return 1;
    }
  }
  ::testing::TmpName dir("bench-ostrel-help.XXXXXX");
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string out = std::string(dir) + "/times.json", log = std::string(dir) + "/log";
  std::vector<double> cand, base, ratios;
  for (int r = 0; r < kRounds; r++) {
    // The vector named base does not hide the namespace, because lookup before :: ignores
    // variables.
    const std::string cmd = base::Sprintf(
        "hyperfine -N --style none --warmup 10 --runs 100 --export-json '%s' '%s --help' "
        "'curl --version' >'%s' 2>&1",
        out, ostrel, log);
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "hyperfine failed: %s\n%s", cmd.c_str(), ReadFile(log).c_str());
      return 1;
    }
    bench::HyperfineExport e;
    // Results follow command order: 0 is ostrel, 1 is curl, whose median is the divisor below.
    if (base::Error err = base::json::Unmarshal(ReadFile(out), e);
        err || e.results.size() != 2 || e.results[1].median <= 0) {
      std::fprintf(stderr, "unreadable hyperfine results: %s\n", err ? err.String().c_str() : "");
      return 1;
    }
    // hyperfine exports seconds; 0.003 becomes 3 ms.
    cand.push_back(e.results[0].median * 1e3);
    base.push_back(e.results[1].median * 1e3);
    ratios.push_back(e.results[0].median / e.results[1].median);
  }
  // rmdir removes only an empty directory, so both files go first.
  unlink(out.c_str());
  unlink(log.c_str());
  rmdir(dir);
  // Sorts in place, losing round order, so ratios are taken beforehand. With three rounds, index 3
  // / 2 = 1 is the middle value.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const bool ok = bench::Report("ostrel --help (time vs curl --version)", "ms", median(cand),
                                median(base), median(ratios), true, 1.5);
  return ok ? 0 : 1;
}
