// EDNS routines over raw message bytes, in place: they look only at the fixed header and at the
// last 11 bytes, where a query or answer without options carries its OPT record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace net::dns::resolver {

struct optRecord {
  uint16_t udpSize = 0;
  size_t offset = 0;  // of the OPT record in the message
};

// The OPT record at the very end of msg, when msg is at least 23 bytes, has additional records,
// and its last 11 bytes are an OPT record of version 0 without options.
std::optional<optRecord> findOPTRecord(std::span<const uint8_t> msg);
// Lowers the UDP size of msg's OPT record to max when it is above it.
void clampEDNSSize(std::span<uint8_t> msg, uint16_t max);
// For family "udp": sets the TC bit of answer when it is longer than the query's OPT UDP size
// (512 without an OPT record). The bytes are not cut. Returns answer.
std::span<uint8_t> checkResponseSizeAndSetTC(std::span<uint8_t> answer,
                                              std::span<const uint8_t> query,
                                              std::string_view family);

}  // namespace net::dns::resolver
