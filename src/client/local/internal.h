// Helpers shared by the call files of the client.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "client/local/local.h"

namespace client::local::internal {

// The path of a LocalAPI route.
inline std::string Path(std::string_view rest) { return base::Sprintf("/localapi/v0/%s", rest); }

// The error of a result, null on success.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// The HTTP status of an httpStatusError along err's chain; 0 when there is none.
inline int StatusOf(const base::Error& err) {
  const auto* e = base::As<httpStatusError>(err);
  return e ? e->HTTPStatus : 0;
}

// s without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace client::local::internal
