// In-place rewrites of a decoded packet's source or destination address that repair every
// checksum covering it by incremental update, and record the old address for packet capture.
#pragma once

#include "base/netip/netip.h"
#include "net/packet/packet.h"

namespace net::packet::checksum {

// Rewrites the source address of p (same IP version) and its checksums; the port is kept.
void UpdateSrcAddr(Parsed& p, const base::netip::Addr& addr);
// Rewrites the destination address of p (same IP version) and its checksums.
void UpdateDstAddr(Parsed& p, const base::netip::Addr& addr);

}  // namespace net::packet::checksum
