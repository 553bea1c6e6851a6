// The JSON record of `ostrel routecheck` (version 0): the report's completion time and, for
// every prefix that two or more reachable routers offer, those routers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "base/time.h"
#include "net/routecheck/routecheck.h"

namespace cmd::larkspire::lkroutecheckjsonv0 {

struct ReportResponse {
  base::Time Done;
  // Prefix text to its routers, each list in ascending ID order.
  std::map<std::string, std::vector<net::routecheck::Node>> Routes;
  LK_RECORD(ReportResponse, LK_FIELD(Done, "done"), LK_FIELD(Routes, "routes"));
};

}  // namespace cmd::larkspire::lkroutecheckjsonv0
