// An in-memory, synchronous, full-duplex pair of connections, for tests.
#pragma once

#include <memory>
#include <utility>

#include "base/net/conn.h"

namespace base::net {

// Two connected ends: what one writes, the other reads. A Write blocks until the other end has
// read all of it (or the write deadline passes, or either end closes). Both ends report the
// address "pipe".
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe();

}  // namespace base::net
