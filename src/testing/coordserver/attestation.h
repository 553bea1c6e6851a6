// Checks the hardware attestation signature a map request carries: ECDSA P-256 over the SHA-256
// digest of "<unix seconds>|<node key text>", with the key the request names.
#pragma once

#include <string>

#include "larkcfg/map.h"

namespace testing::coordserver {

// "" when the request carries no attestation key, "verified" when its signature checks, else
// "bad: " and why.
std::string VerifyAttestation(const larkcfg::MapRequest& req);

}  // namespace testing::coordserver
