// Knobs, process-wide counters and small helpers shared by the magic socket's files.
#pragma once

#include <sched.h>

#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "envknob/envknob.h"
#include "types/opt/opt.h"
#include "util/clientmetric/clientmetric.h"

namespace wgengine::magicsock {

// Returned by operations on a closed socket.
inline const base::Error& errConnClosed = base::Sentinel("Conn closed");

// How long a VARU hand-off is polled after a value before its taker sleeps: a packet relayed to
// a peer is most often answered within that while, so exchanges back to back cost the hand-off
// no wake-up, while a lone packet (polling only follows values that come close together) costs
// no polling.
inline constexpr base::Duration kVaruHandoffPoll = 1000 * base::Microsecond;

// Polls ch for a value while poll says so; nullopt when none came by then, ch is closed and
// drained (*closed set) or stop() says so. The caller then blocks as it would have.
template <class T, class Stop>
std::optional<T> pollRecv(const base::Chan<T>& ch, const base::TrafficPoll& poll, bool* closed,
                          Stop stop) {
  for (;;) {
    if (auto v = ch.TryRecv(closed)) return v;
    if (*closed || stop() || !poll.Polling(base::MonoNanos())) return std::nullopt;
    // Any other thread ready to run here (often the one that is to send) goes first.
    sched_yield();
  }
}

// The magic socket's environment knobs, registered on first use.
struct knobs {
  envknob::Knob<bool> debugDisco;
  envknob::Knob<bool> debugPeerMap;
  envknob::Knob<bool> debugOmitLocalAddresses;
  envknob::Knob<bool> debugVARU;
  envknob::Knob<bool> debugReSTUNStopOnIdle;
  envknob::Knob<bool> debugAlwaysVARU;
  envknob::Knob<std::string> debugUseVARUAddr;
  envknob::Knob<bool> debugUseVARUHTTP;
  envknob::Knob<bool> debugEnableSilentDisco;
  envknob::Knob<bool> debugSendCallMeUnknownPeer;
  envknob::Knob<bool> debugBindSocket;
  envknob::Knob<int64_t> debugRingBufferMaxSizeBytes;
  envknob::Knob<types::opt::Bool> debugEnablePMTUD;
  envknob::Knob<bool> debugPMTUD;
  envknob::Knob<bool> debugNeverDirectUDP;
  envknob::Knob<base::Duration> discoPongIPv4Delay;
};
const knobs& K();

// The process-wide client metrics, made on first use.
struct counters {
  util::clientmetric::Metric* netmapNumPeers = nullptr;
  util::clientmetric::Metric* numVARUConns = nullptr;
  util::clientmetric::Metric* rebindCalls = nullptr;
  util::clientmetric::Metric* reSTUNCalls = nullptr;
  util::clientmetric::Metric* updateEndpoints = nullptr;
  util::clientmetric::Metric* sendVARUQueued = nullptr;
  util::clientmetric::Metric* sendVARUErrorChan = nullptr;
  util::clientmetric::Metric* sendVARUErrorClosed = nullptr;
  util::clientmetric::Metric* sendVARUErrorQueue = nullptr;
  util::clientmetric::Metric* sendVARUDropped = nullptr;
  util::clientmetric::Metric* sendUDPError = nullptr;
  util::clientmetric::Metric* sendPeerRelayError = nullptr;
  util::clientmetric::Metric* sendVARUError = nullptr;
  util::clientmetric::Metric* recvUDPErrorReachability = nullptr;
  util::clientmetric::Metric* recvUDPErrorUnknown = nullptr;
  util::clientmetric::Metric* sendData = nullptr;
  util::clientmetric::Metric* sendDataNetworkDown = nullptr;
  util::clientmetric::Metric* discoSendUDP = nullptr;
  util::clientmetric::Metric* discoSendVARU = nullptr;
  util::clientmetric::Metric* discoSentUDP = nullptr;
  util::clientmetric::Metric* discoSentVARU = nullptr;
  util::clientmetric::Metric* discoSentPing = nullptr;
  util::clientmetric::Metric* discoSentPong = nullptr;
  util::clientmetric::Metric* discoSentCallMeMaybe = nullptr;
  util::clientmetric::Metric* discoSentCallMeMaybeVia = nullptr;
  util::clientmetric::Metric* discoSentBindUDPRelayEndpoint = nullptr;
  util::clientmetric::Metric* discoSentBindUDPRelayEndpointAnswer = nullptr;
  util::clientmetric::Metric* discoSentAllocUDPRelayEndpointRequest = nullptr;
  util::clientmetric::Metric* discoLocalAllocUDPRelayEndpointRequest = nullptr;
  util::clientmetric::Metric* discoSentAllocUDPRelayEndpointResponse = nullptr;
  util::clientmetric::Metric* discoRecvBadPeer = nullptr;
  util::clientmetric::Metric* discoRecvBadKey = nullptr;
  util::clientmetric::Metric* discoRecvBadParse = nullptr;
  util::clientmetric::Metric* discoRecvUDP = nullptr;
  util::clientmetric::Metric* discoRecvVARU = nullptr;
  util::clientmetric::Metric* discoRecvPing = nullptr;
  util::clientmetric::Metric* discoRecvPong = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybe = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybeVia = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybeBadNode = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybeViaBadNode = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybeBadDisco = nullptr;
  util::clientmetric::Metric* discoRecvCallMeMaybeViaBadDisco = nullptr;
  util::clientmetric::Metric* discoRecvBindUDPRelayEndpointChallenge = nullptr;
  util::clientmetric::Metric* discoRecvAllocUDPRelayEndpointRequest = nullptr;
  util::clientmetric::Metric* discoRecvAllocUDPRelayEndpointRequestBadDisco = nullptr;
  util::clientmetric::Metric* discoRecvAllocUDPRelayEndpointResponseBadDisco = nullptr;
  util::clientmetric::Metric* discoRecvAllocUDPRelayEndpointResponse = nullptr;
  util::clientmetric::Metric* discoLocalAllocUDPRelayEndpointResponse = nullptr;
  util::clientmetric::Metric* discoRecvVARUPeerNotHere = nullptr;
  util::clientmetric::Metric* discoRecvVARUPeerGoneUnknown = nullptr;
  util::clientmetric::Metric* varuHomeChange = nullptr;
  util::clientmetric::Metric* varuHomeNoChangeNoControl = nullptr;
  util::clientmetric::Metric* varuHomeFallback = nullptr;
  util::clientmetric::Metric* varuStaleCleaned = nullptr;
  util::clientmetric::Metric* discoRecvBPFIPv4 = nullptr;
  util::clientmetric::Metric* discoRecvBPFIPv6 = nullptr;
  util::clientmetric::Metric* lkmpAdvertReceived = nullptr;
  util::clientmetric::Metric* lkmpAdvertApplied = nullptr;
  util::clientmetric::Metric* lkmpAdvertUnchanged = nullptr;
  util::clientmetric::Metric* lkmpAdvertSent = nullptr;
  util::clientmetric::Metric* lkmpAdvertError = nullptr;
  util::clientmetric::Metric* cachedPeerContactVARU = nullptr;
};
const counters& C();

// The label of the per-path user metrics.
struct pathLabel {
  std::string path;
  LK_RECORD(pathLabel, LK_FIELD(path));
};

// The elements of an optional list; empty when absent.
template <class T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& o) {
  static const std::vector<T> empty;
  return o ? *o : empty;
}

// Whether ch is closed (for a signal channel that is only ever closed, never sent on).
template <class T>
bool chanClosed(const base::Chan<T>& ch) {
  bool closed = false;
  (void)ch.TryRecv(&closed);
  return closed;
}

// Shortens a duration for log lines: ms under 1 s, minutes from 60 s, else seconds.
base::Duration simpleDur(base::Duration d);

}  // namespace wgengine::magicsock
