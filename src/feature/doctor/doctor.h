// The "doctor" feature: runs the doctor's checks for the bug report (through
// ipnlocal::HookVisitDoctor) and serves them to peers with debug rights on the peer API path
// "/v0/doctor" as a small HTML page.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/io/io.h"
#include "doctor/doctor.h"
#include "types/logger/logger.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"

namespace feature::doctor {

// The checks, in order: permissions, routetable, ethtool, dns-resolvers, numchecks.
std::vector<std::shared_ptr<::doctor::Check>> Checks(ipnlocal::LocalBackend& b);

// Runs Checks through a logger that passes 60 lines at once, then one per 20 ms on the
// backend's clock, and drops lines once ctx is done.
void visitDoctor(const base::Context& ctx, ipnlocal::LocalBackend& b, types::logger::Logf logf);

// Serves "/v0/doctor": 403 "denied; no debug access" unless the caller may debug this node,
// else the doctor's lines, HTML-escaped, in a page.
void handleServeDoctor(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                       base::http::Request& r);

namespace detail {
// A logger writing each line to w HTML-escaped and followed by a newline.
types::logger::Logf HTMLLines(base::io::Writer& w);
}  // namespace detail

}  // namespace feature::doctor
