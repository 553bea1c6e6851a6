// The in-memory update store, and error texts, for the chain and builder tests.
#pragma once

#include <string>

#include "lka/zaded.h"

namespace lka::testing {

// An error's text; empty for none.
inline std::string err(const base::Error& e) { return e ? e.String() : ""; }

using MemStore = Mem;

}  // namespace lka::testing
