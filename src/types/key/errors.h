// Errors shared by the sealing operations of the key types.
#pragma once

#include "base/errors.h"

namespace types::key {

// A sealed message was shorter than its nonce or failed authentication: drop it.
inline const base::Error& ErrOpenFailed = base::Sentinel("key: sealed message failed to open");

}  // namespace types::key
