// The routecheck command's report printing, for its tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "net/routecheck/routecheck.h"

namespace cmd::larkspire::cli {

// Each prefix to the reachable routers that offer it, in ascending ID order.
using RoutablePrefixMap = std::map<base::netip::Prefix, std::vector<net::routecheck::Node>>;
RoutablePrefixMap RoutablePrefixes(const net::routecheck::Report& r);

// t in the local zone to the second, then "Z" or the offset ("2026-01-02 03:04:05+01:00").
std::string localTimeSeconds(base::Time t);

// Writes the prefixes that two or more reachable routers offer: a table (empty format), "json"
// (tab-indented) or "json-line". Fails on another format and on an absent report.
base::Error printRouteCheckReport(base::io::Writer& out, const net::routecheck::Report* report,
                                  const std::string& format);

}  // namespace cmd::larkspire::cli
