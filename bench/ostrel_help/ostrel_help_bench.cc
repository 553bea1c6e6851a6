// `ostrel --help` against `curl --version`, both timed by hyperfine (no shell between) in the
// same run, three rounds: the median of the per-round ratios of their median times at most 1.5.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "hyperfine.h"

namespace {

constexpr int kRounds = 3;

}  // namespace

int main() {
  if (!bench::hyperfine::Have("hyperfine") || !bench::hyperfine::Have("curl")) {
    std::printf("ostrel --help: skipped (needs hyperfine and curl)\n");
    return 0;
  }
  const std::string ostrel = LK_BINDIR "/ostrel";
  // Timing a program that fails early would measure nothing: it must print its help and exit 0.
  const std::string help = ostrel + " --help 2>&1 >/dev/null | grep -c '^USAGE$'";
  if (FILE* p = popen(help.c_str(), "r")) {
    char line[16] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !got || std::string(line) != "1\n") {
      std::fprintf(stderr, "%s --help does not print its help\n", ostrel.c_str());
      return 1;
    }
  }
  auto r = bench::hyperfine::Compare(ostrel + " --help", "curl --version", kRounds);
  if (!r) return 1;
  const bool ok = bench::Report("ostrel --help (time vs curl --version)", "ms", r->candidate,
                                r->baseline, r->ratio, true, 1.5);
  return ok ? 0 : 1;
}
