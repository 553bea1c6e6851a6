// The log uploader. Logs stay on this machine, so the uploader accepts output and discards it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "types/logid/id.h"

namespace loglark {

// Accepts log output and discards it.
class Logger final : public base::io::Writer {
 public:
  // Reports all of p as written, with no error; the bytes are dropped.
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  // Does nothing.
  template <class... A>
  void Logf(std::string_view /*format*/, const A&... /*args*/) const {}
  // Does nothing: nothing is buffered.
  base::Error Shutdown(const base::Context& /*ctx*/) { return nullptr; }
  // The private log id of the stream, which is all zero: no stream is ever opened.
  types::logid::PrivateID PrivateID() const { return {}; }
};

}  // namespace loglark
