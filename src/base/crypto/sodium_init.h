// Internal: libsodium initialisation shared by the wrappers.
#pragma once

namespace base::crypto::internal {

// Initialises libsodium once; cheap after the first call. Stops the process if it cannot.
void EnsureSodium();

}  // namespace base::crypto::internal
