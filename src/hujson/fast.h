// The one-pass standardizer used by Standardize for well-formed input.
#pragma once

#include <span>
#include <string>

namespace hujson::detail {

// Checks b as HuJSON and, when it is well-formed, blanks its comments in place, sets *out to the
// standardized text (comments and trailing commas blanked) and returns true. Returns false, with
// b unchanged, for anything else; the tree path then decides (and reports the exact error).
bool FastStandardize(std::span<char> b, std::string* out);

}  // namespace hujson::detail
