/*
 * Turns a Label's number into text by indexing a name table, falling back to the number itself
 * past its end.
 */
#include "net/sockstats/sockstats.h"

#include <array>
#include <string_view>

namespace net::sockstats {
namespace {

// Indexed by label value, so the order must follow the header's constants: entry 12 is
// DNSForwarderTCP.
constexpr std::array<std::string_view, 13> kNames = {
    "ControlClientAuto", "ControlClientDialer", "VARUHTTPClient", "LoglarkLogger",
    "DNSForwarderDoH",   "DNSForwarderUDP",     "NetcheckClient", "PortmapperClient",
    "MagicsockConnUDP4", "MagicsockConnUDP6",   "NetlogLogger",   "SockstatlogLogger",
    "DNSForwarderTCP",
};

}  // namespace

std::string Label::String() const {
  if (v_ < kNames.size()) return std::string(kNames[v_]);
  return "Label(" + std::to_string(v_) + ")";
}

}  // namespace net::sockstats
