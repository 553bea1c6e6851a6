// Internals shared by the wrapper's files: counters, queue items, the per-peer table.
#pragma once

#include <memory>
#include <string>

#include "net/lktun/lktun.h"
#include "util/clientmetric/clientmetric.h"

namespace net::lktun {

struct Counters {
  util::clientmetric::Metric *inFromWG, *inFromWGDrop, *inFromWGDropFilter, *inFromWGDropSelfDisco;
  util::clientmetric::Metric *outToWG, *outToWGDrop, *outToWGDropFilter, *outToWGDropSelfDisco,
      *outToWGDropLKMP;
};
// The process-wide counters, registered on first use.
Counters& Metrics();

// One item of the outbound queue: a device batch in the poller's slab, or one injected packet.
// Items come from a pool, so injecting a packet allocates nothing once the pool is warm.
struct Wrapper::OutboundItem {
  static void* operator new(size_t n);
  static void operator delete(void* p);

  bool isInjected = false;
  // Device batch.
  base::Error err;
  int count = 0;
  // Injected packet: plain bytes or a stack buffer.
  std::vector<uint8_t> data;
  StackPacketBufferPtr packet;
};

// The node's own mesh addresses and the outbound peer-route table. Immutable once published.
struct PeerConfigTable {
  base::netip::Addr nativeAddr4, nativeAddr6;
  std::shared_ptr<const net::routemanager::Table> byIP;

  base::netip::Addr selectSrcIP(const base::netip::Addr& src, const base::netip::Addr& dst) const;
  base::netip::Addr mapDstIP(const base::netip::Addr& src, const base::netip::Addr& dst) const;
  std::string String() const;
};

// Source and destination translation of a parsed packet; null tables do nothing.
void snat(const PeerConfigTable* t, net::packet::Parsed& p);
void dnat(const PeerConfigTable* t, net::packet::Parsed& p);
bool outboundPacketIsJailed(const PeerConfigTable* t, const net::packet::Parsed& p);
bool inboundPacketIsJailed(const PeerConfigTable* t, const net::packet::Parsed& p);

// The TUN offload options of a stack packet buffer's segmentation options.
base::Result<wireguard::tun::GSOOptions> stackGSOToTunGSO(std::span<const uint8_t> pkt,
                                                          const StackPacketBuffer::GSO& o);
// Inverts the transport checksum field of a stack packet that asks for a checksum.
void invertGSOChecksum(std::span<uint8_t> pkt, const StackPacketBuffer::GSO& o);

// Waits until the adapter of luid reports up: on its IP-interface notifications, and on a poll
// every tick that gives up at the first tick past limit ("timeout waiting for TUN interface to
// come up"). Reads the status in the caller's network namespace.
base::Error waitInterfaceUp(uint64_t luid, base::Duration limit, const types::logger::Logf& logf,
                            base::Duration tick = 10 * base::Second);

}  // namespace net::lktun
