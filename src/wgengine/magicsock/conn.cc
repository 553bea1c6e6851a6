// The magic socket's record: construction, lifecycle, knobs, metrics, the private key and
// peer-wide switches, and status.
#include "wgengine/magicsock/conn.h"

#include <cmath>

#include "base/clock.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/workerpool.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/ping/ping.h"
#include "util/clientmetric/clientmetric.h"
#include "util/cloudinfo/cloudinfo.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

// ---- knobs and process-wide metrics ------------------------------------------------------------

const knobs& K() {
  // Built on the first call, once even if threads race for it, and shared by later calls.
  // Designated initialisers must follow the declaration order of the members, so a new knob needs
  // the matching position here.
  static const knobs k{
      .debugDisco = envknob::RegisterBool("LK_DEBUG_DISCO"),
      .debugPeerMap = envknob::RegisterBool("LK_DEBUG_MAGICSOCK_PEERMAP"),
      .debugOmitLocalAddresses = envknob::RegisterBool("LK_DEBUG_OMIT_LOCAL_ADDRS"),
      .debugVARU = envknob::RegisterBool("LK_DEBUG_VARU"),
      .debugReSTUNStopOnIdle = envknob::RegisterBool("LK_DEBUG_RESTUN_STOP_ON_IDLE"),
      .debugAlwaysVARU = envknob::RegisterBool("LK_DEBUG_ALWAYS_USE_VARU"),
      .debugUseVARUAddr = envknob::RegisterString("LK_DEBUG_USE_VARU_ADDR"),
      .debugUseVARUHTTP = envknob::RegisterBool("LK_DEBUG_USE_VARU_HTTP"),
      .debugEnableSilentDisco = envknob::RegisterBool("LK_DEBUG_ENABLE_SILENT_DISCO"),
      .debugSendCallMeUnknownPeer = envknob::RegisterBool("LK_DEBUG_SEND_CALLME_UNKNOWN_PEER"),
      .debugBindSocket = envknob::RegisterBool("LK_DEBUG_MAGICSOCK_BIND_SOCKET"),
      .debugRingBufferMaxSizeBytes =
          envknob::RegisterInt("LK_DEBUG_MAGICSOCK_RING_BUFFER_MAX_SIZE_BYTES"),
      .debugEnablePMTUD = envknob::RegisterOptBool("LK_DEBUG_ENABLE_PMTUD"),
      .debugPMTUD = envknob::RegisterBool("LK_DEBUG_PMTUD"),
      .debugNeverDirectUDP = envknob::RegisterBool("LK_DEBUG_NEVER_DIRECT_UDP"),
      .discoPongIPv4Delay = envknob::RegisterDuration("LK_DISCO_PONG_IPV4_DELAY"),
  };
  return k;
}

namespace {

using util::clientmetric::NewCounter;
using util::clientmetric::NewGauge;

// The aggregate client metrics, in the order of the per-Conn members they sum.
struct aggregates {
  // A Conn registers its own atomics with these in registerMetrics, so one aggregate carries the
  // total over the live Conns of the process.
  util::clientmetric::AggregateCounter* sendUDP =
      util::clientmetric::NewAggregateCounter("magicsock_send_udp");
  util::clientmetric::AggregateCounter* sendPeerRelay =
      util::clientmetric::NewAggregateCounter("magicsock_send_peer_relay");
  util::clientmetric::AggregateCounter* sendVARU =
      util::clientmetric::NewAggregateCounter("magicsock_send_varu");
  // recv_data, send_data, recv_data_bytes, send_data_bytes; by path in kPaths order.
  std::array<std::array<util::clientmetric::AggregateCounter*, 5>, 4> byPath;
};

// This order is shared by byPath, the aggregate names and the label list in registerMetrics.
// Changing it in one place alone would credit traffic to the wrong path.
constexpr std::array<std::string_view, 5> kPaths = {"varu", "ipv4", "ipv6", "peer_relay_ipv4",
                                                    "peer_relay_ipv6"};

aggregates& A() {
  // Held through a pointer that is never freed, so a Conn closed late in process exit can still
  // unregister its counters.
  static aggregates* a = [] {
    auto* r = new aggregates;
    constexpr std::array<std::string_view, 4> bases = {
        "magicsock_recv_data_", "magicsock_send_data_", "magicsock_recv_data_bytes_",
        "magicsock_send_data_bytes_"};
    // Four name stems times five paths make twenty aggregates; byPath[2][1], for example, is
    // magicsock_recv_data_bytes_ipv4.
    for (size_t b = 0; b < bases.size(); b++)
      for (size_t p = 0; p < kPaths.size(); p++)
        r->byPath[b][p] =
            util::clientmetric::NewAggregateCounter(std::string(bases[b]) + std::string(kPaths[p]));
    return r;
  }();
  return *a;
}

// The 20 traffic counters of m, as [inbound packets, outbound packets, inbound bytes, outbound
// bytes] by path in kPaths order.
std::array<std::array<std::atomic<int64_t>*, 5>, 4> byPath(connMetrics& m) {
  // The pointers lead into m and own nothing. The rows must stay in the order of the name stems in
  // A() and of the families in registerMetrics: row 1 is outbound packets in all three.
  return {{
      {&m.inboundPacketsVARUTotal, &m.inboundPacketsIPv4Total, &m.inboundPacketsIPv6Total,
       &m.inboundPacketsPeerRelayIPv4Total, &m.inboundPacketsPeerRelayIPv6Total},
      {&m.outboundPacketsVARUTotal, &m.outboundPacketsIPv4Total, &m.outboundPacketsIPv6Total,
       &m.outboundPacketsPeerRelayIPv4Total, &m.outboundPacketsPeerRelayIPv6Total},
      {&m.inboundBytesVARUTotal, &m.inboundBytesIPv4Total, &m.inboundBytesIPv6Total,
       &m.inboundBytesPeerRelayIPv4Total, &m.inboundBytesPeerRelayIPv6Total},
      {&m.outboundBytesVARUTotal, &m.outboundBytesIPv4Total, &m.outboundBytesIPv6Total,
       &m.outboundBytesPeerRelayIPv4Total, &m.outboundBytesPeerRelayIPv6Total},
  }};
}

}  // namespace

const counters& C() {
  // The Conn constructor calls this, so the metrics are registered before a Conn carries traffic.
  // The object is never freed, which keeps the returned reference good for threads still counting
  // at exit.
  static const counters* c = [] {
    auto* r = new counters;
    r->netmapNumPeers = NewGauge("magicsock_netmap_num_peers");
    r->numVARUConns = NewGauge("magicsock_num_varu_conns");
    (void)defaultEndpointClientMetrics();  // magicsock_max_peer_mtu_probed and friends
    r->rebindCalls = NewCounter("magicsock_rebind_calls");
    r->reSTUNCalls = NewCounter("magicsock_restun_calls");
    r->updateEndpoints = NewCounter("magicsock_update_endpoints");
    r->sendVARUQueued = NewCounter("magicsock_send_varu_queued");
    r->sendVARUErrorChan = NewCounter("magicsock_send_varu_error_chan");
    r->sendVARUErrorClosed = NewCounter("magicsock_send_varu_error_closed");
    r->sendVARUErrorQueue = NewCounter("magicsock_send_varu_error_queue");
    r->sendVARUDropped = NewCounter("magicsock_send_varu_dropped");
    r->sendUDPError = NewCounter("magicsock_send_udp_error");
    r->sendPeerRelayError = NewCounter("magicsock_send_peer_relay_error");
    r->sendVARUError = NewCounter("magicsock_send_varu_error");
    r->recvUDPErrorReachability = NewCounter("magicsock_recv_udp_error_reachability");
    r->recvUDPErrorUnknown = NewCounter("magicsock_recv_udp_error_unknown");
    r->sendData = NewCounter("magicsock_send_data");
    r->sendDataNetworkDown = NewCounter("magicsock_send_data_network_down");
    r->discoSendUDP = NewCounter("magicsock_disco_send_udp");
    r->discoSendVARU = NewCounter("magicsock_disco_send_varu");
    r->discoSentUDP = NewCounter("magicsock_disco_sent_udp");
    r->discoSentVARU = NewCounter("magicsock_disco_sent_varu");
    r->discoSentPing = NewCounter("magicsock_disco_sent_ping");
    r->discoSentPong = NewCounter("magicsock_disco_sent_pong");
    r->discoSentCallMeMaybe = NewCounter("magicsock_disco_sent_callmemaybe");
    r->discoSentCallMeMaybeVia = NewCounter("magicsock_disco_sent_callmemaybevia");
    r->discoSentBindUDPRelayEndpoint = NewCounter("magicsock_disco_sent_bind_udp_relay_endpoint");
    r->discoSentBindUDPRelayEndpointAnswer =
        NewCounter("magicsock_disco_sent_bind_udp_relay_endpoint_answer");
    r->discoSentAllocUDPRelayEndpointRequest =
        NewCounter("magicsock_disco_sent_alloc_udp_relay_endpoint_request");
    r->discoLocalAllocUDPRelayEndpointRequest =
        NewCounter("magicsock_disco_local_alloc_udp_relay_endpoint_request");
    r->discoSentAllocUDPRelayEndpointResponse =
        NewCounter("magicsock_disco_sent_alloc_udp_relay_endpoint_response");
    r->discoRecvBadPeer = NewCounter("magicsock_disco_recv_bad_peer");
    r->discoRecvBadKey = NewCounter("magicsock_disco_recv_bad_key");
    r->discoRecvBadParse = NewCounter("magicsock_disco_recv_bad_parse");
    r->discoRecvUDP = NewCounter("magicsock_disco_recv_udp");
    r->discoRecvVARU = NewCounter("magicsock_disco_recv_varu");
    r->discoRecvPing = NewCounter("magicsock_disco_recv_ping");
    r->discoRecvPong = NewCounter("magicsock_disco_recv_pong");
    r->discoRecvCallMeMaybe = NewCounter("magicsock_disco_recv_callmemaybe");
    r->discoRecvCallMeMaybeVia = NewCounter("magicsock_disco_recv_callmemaybevia");
    r->discoRecvCallMeMaybeBadNode = NewCounter("magicsock_disco_recv_callmemaybe_bad_node");
    r->discoRecvCallMeMaybeViaBadNode = NewCounter("magicsock_disco_recv_callmemaybevia_bad_node");
    r->discoRecvCallMeMaybeBadDisco = NewCounter("magicsock_disco_recv_callmemaybe_bad_disco");
    r->discoRecvCallMeMaybeViaBadDisco =
        NewCounter("magicsock_disco_recv_callmemaybevia_bad_disco");
    r->discoRecvBindUDPRelayEndpointChallenge =
        NewCounter("magicsock_disco_recv_bind_udp_relay_endpoint_challenge");
    r->discoRecvAllocUDPRelayEndpointRequest =
        NewCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_request");
    r->discoRecvAllocUDPRelayEndpointRequestBadDisco =
        NewCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco");
    r->discoRecvAllocUDPRelayEndpointResponseBadDisco =
        NewCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco");
    r->discoRecvAllocUDPRelayEndpointResponse =
        NewCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_response");
    r->discoLocalAllocUDPRelayEndpointResponse =
        NewCounter("magicsock_disco_local_alloc_udp_relay_endpoint_response");
    r->discoRecvVARUPeerNotHere = NewCounter("magicsock_disco_recv_varu_peer_not_here");
    r->discoRecvVARUPeerGoneUnknown = NewCounter("magicsock_disco_recv_varu_peer_gone_unknown");
    r->varuHomeChange = NewCounter("varu_home_change");
    r->varuHomeNoChangeNoControl = NewCounter("varu_home_no_change_no_control");
    r->varuHomeFallback = NewCounter("varu_home_fallback");
    r->varuStaleCleaned = NewCounter("varu_stale_cleaned");
    r->discoRecvBPFIPv4 = NewCounter("magicsock_disco_recv_bpf_ipv4");
    r->discoRecvBPFIPv6 = NewCounter("magicsock_disco_recv_bpf_ipv6");
    r->lkmpAdvertReceived = NewCounter("magicsock_lkmp_disco_key_advertisement_received");
    r->lkmpAdvertApplied = NewCounter("magicsock_lkmp_disco_key_advertisement_applied");
    r->lkmpAdvertUnchanged = NewCounter("magicsock_lkmp_disco_key_advertisement_unchanged");
    r->lkmpAdvertSent = NewCounter("magicsock_lkmp_disco_key_advertisement_sent");
    r->lkmpAdvertError = NewCounter("magicsock_lkmp_disco_key_advertisement_error");
    r->cachedPeerContactVARU = NewCounter("magicsock_cached_peer_contact_varu");
    (void)A();
    return r;
  }();
  return *c;
}

// ---- disco key holder ---------------------------------------------------------------------------

void discoAtomic::Set(const types::key::DiscoPrivate& k) {
  // The new pair is completed before it is stored, so a reader that loads the pointer gets a
  // private key, public key and short text that belong together, even while the key is being
  // replaced.
  auto p = std::make_shared<discoKeyPair>();
  p->priv = k;
  p->pub = k.Public();
  p->shortText = p->pub.ShortString();
  pair_.Store(std::move(p));
}

// ---- construction and lifecycle -----------------------------------------------------------------

Conn::Conn() : fallbackSeed_(base::RandUint64()) {
  (void)C();
  (void)K();
  // A random key goes in first, so a pair is present from construction on; NewConn replaces it
  // when ForceDiscoKey is set.
  discoAtomic_.Set(types::key::NewDisco());
  initializedAt_.store(lktime::mono::Now().Nanos());
  // Holds an empty key instead of null, because publicKeyAtomic() dereferences the pointer and may
  // be called before SetPrivateKey.
  publicKeyAtomic_.Store(std::make_shared<const types::key::NodePublic>());
}

base::Result<std::unique_ptr<Conn>> Conn::NewConn(Options opts) {
  // The order of the steps below matters. The publishers, the monitor and the port mapper must
  // exist before the first bind, because the bind's callback uses them; the net checker comes
  // after it, as its packets leave through the bound sockets. Missing event bus or monitor comes
  // back as an error, while a missing logger or metrics registry goes to base::Fatal.
  if (!opts.NetMon)
    return base::Unexpected(base::NewError("magicsock.Options.NetMon must be non-nil"));
  if (!opts.EventBus)
    return base::Unexpected(base::NewError("magicsock.Options.EventBus must be non-nil"));
  if (!opts.Logf) base::Fatal("must provide magicsock.Options.logf");
  if (opts.Metrics == nullptr) base::Fatal("must provide magicsock.Options.Metrics");

  std::unique_ptr<Conn> c(new Conn());
  if (!opts.ForceDiscoKey.IsZero()) c->discoAtomic_.Set(opts.ForceDiscoKey);

  c->eventBus_ = opts.EventBus;
  c->port_.store(opts.Port);
  // Missing endpoint and VARU callbacks become functions that do nothing, so they can be called
  // without a test. idleFunc_ is stored as given and may be empty.
  c->epFunc_ = opts.EndpointsFunc ? std::move(opts.EndpointsFunc)
                                  : [](const std::vector<larkcfg::Endpoint>&) {};
  c->varuActiveFunc_ = opts.VARUActiveFunc ? std::move(opts.VARUActiveFunc) : [] {};
  c->idleFunc_ = std::move(opts.IdleFunc);
  c->testOnlyPacketListener_ = std::move(opts.TestOnlyPacketListener);
  c->onVARURecv_ = std::move(opts.OnVARURecv);
  c->logf_ = opts.Logf;

  c->eventClient_ = c->eventBus_->Client("magicsock.Conn");
  c->allocRelayEndpointPub_ = util::eventbus::Publish<UDPRelayAllocReq>(c->eventClient_);
  c->portUpdatePub_ = util::eventbus::Publish<PortUpdate>(c->eventClient_);
  c->homeVARUChangedPub_ = util::eventbus::Publish<HomeVARUChanged>(c->eventClient_);
  // The callbacks below capture this address. It stays right when the unique_ptr is returned or
  // turned into a shared_ptr, since only the ownership moves and not the Conn.
  Conn* self = c.get();
  c->allocRespSub_ = util::eventbus::SubscribeFunc<UDPRelayAllocResp>(
      c->eventClient_, std::function<void(UDPRelayAllocResp)>(
                           [self](UDPRelayAllocResp r) { self->onUDPRelayAllocResp(r); }));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  c->connCtx_ = ctx;
  c->connCtxCancel_ = cancel;
  c->donec_ = ctx.Done();

  c->netMon_ = opts.NetMon;
  c->health_ = opts.HealthTracker;
  c->varuAppName_ = opts.VARUAppName;
  c->extraRootCAs_ = std::move(opts.ExtraRootCAs);
  c->controlKnobs_ = opts.ControlKnobs;
  c->getPeerByKey_ = std::move(opts.PeerByKeyFunc);
  c->relayManager_ = std::make_unique<relayManager>(self);
  c->cloudInfo_ = util::cloudinfo::CloudInfo::New(c->logf_);

  // The port mapper exists before the first bind, which tells it the local port.
  if (!opts.DisablePortMapper && c->netMon_) {
    // The port mapper comes from a hook that may not be set. portMapper_ then stays null, as it
    // does with DisablePortMapper, so later users test it before calling it.
    if (auto newPortMapper = net::portmapper::portmappertype::HookNewPortMapper.GetOk()) {
      auto pmLogf = net::netmon::LinkChangeLogLimiter(
          ctx, types::logger::WithPrefix(c->logf_, "portmapper: "), *c->netMon_);
      std::function<bool()> disableUPnP;
      if (auto* knobs = c->controlKnobs_) {
        // The knob is read at each call, so a change made after construction is seen. The knobs
        // object is held by bare pointer and must outlive the port mapper.
        disableUPnP = [knobs] { return knobs->DisableUPnP.load(); };
      }
      c->portMapper_ = (*newPortMapper)(pmLogf, c->eventBus_, c->netMon_, disableUPnP,
                                        [self] { return self->onlyTCP443_.load(); });
      c->portMapSub_ = util::eventbus::SubscribeFunc<net::portmapper::portmappertype::Mapping>(
          c->eventClient_, std::function<void(net::portmapper::portmappertype::Mapping)>(
                               [self](net::portmapper::portmappertype::Mapping) {
                                 // The mapping itself is ignored; the event only prompts a new
                                 // ReSTUN.
                                 self->ReSTUN("portmap-changed");
                               }));
    }
  }

  if (base::Error err = c->rebind(currentPortFate::keepCurrentPort)) {
    // Close copes with a Conn built only this far: metrics_ is still null, which deregisterMetrics
    // accepts. The destructor calls Close again, and that second call returns early because
    // closed_ is set.
    c->Close();
    return base::Unexpected(err);
  }

  c->netChecker_ = std::make_unique<net::netcheck::Client>();
  c->netChecker_->Logf = types::logger::WithPrefix(c->logf_, "netcheck: ");
  c->netChecker_->NetMon = c->netMon_;
  c->netChecker_->SendPacket = [self](std::span<const uint8_t> b, base::netip::AddrPort dst) {
    return self->sendUDPNetcheck(b, dst);
  };
  // Reads the IN_LK_TEST environment variable once, when the Conn is built; changing it later has
  // no effect on this checker.
  c->netChecker_->SkipExternalNetwork = envknob::Bool("IN_LK_TEST");
  c->netChecker_->UseDNSCache = true;
  c->netChecker_->PortMapper = c->portMapper_;

  c->registerMetrics(opts.Metrics);
  c->logf_("magicsock: disco key = %v", c->discoAtomic_.Short());
  return c;
}

Conn::~Conn() {
  // Closing comes first so that sockets, timers and relays stop while the members they use still
  // exist. The wait further down catches tasks that were queued after the wait inside Close.
  Close();
  {
    std::lock_guard lk(life_->mu);
    life_->alive = false;
  }
  tasks_.Wait();
  // Endpoints the device still holds may reach the relay manager until here.
  relayManager_.reset();
}

BindOptions Conn::bindOptions(currentPortFate fate) {
  // Filled afresh for each bind, so the preferred port and the knobs are the current ones. onBound
  // captures this, so the options must not outlive the Conn.
  BindOptions o;
  o.preferredPort = uint16_t(port_.load());
  o.fate = fate;
  o.batchSize = kMaxBatchSize;
  o.alwaysUseRelay = K().debugAlwaysVARU();
  o.debug = K().debugBindSocket();
  o.listen = testOnlyPacketListener_;
  // The monitor's socket policy pins each socket to the default route's interface and marks it
  // as the daemon's: with an exit node, the tunnel's routes and the kill switch let it pass.
  if (netMon_) o.control = net::netns::Listener(logf_, netMon_).Control;
  o.health = health_;
  o.logf = logf_;
  o.onBound = [this](uint16_t port, std::string_view network) {
    // Only the IPv4 port goes to the port mapper, while a PortUpdate is published for whichever
    // network was bound.
    if (portMapper_ && network == "udp4") portMapper_->SetLocalPort(port);
    portUpdatePub_->Publish(PortUpdate{port, std::string(network)});
  };
  return o;
}

base::Error Conn::rebind(currentPortFate fate) {
  return rebindSockets(pconn4_, pconn6_, bindOptions(fate));
}

void Conn::Rebind() {
  C().rebindCalls->Add(1);
  // A failed bind is logged and ends the call here, so the relay check and the endpoint resets of
  // afterRebind happen only after success.
  if (base::Error err = rebind(currentPortFate::keepCurrentPort)) {
    logf_("%v", err);
    return;
  }
  afterRebind();
}

void Conn::afterRebind() {
  std::vector<base::netip::Prefix> ips;
  std::string defIf;
  if (auto st = netMon_ ? netMon_->InterfaceState() : nullptr) {
    defIf = st->DefaultRouteInterface;
    if (auto it = st->InterfaceIPs.find(defIf); it != st->InterfaceIPs.end()) ips = it->second;
  }
  logf_("Rebind; defIf=%q, ips=%v", defIf, ips);
  // Without monitor state, or when the default interface has no addresses, the list is empty and
  // the relay connections are left alone. The endpoints are still told that connectivity changed.
  if (!ips.empty()) maybeCloseVARUsOnRebind(ips);
  resetEndpointStates();
}

void Conn::maybeRebindOnError(const base::Error& err) {
  std::string why;
  // The throttle decides from the error and the time whether a rebind is due. It also fills in
  // why, which becomes the reason passed to ReSTUN.
  if (!rebindThrottle_.Allow(err, base::Now(), logf_, &why)) return;
  // Rebinding takes mu_ and every endpoint's lock and replaces the sockets: it runs on a task of
  // its own, not on the packet path whose send failed.
  goTask([this, why] {
    // Close may have begun between queueing and running, and a rebind now would open sockets
    // during the shutdown.
    if (closing_.load()) return;
    Rebind();
    ReSTUN(why);
  });
}

void Conn::goTask(std::function<void()> fn) {
  // Counted before it is submitted, so a wait on tasks_ cannot slip through between the two steps.
  // Those waits, in Close and in the destructor, keep the captured this valid. The work runs on a
  // pool thread without the caller's locks, so code holding mu_ can queue work that takes mu_.
  tasks_.Add(1);
  base::WorkerPool::Shared().Submit([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
}

base::Result<std::shared_ptr<EngineConn>> Conn::NewEngineConn(EngineConnOptions e) {
  Options o;
  o.EventBus = std::move(e.EventBus);
  o.Logf = std::move(e.Logf);
  o.Port = e.Port;
  o.EndpointsFunc = std::move(e.EndpointsFunc);
  o.VARUActiveFunc = std::move(e.VARUActiveFunc);
  o.IdleFunc = std::move(e.IdleFunc);
  o.NetMon = std::move(e.NetMon);
  // Passed on as a bare pointer, so the tracker needs another owner for as long as the Conn uses
  // it.
  o.HealthTracker = e.HealthTracker.get();
  o.Metrics = e.Metrics;
  o.VARUAppName = std::move(e.VARUAppName);
  o.ExtraRootCAs = std::move(e.ExtraRootCAs);
  o.ControlKnobs = e.ControlKnobs;
  o.PeerByKeyFunc = std::move(e.PeerByKeyFunc);
  if (e.ForceDiscoKey) o.ForceDiscoKey = *e.ForceDiscoKey;
  o.OnVARURecv = std::move(e.OnVARURecv);
  auto c = NewConn(std::move(o));
  if (!c) return base::Unexpected(c.error());
  return std::shared_ptr<EngineConn>(std::move(*c));
}

base::Error Conn::Close() {
  // Shutdown runs in stages: the event client is closed, the endpoints are collected under mu_ and
  // reset without it, then mu_ is taken again to mark the Conn closed and shut the relays and
  // sockets. closing_ is set in the first stage and already turns away queued rebinds; closed_
  // follows in the second.
  if (eventClient_) eventClient_->Close();
  std::vector<std::shared_ptr<endpoint>> eps;
  {
    std::unique_lock lk(mu_);
    if (closed_) return nullptr;
    closing_.store(true);
    if (varuCleanupTimerArmed_ && varuCleanupTimer_) varuCleanupTimer_->Stop();
    stopPeriodicReSTUNTimerLocked();
    // Copies the shared pointers, so the endpoints stay alive and can be walked once mu_ is
    // released, even if the map changes.
    peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) { eps.push_back(ep); });
  }
  // stopAndReset waits for the endpoint's timers, whose callbacks may take mu_.
  for (auto& ep : eps) ep->stopAndReset();
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    if (connCtxCancel_) connCtxCancel_();
    closeAllVaruLocked("conn-close");
    pconn6_.Close();
    pconn4_.Close();
    // The first VARU connect attempt opens varuStarted_ whatever its outcome.
    muCond_.wait(lk, [&] {
      // Waits for a running endpoint update and, if a VARU connect was ever begun, for
      // varuStarted_ to open. The wait releases mu_ so that this work can finish, and the
      // condition is tested again on each wake-up.
      return !endpointsUpdateActive_ && (!varuEverConnected_ || chanClosed(varuStarted_));
    });
  }
  // Pending tasks (pong sends, refreshes) end quickly once closed_ is set.
  tasks_.Wait();
  netInfoQueue_.Shutdown();
  if (portMapper_) portMapper_->Close();
  wgPingerOnce_.Do([] {});  // no pinger is made after Close
  if (icmp_) icmp_->Close();
  std::lock_guard lk(mu_);
  // Left to the end, after the sockets are closed and the tasks are done, so traffic counted
  // during shutdown still reaches the aggregates.
  deregisterMetrics();
  return nullptr;
}

void Conn::SetNetworkUp(bool up) {
  std::lock_guard lk(mu_);
  if (networkUp_.load() == up) return;
  logf_("magicsock: SetNetworkUp(%v)", up);
  // Stored before goVaruConnect is called, so whatever it starts finds networkDown() already
  // answering for the new state. A repeated call with the same value returned above, which avoids
  // closing or reconnecting relays for nothing.
  networkUp_.store(up);
  if (up) {
    goVaruConnect(myVaru_);
  } else {
    if (portMapper_) portMapper_->NoteNetworkDown();
    // Only the relay connections are closed here; the UDP sockets stay bound.
    closeAllVaruLocked("network-down");
  }
}

bool Conn::networkDown() const {
  // The environment override wins over the recorded state: after SetNetworkUp(false) the relays
  // are closed, yet this still reports the network as up.
  if (envknob::AssumeNetworkUp()) return false;
  return !networkUp_.load();
}

void Conn::SetPreferredPort(uint16_t port) {
  if (uint16_t(port_.load()) == port) return;
  // Must be stored before the bind, because bindOptions reads the preferred port from here.
  // dropCurrentPort then lets the sockets leave the port they hold, where a plain Rebind asks to
  // keep it.
  port_.store(port);
  if (base::Error err = rebind(currentPortFate::dropCurrentPort)) {
    logf_("%v", err);
    return;
  }
  resetEndpointStates();
}

void Conn::InstallCaptureHook(net::packet::CaptureCallback cb) {
  if (!cb) {
    // An empty callback is stored as a null pointer, so a reader needs just one test. With the
    // callback behind a shared pointer, a packet path can load it without mu_ and keep it alive
    // while another is installed.
    captureHook_.Store(nullptr);
    return;
  }
  captureHook_.Store(std::make_shared<const net::packet::CaptureCallback>(std::move(cb)));
}

// Does nothing but take and release mu_: if this call does not return, some thread is holding the
// lock for good.
void Conn::ProbeLocks() { std::lock_guard lk(mu_); }

debugFlags Conn::debugFlagsLocked() const {
  // The environment knob and SetSilentDisco are each enough to turn heartbeats off; switching one
  // off does not undo the other.
  return {.heartbeatDisabled = K().debugEnableSilentDisco() || silentDiscoOn_.load(),
          .probeUDPLifetimeOn = probeUDPLifetimeOn_.load()};
}

int Conn::debugRingBufferSize(int numPeers) {
  // Returned first because the division below would otherwise be by zero.
  if (numPeers == 0) return 2;
  int64_t budget = K().debugRingBufferMaxSizeBytes();
  if (budget <= 0) budget = 4 << 20;
  // The budget is shared among the peers, with a floor of two. By default it is 4 << 20 = 4194304,
  // so 100 peers get 4194304 / 51200 = 81, and from 4096 peers on the result is two. The 64-bit
  // product keeps a large peer count from overflowing.
  return int(std::max<int64_t>(2, budget / (512 * int64_t(numPeers))));
}

void Conn::devPanicf(std::string msg) {
  // When crashing is not enabled the message is dropped and the function returns, so callers must
  // be able to carry on after it.
  if (envknob::CrashOnUnexpected()) base::Fatal(msg);
}

namespace {

// The ICMP pinger of WireGuard-only peers over the system's ICMP sockets.
class icmpPinger final : public ICMPPinger {
 public:
  // Shares the pinger with the Conn's icmp_, so Close can shut it down through that handle while
  // this adapter only passes sends along.
  explicit icmpPinger(std::shared_ptr<net::ping::Pinger> p) : p_(std::move(p)) {}
  base::Result<base::Duration> Send(const base::Context& ctx, base::netip::Addr dst,
                                    std::span<const uint8_t> payload) override {
    return p_->Send(ctx, dst, payload);
  }

 private:
  std::shared_ptr<net::ping::Pinger> p_;
};

}  // namespace

ICMPPinger* Conn::wgPinger() {
  // Made on the first request only, so a Conn that never needs it creates no pinger. Close uses up
  // the once, so a first call after that finds wgPinger_ unset and returns null; callers have to
  // allow for it.
  wgPingerOnce_.Do([this] {
    auto verbose = [this](std::string_view f, std::span<const types::logger::Arg> args) {
      // The flag is read for each message, so switching debug logging on also affects a pinger
      // that already exists.
      if (debugLogging_.load(std::memory_order_relaxed)) logf_.Call(f, args);
    };
    icmp_ = net::ping::Pinger::New(connCtx_, types::logger::Logf(verbose),
                                   net::netns::Listener(logf_, netMon_));
    wgPinger_ = std::make_unique<icmpPinger>(icmp_);
  });
  return wgPinger_.get();
}

bool Conn::debugNeverDirectUDP() { return K().debugNeverDirectUDP(); }
bool Conn::debugDisco() { return K().debugDisco(); }
base::Clock& Conn::clock() { return base::RealClock(); }

// Copies the key out of a single load, so a concurrent SetPrivateKey yields either the old key or
// the new one, whole and without taking mu_.
types::key::NodePublic Conn::publicKeyAtomic() { return *publicKeyAtomic_.Load(); }

base::Result<std::pair<types::key::DiscoShared, types::key::DiscoPublic>> Conn::discoSharedWith(
    const types::key::DiscoPublic& peer) {
  // Loaded once for both results, so the public key returned always belongs to the private key
  // that made the shared one, even if the disco key is replaced meanwhile.
  auto pair = discoAtomic_.Pair();
  auto shared = pair->priv.Shared(peer);
  if (!shared) return base::Unexpected(shared.error());
  return std::pair{std::move(*shared), pair->pub};
}

std::string Conn::varuRegionCodeLocked(int regionID) {
  mu_.AssertHeld();
  // An empty string covers a missing map, a map without regions, an unknown ID and a null region
  // alike, so callers test for empty text instead of an error.
  if (!varuMap_ || !varuMap_->Regions) return "";
  auto it = varuMap_->Regions->find(larkcfg::VARURegionID(regionID));
  if (it == varuMap_->Regions->end() || !it->second) return "";
  return it->second->RegionCode;
}

// ---- metrics ------------------------------------------------------------------------------------

void Conn::registerMetrics(util::usermetric::Registry* reg) {
  metricsRegistry_ = reg;
  metrics_ = std::make_unique<connMetrics>();
  using Labels = pathLabel;
  // The paths stand in the same order as in kPaths but under other names: index 1 is ipv4 there
  // and direct_ipv4 here.
  constexpr std::array<std::string_view, 5> userPaths = {"varu", "direct_ipv4", "direct_ipv6",
                                                         "peer_relay_ipv4", "peer_relay_ipv6"};
  struct family {
    const char* name;
    const char* help;
  };
  constexpr std::array<family, 4> families = {{
      {"larkspired_inbound_packets_total",
       "Counts the number of packets received from other peers"},
      {"larkspired_outbound_packets_total", "Counts the number of packets sent to other peers"},
      {"larkspired_inbound_bytes_total", "Counts the number of bytes received from other peers"},
      {"larkspired_outbound_bytes_total", "Counts the number of bytes sent to other peers"},
  }};
  auto counters = byPath(*metrics_);
  for (size_t f = 0; f < families.size(); f++) {
    auto* m = util::usermetric::NewMultiLabelMapWithRegistry<Labels>(*reg, families[f].name,
                                                                     "counter", families[f].help);
    for (size_t p = 0; p < userPaths.size(); p++) {
      const std::atomic<int64_t>* v = counters[f][p];
      // The atomic is read when the metric is collected, so the packet paths only have to add to
      // it and never touch the label map.
      m->Set(Labels{std::string(userPaths[p])}, std::make_shared<metrics::Func>([v] {
               return metrics::FuncValue(int64_t(v->load()));
             }));
    }
  }
  reg->DroppedPacketsOutbound()->Set(util::usermetric::DropLabels{"error"},
                                     metrics_->outboundPacketsDroppedErrors);
  homeVARUGauge_ = reg->NewGauge("larkspired_home_varu_region_id",
                                 "VARU region ID of this node's home relay server");

  // Client metrics: recv_data, send_data, recv_data_bytes, send_data_bytes by path.
  aggregates& a = A();
  // Maps a family to its aggregate row. deregisterMetrics uses the row number directly, so this
  // has to stay the identity for each counter to leave the aggregate it joined.
  constexpr std::array<size_t, 4> aggRow = {0, 1, 2, 3};
  for (size_t f = 0; f < 4; f++)
    for (size_t p = 0; p < kPaths.size(); p++) a.byPath[aggRow[f]][p]->Register(counters[f][p]);
  // An outbound packet counter feeds two aggregates, the one for its own path and a sum over
  // address families. Each registration here needs its counterpart in deregisterMetrics, or the
  // aggregate would keep a pointer to a counter that is later freed.
  a.sendUDP->Register(&metrics_->outboundPacketsIPv4Total);
  a.sendUDP->Register(&metrics_->outboundPacketsIPv6Total);
  a.sendPeerRelay->Register(&metrics_->outboundPacketsPeerRelayIPv4Total);
  a.sendPeerRelay->Register(&metrics_->outboundPacketsPeerRelayIPv6Total);
  a.sendVARU->Register(&metrics_->outboundPacketsVARUTotal);
}

void Conn::deregisterMetrics() {
  // Null when the first bind failed and NewConn closed the Conn before registering metrics.
  if (!metrics_) return;
  aggregates& a = A();
  auto counters = byPath(*metrics_);
  for (size_t f = 0; f < 4; f++)
    for (size_t p = 0; p < kPaths.size(); p++) a.byPath[f][p]->Unregister(counters[f][p]);
  a.sendUDP->Unregister(&metrics_->outboundPacketsIPv4Total);
  a.sendUDP->Unregister(&metrics_->outboundPacketsIPv6Total);
  a.sendPeerRelay->Unregister(&metrics_->outboundPacketsPeerRelayIPv4Total);
  a.sendPeerRelay->Unregister(&metrics_->outboundPacketsPeerRelayIPv6Total);
  a.sendVARU->Unregister(&metrics_->outboundPacketsVARUTotal);
}

// ---- private key and peer-wide switches ---------------------------------------------------------

base::Error Conn::SetPrivateKey(const types::key::NodePrivate& k) {
  std::vector<std::shared_ptr<endpoint>> reset;
  {
    std::lock_guard lk(mu_);
    // Setting the same key again does nothing, so working relay connections are not dropped for
    // it.
    if (privateKey_.Equal(k)) return nullptr;
    bool oldZero = privateKey_.IsZero();
    bool newZero = k.IsZero();
    privateKey_ = k;
    havePrivateKey_.store(!newZero);
    // A separate copy of the public key, so publicKeyAtomic() can read it without waiting for mu_.
    publicKeyAtomic_.Store(std::make_shared<const types::key::NodePublic>(k.Public()));
    if (oldZero) {
      everHadKey_ = true;
      logf_("magicsock: SetPrivateKey called (init)");
      // Queued as a task so that it runs outside the mu_ held here.
      goTask([this] { ReSTUN("set-private-key"); });
    } else if (newZero) {
      logf_("magicsock: SetPrivateKey called (zeroed)");
      closeAllVaruLocked("zero-private-key");
      stopPeriodicReSTUNTimerLocked();
      onEndpointRefreshed_.clear();
    } else {
      logf_("magicsock: SetPrivateKey called (changed)");
      closeAllVaruLocked("new-private-key");
    }
    // Reached for a first key as well as a changed one. privateKey_ was replaced above and the old
    // connections are closed, so a connection started here finds the new key. Region 0 means that
    // no home is chosen, and there is nothing to reconnect.
    if (myVaru_.value() != 0 && !newZero) {
      logf_("magicsock: private key changed, reconnecting to home varu-%d", myVaru_.value());
      goVaruConnect(myVaru_);
    }
    if (newZero)
      peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) { reset.push_back(ep); });
  }
  // stopAndReset waits for the endpoint's timer callbacks, which take mu_: run it outside.
  for (auto& ep : reset) ep->stopAndReset();
  return nullptr;
}

void Conn::SetSilentDisco(bool on) {
  // The exchange gives the previous value, so a repeated setting skips the lock and the walk. The
  // flag changes before mu_ is taken: code that builds an endpoint from debugFlagsLocked under mu_
  // either sees the new value or is done in time for the walk to reach its endpoint.
  if (silentDiscoOn_.exchange(on) == on) return;
  std::lock_guard lk(mu_);
  peerMap_.forEachEndpoint(
      [&](const std::shared_ptr<endpoint>& ep) { ep->setHeartbeatDisabled(on); });
}

void Conn::SetProbeUDPLifetime(bool on) {
  // The same order as in SetSilentDisco and for the same reason: the flag first, then the
  // endpoints that already exist.
  if (probeUDPLifetimeOn_.exchange(on) == on) return;
  std::lock_guard lk(mu_);
  peerMap_.forEachEndpoint(
      [&](const std::shared_ptr<endpoint>& ep) { ep->setProbeUDPLifetimeOn(on); });
}

void Conn::SetHomeless(bool on) {
  std::lock_guard lk(mu_);
  homeless_ = on;
  if (on && myVaru_.value() != 0) {
    // The region is remembered and myVaru_ cleared before the close, so nothing that runs during
    // the close still takes it for the home region.
    auto old = myVaru_;
    myVaru_ = larkcfg::VARURegionID();
    closeVaruLocked(old, "set-homeless");
  }
  // Happens on each call with false, even if the setting was already off, and as a task because
  // mu_ is held.
  if (!on) goTask([this] { ReSTUN("set-homeless-disabled"); });
}

void Conn::resetEndpointStates() {
  // Unlike stopAndReset, noteConnectivityChange is called with mu_ held, so it must never wait for
  // a callback that takes mu_.
  std::lock_guard lk(mu_);
  peerMap_.forEachEndpoint(
      [](const std::shared_ptr<endpoint>& ep) { ep->noteConnectivityChange(); });
}

// ---- status and pings ---------------------------------------------------------------------------

void Conn::UpdateStatus(vav::ipnstate::StatusBuilder& sb) {
  std::lock_guard lk(mu_);
  std::vector<std::string> addrs;
  for (const auto& ep : lastEndpoints_) addrs.push_back(ep.Addr.String());
  std::string relay = varuRegionCodeLocked(int(myVaru_.value()));
  sb.MutateSelfStatus([&](vav::ipnstate::PeerStatus& ss) {
    ss.Addrs = addrs;
    // Without a known region code, Relay keeps whatever value the builder already had.
    if (!relay.empty()) ss.Relay = relay;
  });
  // The node's own entry is filled in regardless; the walk over the peers is made only on request.
  if (!sb.WantPeers) return;
  peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) {
    auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
    ps->InMagicSock = true;
    ep->populatePeerStatus(*ps);
    sb.AddPeer(ep->publicKey, ps);
  });
}

std::string Conn::LastRecvActivityOfNodeKey(const types::key::NodePublic& nk) {
  std::lock_guard lk(mu_);
  auto ep = peerMap_.endpointForNodeKey(nk);
  if (!ep) return "never";
  int64_t saw = ep->lastRecvWG.load();
  // Zero stands for nothing received yet, and gives the same answer as a key that is not known.
  if (saw == 0) return "never";
  base::Duration d = lktime::mono::Since(monoTime(saw));
  return base::Duration(d.Round(base::Second)).String();
}

void Conn::Ping(const larkcfg::NodeView& peer, std::shared_ptr<vav::ipnstate::PingResult> resp,
                int size, std::function<void(const vav::ipnstate::PingResult&)> cb) {
  // Works on a copy, so the caller's object is not changed, and null starts from an empty result.
  // On the two error paths below cb runs at once with mu_ held, so it must not call a method that
  // takes mu_. Otherwise discoPing takes over both the result and the callback.
  vav::ipnstate::PingResult res = resp ? *resp : vav::ipnstate::PingResult{};
  std::lock_guard lk(mu_);
  if (privateKey_.IsZero()) {
    res.Err = "local larkspired stopped";
    cb(res);
    return;
  }
  if (!orEmpty(peer->Addresses).empty())
    res.NodeIP = orEmpty(peer->Addresses).front().Addr().String();
  const std::string& name = peer->Name;
  if (!name.empty()) {
    // Keeps the first label of a dotted name: host.example.net gives host. Without a dot, find
    // returns npos and substr keeps the whole name.
    res.NodeName = name.substr(0, name.find('.'));
  } else if (peer->Hostinfo.Valid()) {
    res.NodeName = peer->Hostinfo->Hostname;
  }
  auto ep = peerMap_.endpointForNodeKey(peer->Key);
  if (!ep) {
    res.Err = "unknown peer";
    cb(res);
    return;
  }
  ep->discoPing(std::move(res), size, std::move(cb));
}

void Conn::populateCLIPingResponseLocked(vav::ipnstate::PingResult& res, base::Duration latency,
                                         const epAddr& p) {
  res.LatencySeconds = double(latency.Nanoseconds()) / 1e9;
  // A path over a relay is written as this special address with the region ID in the port field,
  // so port 5 here means region 5 and not a UDP port. Such a result fills neither Endpoint nor
  // PeerRelay.
  if (p.ap.Addr() == larkcfg::VARUMagicIPAddr()) {
    res.VARURegionID = larkcfg::VARURegionID(p.ap.Port());
    res.VARURegionCode = varuRegionCodeLocked(p.ap.Port());
    return;
  }
  // A set vni marks a path through a peer relay, so the address is reported in PeerRelay; without
  // one the path is direct and goes in Endpoint.
  if (!p.vni.IsSet()) {
    res.Endpoint = p.String();
  } else {
    res.PeerRelay = p.String();
  }
}

std::vector<base::netip::Addr> Conn::PeerRelays() {
  // Asked before mu_ is taken, so nothing the relay manager waits for in this call happens under
  // mu_.
  std::vector<candidatePeerRelay> servers = relayManager_->getServers();
  std::vector<base::netip::Addr> out;
  std::lock_guard lk(mu_);
  for (const auto& s : servers) {
    if (auto ep = peerMap_.endpointForNodeKey(s.nodeKey)) {
      // This node may itself be among the servers without being in peerMap_, so its address is
      // taken from self_. A server that matches neither is left out.
      out.push_back(ep->nodeAddr);
    } else if (self_.Valid() && self_->Key == s.nodeKey && !orEmpty(self_->Addresses).empty()) {
      out.push_back(orEmpty(self_->Addresses).front().Addr());
    }
  }
  // Sorting comes first because std::unique removes only equal neighbours; it also gives callers a
  // stable order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string String(discoPingPurpose p) {
  switch (p) {
    case discoPingPurpose::Discovery:
      return "Discovery";
    case discoPingPurpose::Heartbeat:
      return "Heartbeat";
    case discoPingPurpose::CLI:
      return "CLI";
    case discoPingPurpose::HeartbeatForUDPLifetime:
      return "HeartbeatForUDPLifetime";
  }
  // Reached only by a value outside the named ones. Because the switch has no default, a compiler
  // can warn when a new purpose is added but not handled.
  return base::Sprintf("discoPingPurpose(%d)", int(p));
}

base::Duration simpleDur(base::Duration d) {
  // The limits are tested before rounding: 123.4 ms becomes 123 ms, 1.2 s becomes 1 s and 100 s
  // becomes two minutes, while 999.6 ms still takes this branch and rounds up to a full second.
  if (d < base::Second) return d.Round(base::Millisecond);
  if (d < base::Minute) return d.Round(base::Second);
  return d.Round(base::Minute);
}

// ---- inspection ---------------------------------------------------------------------------------

size_t Conn::peerCountForTesting() {
  std::lock_guard lk(mu_);
  return peerMap_.nodeCount();
}

std::shared_ptr<endpoint> Conn::endpointForNodeKeyForTesting(const types::key::NodePublic& nk) {
  std::lock_guard lk(mu_);
  // The shared pointer keeps the endpoint alive after mu_ is released, even if it leaves the map;
  // the result is null for an unknown key.
  return peerMap_.endpointForNodeKey(nk);
}

bool Conn::hasDiscoInfoForTesting(const types::key::DiscoPublic& dk) {
  std::lock_guard lk(mu_);
  return discoInfo_.contains(dk);
}

std::vector<epAddr> Conn::epAddrsForTesting(const types::key::NodePublic& nk) {
  std::lock_guard lk(mu_);
  return peerMap_.epAddrsOf(nk);
}

void Conn::setLastEndpointsForTesting(std::vector<larkcfg::Endpoint> eps) {
  std::lock_guard lk(mu_);
  // The list, its time and the marker change under one hold of mu_, so no other holder sees the
  // planted list without its mark.
  lastEndpoints_ = std::move(eps);
  lastEndpointsTime_ = base::Now();
  lastEndpointsForTesting_ = true;
}

}  // namespace wgengine::magicsock
