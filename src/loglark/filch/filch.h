// The uploader's file buffer. Logs are not uploaded, so it accepts output and discards it.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors.h"
#include "base/io/io.h"

namespace loglark::filch {

// Accepts output and discards it.
class Filch final : public base::io::WriteCloser {
 public:
  // Reports all of p as written, with no error; the bytes are dropped.
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  // Reports no error.
  base::Error Close() override { return nullptr; }
};

}  // namespace loglark::filch
