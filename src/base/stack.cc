#include "base/stack.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace base {

std::string CurrentStack() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

}  // namespace base
