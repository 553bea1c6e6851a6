// The lock's records use the canonical CBOR codec of base under its old name.
#pragma once

#include "base/cbor/cbor.h"

namespace lka {
namespace cbor = base::cbor;
}  // namespace lka
