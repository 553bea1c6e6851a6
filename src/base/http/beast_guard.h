// Feeding Beast's parsers without letting their exceptions out.
//
// Beast reports most malformed input through error codes, but storing a field throws:
// std::length_error for a name or value longer than its fields container holds (about 64 KiB),
// std::bad_alloc when memory runs out. A parse fed from the network must turn those into an
// error code like any other malformed input. After such a failure the parser is left as it was
// mid-message, so the caller stops using it (it closes the connection).
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <new>
#include <stdexcept>

namespace base::http::detail {

// p.put(buffers, ec), with an oversized field reported as header_limit and any other exception
// as bad_value; no exception leaves.
template <class Parser, class Buffers>
size_t GuardedPut(Parser& p, const Buffers& buffers, boost::beast::error_code& ec) noexcept {
  try {
    return p.put(buffers, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
  } catch (...) {
    ec = boost::beast::http::error::bad_value;
  }
  return 0;
}

}  // namespace base::http::detail
