// The fixed salt of the lock's disablement key derivation: the same on every node and in the
// command line, so that a secret derives to the same value everywhere.
#pragma once

#include <string_view>

namespace lka {

inline constexpr std::string_view kDisablementSalt = "I(wVQ#Bz|`ke`?Kdzq]lx>KwDN8d(F8A3:?/bv9";
static_assert(kDisablementSalt.size() == 39);

}  // namespace lka
