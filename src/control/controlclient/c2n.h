// The seam through which the control-to-node feature answers "c2n" pings.
#pragma once

#include <memory>

#include "base/http/response.h"
#include "control/controlclient/noise_client.h"
#include "feature/feature.h"
#include "larkcfg/map.h"
#include "types/logger/logger.h"

namespace control::controlclient {

// Runs the ping's HTTP request through the handler and posts the answer to the ping's URL
// through the Noise client. Installed by the c2n feature at program start.
inline feature::Hook<void(const types::logger::Logf& logf, const base::http::Handler& handler,
                          const std::shared_ptr<NoiseClient>& client,
                          const larkcfg::PingRequest& pr)>
    HookAnswerC2NPing;

}  // namespace control::controlclient
