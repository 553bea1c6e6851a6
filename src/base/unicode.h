// Unicode case mapping of single code points.
#pragma once

namespace base {

// The simple lower-case mapping of r (r itself when it has none).
char32_t ToLowerRune(char32_t r);

}  // namespace base
