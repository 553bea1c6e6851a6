// Two commands timed by hyperfine (no shell between) in the same run, over several rounds: the
// medians of their median times and of the per-round ratios.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "testing/tmpdir.h"

namespace bench::hyperfine {

struct Timing {
  std::string command;
  double median = 0;
  LK_RECORD(Timing, LK_FIELD(command), LK_FIELD(median));
};
struct Export {
  std::vector<Timing> results;
  LK_RECORD(Export, LK_FIELD(results));
};

inline bool Have(const char* tool) {
  return std::system(base::Sprintf("command -v %s >/dev/null 2>&1", tool).c_str()) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In milliseconds, and the candidate's time over the baseline's.
struct Result {
  double candidate = 0, baseline = 0, ratio = 0;
};

// Times candidate against baseline (each a hyperfine command, quoted for its word splitting).
inline std::optional<Result> Compare(const std::string& candidate, const std::string& baseline,
                                     int rounds, int warmup = 10, int runs = 100) {
  ::testing::TmpName dir("bench-hyperfine.XXXXXX");
  if (mkdtemp(dir) == nullptr) return std::nullopt;
  const std::string out = std::string(dir) + "/times.json", log = std::string(dir) + "/log";
  std::vector<double> cand, base, ratios;
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    const std::string cmd = base::Sprintf(
        "hyperfine -N --style none --warmup %d --runs %d --export-json '%s' '%s' '%s' >'%s' 2>&1",
        warmup, runs, out, candidate, baseline, log);
    Export e;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "hyperfine failed: %s\n%s", cmd.c_str(), ReadFile(log).c_str());
      ok = false;
    } else if (base::Error err = base::json::Unmarshal(ReadFile(out), e);
               err || e.results.size() != 2 || e.results[1].median <= 0) {
      std::fprintf(stderr, "unreadable hyperfine export\n");
      ok = false;
    } else {
      cand.push_back(e.results[0].median * 1e3);
      base.push_back(e.results[1].median * 1e3);
      ratios.push_back(e.results[0].median / e.results[1].median);
    }
  }
  unlink(out.c_str());
  unlink(log.c_str());
  rmdir(dir);
  if (!ok) return std::nullopt;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Result{median(cand), median(base), median(ratios)};
}

}  // namespace bench::hyperfine
