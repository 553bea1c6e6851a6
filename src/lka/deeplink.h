// Signing deep links: a request, made by the coordination server's side, that the holder of a
// trusted key sign a device's node key. The node only checks them: the link's MAC is keyed by
// the lock's first state ID, which only parties that know the lock can have.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "lka/lock_records.h"

namespace lka {

// HMAC-SHA256 keyed by stateID1 (8 bytes, little-endian) over the five values joined as they
// are.
std::array<uint8_t, 32> GenerateDeeplinkHMAC(uint64_t stateID1, std::string_view nodeKey,
                                             std::string_view llPub, std::string_view deviceName,
                                             std::string_view osName, std::string_view email);

// Checks a "larkspire://sign-device/v1/?nk=..&tp=..&dn=..&os=..&em=..&hm=.." link against the
// lock whose first state ID is stateID1. Never fails as an operation: a problem is the result's
// Error, with every other field empty.
DeeplinkValidationResult ValidateDeeplink(std::string_view link, uint64_t stateID1);

}  // namespace lka
