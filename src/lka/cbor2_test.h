// The reference encoder of the lock's record tests.
#pragma once

#include "base/cbor/cbor2_test.h"

namespace lka::testing {
using base::cbor::testing::Python;
using base::cbor::testing::Shell;
}  // namespace lka::testing
