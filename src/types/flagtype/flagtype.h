// Command-line flag values with parsers of their own: a port number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace types::flagtype {

// A flag value holding a reference to a port number.
class portValue {
 public:
  explicit portValue(uint16_t* n) : n_(n) {}

  // Parses text as a port in 0..65535 and stores it. Errors: "can't be the empty string",
  // "expecting just a port number, without a colon", "not a valid number", "out of range for
  // port number".
  base::Error Set(std::string_view text);
  // The port in decimal; "" when there is no reference.
  std::string String() const;

 private:
  uint16_t* n_;
};

// Stores defaultPort through dst and returns the flag value for it.
portValue PortValue(uint16_t* dst, uint16_t defaultPort);

}  // namespace types::flagtype
