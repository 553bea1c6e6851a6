// Test-only access to the bytes of key types that have no text form.
#pragma once

#include <cstring>
#include <span>

#include "types/key/disco.h"

namespace types::key::internal {

struct TestAccess {
  static DiscoPrivate DiscoPrivateFrom(std::span<const uint8_t, 32> b) {
    DiscoPrivate k;
    std::memcpy(k.k_.data(), b.data(), 32);
    return k;
  }
};

}  // namespace types::key::internal
