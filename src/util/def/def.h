// Optional query parameters with defaults: a text that is empty or does not parse gives the
// default.
#pragma once

#include <string_view>

#include "base/time.h"

namespace util::def {

// The boolean of text ("1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False"), or def when text is empty or none of these.
bool Bool(std::string_view text, bool def);

// The duration of text (such as "300ms", "1.5h", "-2m30s"; units ns, us, µs, μs, ms, s, m, h),
// or def when text is empty or does not parse.
base::Duration Duration(std::string_view text, base::Duration def);

}  // namespace util::def
