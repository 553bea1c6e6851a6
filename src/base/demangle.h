// Readable C++ names of run-time types, for %T in messages and for symbol names.
#pragma once

#include <string>
#include <typeinfo>

namespace base {

// The demangled form of a mangled C++ name; the name itself when it does not demangle.
std::string Demangle(const char* mangled);

// The dynamic type of v as %T shows a pointer to it: "*" and the demangled name.
template <class T>
std::string DynamicTypeName(const T& v) {
  return "*" + Demangle(typeid(v).name());
}

}  // namespace base
