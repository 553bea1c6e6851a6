// Profile operations of the backend that stand apart from it.
#pragma once

#include "base/context.h"
#include "base/errors.h"
#include "vav/ipnlocal/netmapcache/netmapcache.h"

namespace ipnlocal {

// Removes every key of one profile's network-map cache store, one at a time. A key that cannot
// be removed is reported and the walk goes on; a listing error is reported and ends it. The
// failures come joined, in the order they happened.
base::Error clearNetmapCacheStore(const base::Context& ctx,
                                  vav::ipnlocal::netmapcache::Store& store);

}  // namespace ipnlocal
