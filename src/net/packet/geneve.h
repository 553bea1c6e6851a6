// The 8-byte Geneve header in front of datagrams sent through peer relays.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors.h"

namespace net::packet {

inline constexpr uint16_t GeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t GeneveProtocolWireGuard = 0x7A12;
inline constexpr int GeneveFixedHeaderLength = 8;

// A 24-bit virtual network identifier that remembers whether it was set.
class VirtualNetworkID {
 public:
  // Keeps the low 24 bits of v and marks the value set.
  void Set(uint32_t v) { vni_ = v | 0xFF000000u; }
  bool IsSet() const { return (vni_ & 0xFF000000u) != 0; }
  uint32_t Get() const { return vni_ & 0xFFFFFFu; }
  friend bool operator==(VirtualNetworkID, VirtualNetworkID) = default;

 private:
  uint32_t vni_ = 0;
};

struct GeneveHeader {
  uint8_t Version = 0;
  uint16_t Protocol = 0;
  VirtualNetworkID VNI;
  bool Control = false;

  // Writes the 8 bytes; "short buffer", "VNI is unset", "version must be <= 3".
  base::Error Encode(std::span<uint8_t> b) const;
  // Reads the 8 bytes; options and reserved bits are not looked at. On error the record is
  // unchanged.
  base::Error Decode(std::span<const uint8_t> b);
};

}  // namespace net::packet
