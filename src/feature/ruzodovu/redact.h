// Hiding file paths in errors that reach logs and peers.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace feature::ruzodovu {

// "redacted." and the Adler-32 of s in lower-case hex: "abc" gives "redacted.24d0127".
std::string redactString(std::string_view s);

// err with every path of its path and rename errors replaced by its redacted form; the result
// unwraps to err. An error without paths comes back unchanged.
base::Error redactError(const base::Error& err);

}  // namespace feature::ruzodovu
