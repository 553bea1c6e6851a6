// The syntax of ACL tags ("tag:" and a name of letters, digits and dashes, starting with a letter).
#pragma once

#include <string_view>

#include "base/errors.h"

namespace larkcfg {

// Checks tag's syntax; the error names the first rule it breaks.
base::Error CheckTag(std::string_view tag);

}  // namespace larkcfg
