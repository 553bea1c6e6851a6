// Control-to-node pings: the coordination server wraps an HTTP/1 request in a ping; the node
// runs it through its control-to-node handler, records the answer in memory and posts it, as
// an HTTP/1.1 message, to the URL the ping names. The feature "c2n" installs the answerer as
// the coordination client's ping hook at program start; without it such pings go unanswered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "larkcfg/map.h"
#include "types/logger/logger.h"

namespace control::controlclient {
class NoiseClient;
}

namespace feature::c2n {

// The embedded request's field that limits the handler's time ("1.5s", "2m"); 60 s without it.
inline constexpr std::string_view kHandlerTimeoutHeader = "C2n-Handler-Timeout";

// Answers one control-to-node ping: runs its Payload through handler and POSTs the recorded
// answer to its URL through client. Every failure is logged; nothing is retried.
void answerC2NPing(const types::logger::Logf& logf, const base::http::Handler& handler,
                   const std::shared_ptr<control::controlclient::NoiseClient>& client,
                   const larkcfg::PingRequest& ping);

// Registers the feature and installs its hook on the first call (program start); answers whether
// it registered, false when LK_DISABLE_FEATURE vetoes it.
bool Registered();

namespace detail {

// Parses payload as one HTTP/1 request: request line, fields and body. The body holds what the
// payload carries of it; a body cut short ends with "unexpected EOF" for the handler to see.
base::Result<base::http::Request> ReadRequest(std::string_view payload);

// Runs the payload's request through handler under the request's time limit and returns the
// recorded answer in HTTP/1.1 wire form; none (after logging why) when the payload is no request.
std::optional<std::string> ServeC2N(const types::logger::Logf& logf,
                                    const base::http::Handler& handler, std::string_view payload,
                                    bool log);

// The handler's time limit for a request: its C2n-Handler-Timeout field read as a duration, zero
// for a field that does not parse, 60 s without one.
base::Duration HandlerTimeout(const base::http::Request& r);

}  // namespace detail
}  // namespace feature::c2n
