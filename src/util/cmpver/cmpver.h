// Comparison of version texts such as "10.0.19045" and "6.3", number by number.
#pragma once

#include <string_view>

namespace util::cmpver {

// Compares two version texts and returns -1, 0 or 1. Each text is read as alternating runs of
// non-digits and ASCII digits; non-digit runs compare as bytes, digit runs as unsigned numbers,
// a missing run counting as empty (0 for numbers). Numbers of any length compare correctly.
int Compare(std::string_view a, std::string_view b);

}  // namespace util::cmpver
