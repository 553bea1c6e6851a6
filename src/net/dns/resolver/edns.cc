/*
 * Reads and changes the EDNS UDP size and the TC bit directly in message bytes, without parsing
 * records. Both the clamp and the size check rely on findOPTRecord, so an OPT record that is not
 * last or has options counts as absent.
 */
#include "net/dns/resolver/edns.h"

namespace net::dns::resolver {

namespace {
constexpr size_t kOPTLen = 11;  // root name, type, class, TTL, data length 0
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kTCBit = 0x0200;
}  // namespace

std::optional<optRecord> findOPTRecord(std::span<const uint8_t> msg) {
  if (msg.size() < 12 + kOPTLen) return std::nullopt;
  // These bytes count the additional records, the section an OPT record belongs to.
  if (msg[10] == 0 && msg[11] == 0) return std::nullopt;
  size_t off = msg.size() - kOPTLen;
  auto opt = msg.subspan(off);
  if (opt[0] != 0) return std::nullopt;                       // root owner name
  if (opt[1] != 0 || opt[2] != kTypeOPT) return std::nullopt;  // type OPT
  if (opt[6] != 0) return std::nullopt;                       // EDNS version 0
  if (opt[9] != 0 || opt[10] != 0) return std::nullopt;       // no option data
  // An OPT record keeps the UDP size in its class field, high byte first: 0x04 0xD0 is 1232.
  return optRecord{static_cast<uint16_t>(opt[3] << 8 | opt[4]), off};
}

void clampEDNSSize(std::span<uint8_t> msg, uint16_t max) {
  auto opt = findOPTRecord(msg);
  if (!opt || opt->udpSize <= max) return;
  msg[opt->offset + 3] = static_cast<uint8_t>(max >> 8);
  msg[opt->offset + 4] = static_cast<uint8_t>(max);
}

std::span<uint8_t> checkResponseSizeAndSetTC(std::span<uint8_t> answer,
                                              std::span<const uint8_t> query,
                                              std::string_view family) {
  if (family != "udp" || answer.size() < 12) return answer;
  uint16_t flags = static_cast<uint16_t>(answer[2] << 8 | answer[3]);
  if (flags & kTCBit) return answer;
  size_t limit = 512;
  if (auto opt = findOPTRecord(query)) limit = opt->udpSize;
  // The TC bit lies in the high flags byte, as 0x02.
  if (answer.size() > limit) answer[2] |= static_cast<uint8_t>(kTCBit >> 8);
  return answer;
}

}  // namespace net::dns::resolver
