// The TUN wrapper: it stands between the tunnel adapter and the WireGuard device, implements
// the TUN device interface for the latter, and runs on every packet the hook chain, the packet
// filter, per-peer address translation and jailing, the in-band LKMP messages, injection by
// other components and the capture tap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "net/packet/packet.h"
#include "net/routemanager/table.h"
#include "syncs/syncs.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wireguard/tun/interrupt.h"
#include "wireguard/tun/offload.h"
#include "wireguard/tun/tun.h"

namespace net::lktun {

using wgengine::filter::Response;
using wireguard::tun::IoResult;
using wireguard::tun::ReadPacket;

// The error of a packet that an injection which may not wait found no room for.
extern const base::Error& ErrOutboundQueueFull;
// Injected packets that may not wait, queued at most.
inline constexpr size_t kNoWaitQueueLen = 128;

// The largest packet the wrapper injects or answers with.
inline constexpr size_t kMaxPacketSize = 1976;
// The largest super-packet (IP datagram with segmentation offload) a stack may inject.
inline constexpr size_t kMaxSuperPacketSize = 65535;
// Offset at which injected outbound packets are placed in the reader's buffer.
inline constexpr int kPacketStartOffset = 64;
// Headroom every packet written to the device has before it.
inline constexpr int WritePacketStartOffset = 16;

// Tunnel and wire MTUs.
using TUNMTU = uint32_t;
using WireMTU = uint32_t;
inline WireMTU TUNToWireMTU(TUNMTU m) { return m + 80; }
inline WireMTU SafeWireMTU() { return TUNToWireMTU(1280); }
// LK_DEBUG_MTU (capped at 1976), else 1280.
TUNMTU DefaultTUNMTU();

// Published on the bus client "net.lktun" when a peer advertises its disco key over LKMP.
struct DiscoKeyAdvertisement {
  base::netip::Addr Src;
  types::key::DiscoPublic Key;
  types::key::NodePublic From;  // the peer whose session decrypted the advertisement
};

// The userspace network stack's TCP segment coalescer (least of it): flushed once at the end
// of each batch.
class GRO {
 public:
  virtual ~GRO() = default;
  virtual void Flush() = 0;
};

// The userspace network stack's packet buffer (least of it): its three parts, its segmentation
// options, and release.
class StackPacketBuffer {
 public:
  virtual ~StackPacketBuffer() = default;
  virtual std::span<const uint8_t> NetworkHeader() const = 0;
  virtual std::span<const uint8_t> TransportHeader() const = 0;
  virtual std::span<const uint8_t> Data() const = 0;
  // Segmentation options: type 0 none, 1 TCP over IPv4, 2 TCP over IPv6.
  struct GSO {
    int Type = 0;
    bool NeedsCsum = false;
    uint16_t CsumOffset = 0;
    uint16_t MSS = 0;
    uint16_t L3HdrLen = 0;
    uint32_t MaxSize = 0;
  };
  virtual GSO Options() const = 0;
  size_t Size() const { return NetworkHeader().size() + TransportHeader().size() + Data().size(); }
};
using StackPacketBufferPtr = std::unique_ptr<StackPacketBuffer>;

class Wrapper;
struct PeerConfigTable;

// A hook: a verdict on a parsed packet. Drop and DropSilently end the chain.
using FilterFunc = std::function<Response(net::packet::Parsed&, Wrapper&)>;
// A hook that may hand over a segment coalescer to use from then on.
using GROFilterFunc =
    std::function<std::pair<Response, GRO*>(net::packet::Parsed&, Wrapper&, GRO*)>;

// Lookups the engine installs so the inbound path can tell which peer may speak for which
// address. Without them, disco-key advertisements and rejects are never credited.
struct PeerLookup {
  // Whether addr is one of the peer's own addresses (not a route it carries).
  std::function<bool(const types::key::NodePublic&, const base::netip::Addr&)> PeerOwnsIP;
  // The peer that this node sends packets for addr to; nullopt when none.
  std::function<std::optional<types::key::NodePublic>(const base::netip::Addr&)> PeerForIP;
};

// A rejected-connection notification (incoming, sent as an LKMP reject).
struct ConnRejectEvent {
  std::string Direction;  // "incoming"
  types::ipproto::Proto Proto;
  base::netip::AddrPort Src, Dst;
  std::string Reason;  // "acl" or "shields"
  std::string Source;  // "lkmp_sent"
};

class Wrapper final : public wireguard::tun::Device, public wireguard::tun::PeerWriter {
 public:
  // Wraps dev; the bus may be null (no advertisements are published), as may the registry.
  static std::unique_ptr<Wrapper> Wrap(types::logger::Logf logf,
                                       std::unique_ptr<wireguard::tun::Device> dev,
                                       util::usermetric::Registry* reg,
                                       std::shared_ptr<util::eventbus::Bus> bus);
  ~Wrapper() override;

  // Lets Read proceed. Called once.
  void Start();
  // Closes everything; the wrapped device's close error on the first call.
  base::Error Close() override;

  // Device interface. Write is WriteFromPeer from an unknown peer: nothing it carries is
  // credited to anyone.
  IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override;
  IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                 std::span<const uint8_t> verified = {}) override;
  // The inbound entry point: bufs were all decrypted from the peer with key from.
  IoResult WriteFromPeer(const wireguard::tun::PeerKey& from,
                         std::span<const std::span<uint8_t>> bufs, int offset,
                         std::span<const uint8_t> verified = {}) override;
  int FilterFromPeer(const wireguard::tun::PeerKey& from, std::span<std::span<uint8_t>> bufs,
                     int offset, std::span<uint8_t> verified) override;
  IoResult WriteFiltered(std::span<const std::span<uint8_t>> bufs, int offset,
                         std::span<const uint8_t> verified = {}) override;
  int BatchSize() override { return tdev_->BatchSize(); }
  base::Chan<wireguard::tun::Event> Events() override { return eventsOther_; }
  base::Chan<wireguard::tun::Event> EventsUpDown() { return eventsUpDown_; }
  base::Result<int> MTU() override { return tdev_->MTU(); }
  base::Result<std::string> Name() override { return tdev_->Name(); }
  wireguard::tun::Device& Unwrap() { return *tdev_; }

  // Injection. An outbound injection waits for room on the outbound queue, except from the
  // thread of a Read in progress: the reader is what drains that queue, so its own injections
  // (answers made by the outbound hooks) are queued apart without waiting, and dropped (counted
  // and logged) when that queue is full.
  base::Error InjectOutbound(std::vector<uint8_t> pkt);
  base::Error InjectOutboundPacketBuffer(StackPacketBufferPtr pkt);
  // The same as InjectOutboundPacketBuffer from any thread that must not wait for the reader
  // (a refusal sent from the packet path): ErrOutboundQueueFull when the packet was dropped.
  base::Error TryInjectOutboundPacketBuffer(StackPacketBufferPtr pkt);
  base::Error InjectInboundDirect(std::span<uint8_t> buf, int offset);
  base::Error InjectInboundCopy(std::span<const uint8_t> pkt);
  base::Error InjectInboundPacketBuffer(StackPacketBufferPtr pkt, std::span<uint8_t> scratch,
                                        std::span<ReadPacket> scratchPkts,
                                        std::span<std::span<uint8_t>> scratchBufs);

  // Setters; atomic, safe while packets flow.
  void SetFilter(std::shared_ptr<const wgengine::filter::Filter> f) { filter_.Store(std::move(f)); }
  std::shared_ptr<const wgengine::filter::Filter> GetFilter() const { return filter_.Load(); }
  void SetJailedFilter(std::shared_ptr<const wgengine::filter::Filter> f) {
    jailedFilter_.Store(std::move(f));
  }
  std::shared_ptr<const wgengine::filter::Filter> GetJailedFilter() const {
    return jailedFilter_.Load();
  }
  void InstallCaptureHook(net::packet::CaptureCallback cb);
  void SetConnRejectCallback(std::function<void(const ConnRejectEvent&)> cb);
  void SetDiscoKey(const types::key::DiscoPublic& k) { discoKey_.Store(k); }
  // The node's own mesh addresses and the route manager's outbound table; no table (or no
  // valid address) clears translation and jailing.
  void SetPeerRoutes(const base::netip::Addr& own4, const base::netip::Addr& own6,
                     std::shared_ptr<const net::routemanager::Table> table);

  // Monotonic time since the last packet activity.
  base::Duration IdleDuration() const;
  void ProbeLocks();

  // Hook slots; set before traffic flows.
  FilterFunc PreFilterPacketInboundFromWireGuard;
  FilterFunc PostFilterPacketInboundFromWireGuardAppConnector;
  GROFilterFunc PostFilterPacketInboundFromWireGuard;
  GROFilterFunc PreFilterPacketOutboundToWireGuardNetstackIntercept;
  FilterFunc PreFilterPacketOutboundToWireGuardEngineIntercept;
  FilterFunc PreFilterPacketOutboundToWireGuardAppConnectorIntercept;
  FilterFunc PostFilterPacketOutboundToWireGuard;
  std::function<void(const net::packet::LKMPPongReply&)> OnLKMPPongReceived;
  std::function<bool(const net::packet::Parsed&)> OnICMPEchoResponseReceived;
  std::function<void(const net::packet::LarkspireRejectedHeader&)> OnUnmappedTransitIPMessage;
  std::function<std::optional<uint16_t>(const base::netip::Addr&)> PeerAPIPort;
  PeerLookup Peers;

 private:
  friend struct PeerConfigTable;
  struct OutboundItem;

  Wrapper() = default;
  void pumpEvents();
  void pollVector(size_t slabLen, size_t listLen);
  // Read over a device that can be interrupted: in the caller's thread, in place.
  IoResult readDirect(std::span<uint8_t> buf, std::span<ReadPacket> pkts);
  // Read over any other device: batches the poller thread read into slab_.
  IoResult readPolled(std::span<uint8_t> buf, std::span<ReadPacket> pkts);
  // Runs the outbound hooks and filter on the r.n packets in from (at in), keeping the accepted
  // ones at their offsets in buf, described from pkts[0] on; in may be pkts and from buf.
  IoResult filterOutboundBatch(std::span<uint8_t> from, std::span<const ReadPacket> in, IoResult r,
                               std::span<uint8_t> buf, std::span<ReadPacket> pkts);
  bool awaitStart();
  void sendBufferConsumed();
  // Queues a device batch or an injected packet; mayWait false (or a call from a reader's own
  // thread) takes the queue that never waits.
  bool sendVectorOutbound(std::unique_ptr<OutboundItem> item, bool mayWait = true);
  base::Error injectPacketBuffer(StackPacketBufferPtr pkt, bool mayWait);
  // The next queued injected packet, nowait queue first.
  std::optional<std::unique_ptr<OutboundItem>> tryInjected();
  void noteActivity();
  bool isSelfDisco(const net::packet::Parsed& p) const;
  IoResult injectedRead(OutboundItem& item, std::span<uint8_t> buf, std::span<ReadPacket> pkts);
  std::pair<Response, GRO*> filterPacketOutboundToWireGuard(net::packet::Parsed& p,
                                                            const PeerConfigTable* pc, GRO* gro);
  std::pair<Response, GRO*> filterPacketInboundFromWireGuard(
      net::packet::Parsed& p, const net::packet::CaptureCallback* capture,
      const PeerConfigTable* pc, GRO* gro, const types::key::NodePublic* from);
  IoResult writeFrom(const types::key::NodePublic* from, std::span<const std::span<uint8_t>> bufs,
                     int offset, std::span<const uint8_t> verified);
  // Filters bufs in place, keeping the accepted at the front with their marks; returns how many.
  size_t filterFrom(const types::key::NodePublic* from, std::span<std::span<uint8_t>> bufs,
                    int offset, std::span<uint8_t> verified);
  IoResult writeKept(std::span<const std::span<uint8_t>> kept, int offset,
                     std::span<const uint8_t> verified);
  void injectOutboundPong(const net::packet::Parsed& p, const std::array<uint8_t, 8>& data);
  void answerServicePing(const net::packet::Parsed& p);

  types::logger::Logf logf_, limitedLogf_;
  std::unique_ptr<wireguard::tun::Device> tdev_;
  std::atomic<bool> started_{false};
  base::Chan<std::monostate> startCh_;
  base::Once closeOnce_;
  base::Error closeErr_;
  std::atomic<bool> closeReported_{false};
  std::atomic<int64_t> lastActivity_{0};
  syncs::AtomicValue<types::key::DiscoPublic> discoKey_;
  syncs::AtomicValue<std::shared_ptr<const PeerConfigTable>> peerConfig_;
  std::once_flag startPollingOnce_;
  base::Mutex bufferConsumedMu_;  // guards sends into bufferConsumed_ against its closing
  bool bufferConsumedClosed_ = false;
  base::Chan<std::monostate> bufferConsumed_;
  base::Chan<std::monostate> closed_;
  // Set by Close before closed_ is signalled: injections from then on are dropped.
  std::atomic<bool> closing_{false};
  // The outbound queue: device batches of the poller and the injected packets of other threads,
  // which wait for room (holding no lock) until Read takes them or closed_ is signalled. Never
  // closed, so that a waiting sender cannot race Close.
  base::Chan<std::unique_ptr<OutboundItem>> vectorOutbound_;
  // Injected packets that may not wait: those of a reader's own thread and the Try injections.
  // Read takes these first.
  base::Chan<std::unique_ptr<OutboundItem>> nowaitOutbound_;
  // The wrapped device's wake, when it has one: Read then reads it directly and the two queues
  // carry only injected packets, whose number waiting injectedWaiting_ counts.
  wireguard::tun::ReadInterrupter* interrupter_ = nullptr;
  std::atomic<int> injectedWaiting_{0};
  base::Chan<wireguard::tun::Event> eventsUpDown_, eventsOther_;
  syncs::AtomicValue<std::shared_ptr<const wgengine::filter::Filter>> filter_, jailedFilter_;
  syncs::AtomicValue<std::shared_ptr<const net::packet::CaptureCallback>> captureHook_;
  syncs::AtomicValue<std::shared_ptr<const std::function<void(const ConnRejectEvent&)>>>
      connReject_;
  metrics::MultiLabelMap<util::usermetric::DropLabels>* inboundDropped_ = nullptr;
  metrics::MultiLabelMap<util::usermetric::DropLabels>* outboundDropped_ = nullptr;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::shared_ptr<util::eventbus::Publisher<DiscoKeyAdvertisement>> discoKeyAdvertisementPub_;
  std::vector<uint8_t> slab_;  // the poller's read buffer
  std::vector<ReadPacket> slabPkts_;
  std::jthread pump_, poller_;
};

// The process-wide counters by name ("lktun_in_from_wg", ...), for tests and debug pages.
int64_t CounterValue(std::string_view name);

// A device that reads nothing and swallows writes, for running without an adapter.
std::unique_ptr<wireguard::tun::Device> NewFake();
// Whether d is the fake device.
bool IsFakeTun(wireguard::tun::Device& d);

// Creates the adapter (fixed GUID, DefaultTUNMTU) and waits until it is up; the device and
// its interface name in braced GUID form.
base::Result<std::pair<std::unique_ptr<wireguard::tun::Device>, std::string>> New(
    types::logger::Logf logf, const std::string& name);

}  // namespace net::lktun
