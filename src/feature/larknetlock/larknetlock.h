// The optional "larknetlock" feature: the control-to-node route "/debug/lka/log", through which
// the coordination server fetches the node's lock log as the versioned JSON document.
#pragma once

#include <functional>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"

namespace feature::larknetlock {

using LogFunc =
    std::function<base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>>(int limit)>;

// Answers one log request: "limit" (default 50, at most 1000) entries of log as the log document,
// 400 while the lock is off, 500 on any other failure.
void serveLog(const types::logger::Logf& logf, const LogFunc& log, base::http::ResponseWriter& w,
              base::http::Request& r);

}  // namespace feature::larknetlock
