/*
 * Wraps the C++ ABI's demangler, falling back to the given name when it fails.
 */
#include "base/demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace base {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : mangled;
  // __cxa_demangle returns malloc'd memory, freed only after the copy above; free accepts null.
  std::free(d);
  return out;
}

}  // namespace base
