// What the benchmarks read of hyperfine's exported results (--export-json): each command's
// median time, in seconds.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"

namespace bench {

struct HyperfineTiming {
  std::string command;
  double median = 0;
  LK_RECORD(HyperfineTiming, LK_FIELD(command), LK_FIELD(median));
};
struct HyperfineExport {
  std::vector<HyperfineTiming> results;
  LK_RECORD(HyperfineExport, LK_FIELD(results));
};

}  // namespace bench
