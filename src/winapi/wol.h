// Sending a Wake-on-LAN magic packet: one UDP datagram of 6 bytes 0xff and 16 copies of the
// 6-byte MAC, from a local IPv4 address to an IPv4 address and port (port 0 included). The
// datagram goes out through a fresh raw socket (IP_HDRINCL, SO_BROADCAST) bound to the local
// address, so a limited broadcast leaves through the interface that owns that address.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace winapi {

inline constexpr size_t kMagicPacketSize = 102;

// The magic packet for mac.
std::array<uint8_t, kMagicPacketSize> MagicPacket(std::span<const uint8_t, 6> mac);

// Sends the magic packet for mac from local (IPv4) to remote (IPv4). "wol: bad MAC address" for
// a MAC that is not 6 bytes long, before anything is sent; "short write" when the kernel took
// less than the whole datagram; the socket's error otherwise.
base::Error SendMagicPacket(std::span<const uint8_t> mac, base::netip::Addr local,
                            base::netip::AddrPort remote);

}  // namespace winapi
