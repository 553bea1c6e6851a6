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

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// s in single quotes for sh.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Options {
  int warmup = 10, runs = 100;
  bool shell = false;  // run each command through a shell (for redirections), else directly
};

// Each round's median time of each command in milliseconds, indexed [round][command]; all the
// commands are timed in one hyperfine run per round.
inline std::optional<std::vector<std::vector<double>>> Rounds(
    const std::vector<std::string>& commands, int rounds, Options o = {}) {
  ::testing::TmpName dir("bench-hyperfine.XXXXXX");
  if (mkdtemp(dir) == nullptr) return std::nullopt;
  const std::string out = std::string(dir) + "/times.json", log = std::string(dir) + "/log";
  std::string cmd =
      base::Sprintf("hyperfine %s--style none --warmup %d --runs %d --export-json '%s'",
                    o.shell ? "" : "-N ", o.warmup, o.runs, out);
  for (const auto& c : commands) cmd += " " + Quote(c);
  cmd += " >'" + log + "' 2>&1";
  std::vector<std::vector<double>> times;
  for (int r = 0; r < rounds; r++) {
    Export e;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "hyperfine failed: %s\n%s", cmd.c_str(), ReadFile(log).c_str());
      break;
    }
    if (base::Error err = base::json::Unmarshal(ReadFile(out), e);
        err || e.results.size() != commands.size() ||
        std::any_of(e.results.begin(), e.results.end(),
                    [](const Timing& t) { return t.median <= 0; })) {
      std::fprintf(stderr, "unreadable hyperfine export\n");
      break;
    }
    auto& row = times.emplace_back();
    for (const auto& t : e.results) row.push_back(t.median * 1e3);
  }
  unlink(out.c_str());
  unlink(log.c_str());
  rmdir(dir);
  if (int(times.size()) != rounds) return std::nullopt;
  return times;
}

// In milliseconds, and the candidate's time over the baseline's.
struct Result {
  double candidate = 0, baseline = 0, ratio = 0;
};

// The medians over the rounds of a and b's times and of the per-round ratios a / b.
inline Result Ratio(const std::vector<std::vector<double>>& times, size_t a, size_t b) {
  std::vector<double> ta, tb, ratios;
  for (const auto& row : times) {
    ta.push_back(row[a]);
    tb.push_back(row[b]);
    ratios.push_back(row[a] / row[b]);
  }
  return Result{Median(ta), Median(tb), Median(ratios)};
}

// Times candidate against baseline, each run directly (no shell).
inline std::optional<Result> Compare(const std::string& candidate, const std::string& baseline,
                                     int rounds, int warmup = 10, int runs = 100) {
  auto times = Rounds({candidate, baseline}, rounds, {.warmup = warmup, .runs = runs});
  if (!times) return std::nullopt;
  return Ratio(*times, 0, 1);
}

}  // namespace bench::hyperfine
