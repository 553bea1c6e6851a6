/*
 * Turns the exception being handled into a PanicError with its text and stack, which DoCall stores
 * as the call's error.
 */
#include "util/singleflight/singleflight.h"

#include <exception>
#include <typeinfo>

#include "base/stack.h"

namespace util::singleflight::detail {

base::Error CaughtPanic() {
  std::string value = "unknown exception";
  try {
    // Rethrows the current exception to learn its type; with none being handled, this would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      value = std::string("exception of type ") + t->name();
    }
  }
  // Drop the first line (the frame of this function).
  std::string stack = base::CurrentStack();
  if (size_t nl = stack.find('\n'); nl != std::string::npos) stack.erase(0, nl + 1);
  return base::MakeError<PanicError>(std::move(value), std::move(stack));
}

}  // namespace util::singleflight::detail
