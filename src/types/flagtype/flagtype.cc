/*
 * Parses a port flag digit by digit and writes through the caller's pointer only once the whole
 * text is accepted.
 */
#include "types/flagtype/flagtype.h"

#include <cstdint>

namespace types::flagtype {

base::Error portValue::Set(std::string_view text) {
  if (text.empty()) return base::NewError("can't be the empty string");
  if (text.find(':') != std::string_view::npos) {
    return base::NewError("expecting just a port number, without a colon");
  }
  uint32_t v = 0;
  // Once set, v stops growing and cannot overflow, but the scan goes on: "65536x" is reported as
  // not a number, not as out of range.
  bool tooBig = false;
  for (char c : text) {
    if (c < '0' || c > '9') return base::NewError("not a valid number");
    if (!tooBig) {
      v = v * 10 + uint32_t(c - '0');
      tooBig = v > 65535;
    }
  }
  if (tooBig) return base::NewError("out of range for port number");
  *n_ = uint16_t(v);
  return nullptr;
}

std::string portValue::String() const { return n_ ? std::to_string(*n_) : std::string(); }

portValue PortValue(uint16_t* dst, uint16_t defaultPort) {
  *dst = defaultPort;
  return portValue(dst);
}

}  // namespace types::flagtype
