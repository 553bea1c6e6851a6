// The capability version and the identifiers that the other coordination records share with
// ids.h: login numbers and the stable network identifier.
#pragma once

#include <string_view>

#include "larkcfg/ids.h"

namespace larkcfg {

// The protocol level a client declares: which protocol features it understands.
using CapabilityVersion = int;

// This build's capability version, sent in every request to the coordination server.
inline constexpr CapabilityVersion kCurrentCapabilityVersion = 148;

namespace internal {
struct LoginIDTag {
  static constexpr std::string_view kPrefix = "loginid:";
};
struct StableLarknetIDTag {};
}  // namespace internal

// A login number; "loginid:%d".
using LoginID = internal::IntID<internal::LoginIDTag>;
// The stable text identifier of a network.
using StableLarknetID = internal::TextID<internal::StableLarknetIDTag>;

}  // namespace larkcfg
