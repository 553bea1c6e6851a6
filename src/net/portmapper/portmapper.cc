/*
 * Runs the life of the one cached mapping: who may start an attempt, who learns of it, and who
 * tells the gateway to drop it. Cache calls answer from `mapping_` under `mu_` and start a
 * background attempt, which `runningCreate_` limits to one at a time. A changed port, a changed or
 * failed gateway lookup, and Close take the mapping out of the slot under the lock, then release
 * it on a separate task once the lock is dropped. Close waits for those tasks before it ends the
 * publisher.
 */
#include "net/portmapper/portmapper.h"

#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/portmapper/internal.h"
#include "util/clientmetric/clientmetric.h"

namespace net::portmapper {
namespace {

const envknob::Knob<bool> kDisablePortMapper = envknob::RegisterBool("LK_DISABLE_PORTMAPPER");

// An answer heard at 12:00 counts until just before 12:10; the comparisons are strict, so at
// exactly 12:10 the service must be asked again.
constexpr base::Duration kRecentWindow = 10 * base::Minute;

}  // namespace

const metricsT& metrics() {
  using util::clientmetric::NewCounter;
  // The counters are matched to the fields of metricsT by position, so a new one must go in at the
  // same place in both lists.
  static const metricsT m{
      NewCounter("portmap_pxp_response"),
      NewCounter("portmap_pcp_sent"),
      NewCounter("portmap_pcp_ok"),
      NewCounter("portmap_pcp_address_mismatch"),
      NewCounter("portmap_pcp_not_authorized"),
      NewCounter("portmap_pcp_unhandled_response_code"),
      NewCounter("portmap_pmp_sent"),
      NewCounter("portmap_pmp_ok"),
      NewCounter("portmap_pmp_unhandled_opcode"),
      NewCounter("portmap_pmp_unhandled_response_code"),
      NewCounter("portmap_pmp_out_of_resources"),
      NewCounter("portmap_pmp_network_failure"),
      NewCounter("portmap_pmp_not_authorized"),
      NewCounter("portmap_upnp_sent"),
      NewCounter("portmap_upnp_response"),
      NewCounter("portmap_upnp_response_alternate_port"),
      NewCounter("portmap_upnp_select_legacy"),
      NewCounter("portmap_upnp_select_single"),
      NewCounter("portmap_upnp_select_multiple"),
      NewCounter("portmap_upnp_select_external_public"),
      NewCounter("portmap_upnp_select_external_private"),
      NewCounter("portmap_upnp_select_up"),
      NewCounter("portmap_upnp_select_none"),
      NewCounter("portmap_upnp_parse_err"),
      NewCounter("portmap_upnp_ok"),
      NewCounter("portmap_upnp_updated_meta"),
  };
  return m;
}

namespace {
// Builds the counters while the program loads, so they exist before a client first counts
// anything.
[[maybe_unused]] const bool kMetricsMade = (metrics(), true);
}  // namespace

util::clientmetric::Metric* getUPnPErrorsMetric(int code) {
  static std::mutex mu;
  // The map is never freed, so no destructor takes it away from code still running at exit.
  static std::map<int, util::clientmetric::Metric*>* m = new std::map<int, util::clientmetric::Metric*>;
  std::lock_guard lk(mu);
  auto& slot = (*m)[code];
  if (!slot) {
    // A negative code is spelled out, -1 giving "..._minus_1". Widening to 64 bits before negating
    // keeps the lowest int from overflowing.
    const std::string name =
        code >= 0 ? base::Sprintf("portmap_upnp_errors_with_code_%d", code)
                  : base::Sprintf("portmap_upnp_errors_with_code_minus_%d", -int64_t(code));
    slot = util::clientmetric::NewCounter(name);
  }
  return slot;
}

std::function<void()> closeCloserOnContextDone(const base::Context& ctx,
                                               base::net::PacketConn* c) {
  // A context that can never end needs no watch, so stopping it does nothing.
  if (ctx.Done().IsNil()) return [] {};
  // The caller frees c once the stop function returns, and the watch may already be running by
  // then: the close runs under a lock that stop takes, and stop takes c away from a watch yet
  // to start.
  struct watch {
    std::mutex mu;
    base::net::PacketConn* c;
  };
  // Shared by the watch and the stop function, since either may outlive the other.
  auto w = std::make_shared<watch>();
  w->c = c;
  auto stop = base::AfterFunc(ctx, [w] {
    std::lock_guard lk(w->mu);
    if (w->c) w->c->Close();
  });
  return [w, stop] {
    stop();
    std::lock_guard lk(w->mu);
    w->c = nullptr;
  };
}

std::string NoMappingError::Message() const {
  return base::Sprintf("no NAT mapping available: %v", err_);
}

base::Error MakeNoMappingError(base::Error inner) {
  return base::Error(std::make_shared<NoMappingError>(std::move(inner)));
}

bool IsNoMappingError(const base::Error& err) {
  return err && dynamic_cast<const NoMappingError*>(err.Impl()) != nullptr;
}

bool DebugKnobs::disableAll() const {
  if (kDisablePortMapper()) return true;
  return DisableAll && DisableAll();
}

// ---- construction ------------------------------------------------------------------------------

Client::Client(Config c)
    : logf_(c.Logf ? c.Logf : types::logger::Discard),
      netMon_(std::move(c.NetMon)),
      onChange_(std::move(c.OnChange)),
      clock_(c.Clock ? c.Clock : &base::RealClock()) {
  if (c.Debug) debug_ = *c.Debug;
}

std::shared_ptr<Client> Client::NewClient(Config c) {
  if (!c.NetMon) base::Fatal("nil NetMon");
  if (!c.EventBus) base::Fatal("nil EventBus");
  // Copied first, because the next line moves the config away.
  auto bus = c.EventBus;
  std::shared_ptr<Client> cl(new Client(std::move(c)));
  // Set without gwMu_, as nobody else holds the client yet.
  cl->ipAndGateway_ = [] {
    auto g = net::netmon::LikelyHomeRouterIP();
    return GatewayAndSelf{g.gw, g.self, g.ok};
  };
  cl->pubClient_ = bus->Client("portmapper");
  cl->updates_ = util::eventbus::Publish<portmappertype::Mapping>(cl->pubClient_);
  return cl;
}

Client::~Client() {
  // Tasks hold a reference to the client, so none is running here; a release still in flight
  // holds only its mapping.
  releases_.Wait();
}

void Client::SetGatewayLookupFunc(GatewayFunc f) {
  std::lock_guard lk(gwMu_);
  ipAndGateway_ = std::move(f);
}

base::Time Client::now() const { return clock_->Now(); }

bool Client::creating() {
  std::lock_guard lk(mu_);
  return runningCreate_;
}

// ---- the mapping cache -------------------------------------------------------------------------

std::optional<AddrPort> Client::GetCachedMappingOrStartCreatingOne() {
  std::lock_guard lk(mu_);
  const auto t = now();
  // With a 120 s lease renewed from 60 s: at 59 s the cached address is returned, at 61 s it is
  // returned and a renewal starts, and from 120 s nothing is returned while a new attempt runs.
  if (mapping_ && t.Before(mapping_->GoodUntil())) {
    if (t.After(mapping_->RenewAfter())) maybeStartMappingLocked();
    return mapping_->External();
  }
  maybeStartMappingLocked();
  return std::nullopt;
}

bool Client::HaveMapping() {
  std::lock_guard lk(mu_);
  return mapping_ && mapping_->GoodUntil().After(now());
}

void Client::maybeStartMappingLocked() {
  // The caller holds mu_, so two calls in a row cannot both pass this test and queue two attempts.
  if (runningCreate_) return;
  runningCreate_ = true;
  // The task owns a reference, so the client outlives the attempt.
  base::WorkerPool::Shared().Submit([self = shared_from_this()] {
    self->createMapping();
  });
}

void Client::createMapping() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  auto res = createOrGetMapping(ctx);
  std::shared_ptr<mapping> orphan;
  bool closed = false;
  {
    // A Close while the gateway was asked found no mapping to release: this one is released
    // here, and nobody is told of it.
    std::lock_guard lk(mu_);
    // Read under the lock that Close takes: either this task sees the close, or a later Close
    // finds the mapping in the slot.
    closed = closed_;
    if (closed) {
      orphan = std::move(mapping_);
      mapping_.reset();
    }
  }
  if (orphan) {
    if (debug_.VerboseLogs) logf_("releasing %s mapping made after close", orphan->MappingType());
    auto [rctx, rcancel] = base::WithTimeout(base::Background(), kReleaseTimeout);
    orphan->Release(rctx);
    rcancel();
  } else if (closed) {
    // Closed: no events after the publisher's end.
  } else if (!res) {
    // Finding no mapping is an expected outcome and stays out of the log.
    if (!IsNoMappingError(res.error())) logf_("createOrGetMapping: %v", res.error());
  } else if (res->m) {
    updates_->Publish(portmappertype::Mapping{res->m->External(), res->m->MappingType(),
                                              res->m->GoodUntil()});
    // Runs as a task of its own, so a slow callback does not delay the end of this attempt.
    if (onChange_) base::WorkerPool::Shared().Submit(onChange_);
  }
  {
    std::lock_guard lk(mu_);
    // Cleared last, so no second attempt starts until this one has published or released its
    // result.
    runningCreate_ = false;
  }
  cancel();
}

// ---- invalidation -------------------------------------------------------------------------------

std::shared_ptr<mapping> Client::invalidateMappingsLocked(bool release) {
  mu_.AssertHeld();
  std::shared_ptr<mapping> out;
  if (mapping_) {
    if (release) {
      if (debug_.VerboseLogs) logf_("releasing %s mapping", mapping_->MappingType());
      out = std::move(mapping_);
    }
    mapping_.reset();
  }
  // Zeroed times make the saw-recently checks false, so the next probe asks the gateway again.
  pmpPubIP_ = Addr();
  pmpPubIPTime_ = base::Time();
  pcpSawTime_ = base::Time();
  uPnPSawTime_ = base::Time();
  uPnPMetas_.clear();
  return out;
}

// A release talks to the gateway, which may never answer: it runs outside mu, bounded by
// kReleaseTimeout, so the cache calls never wait for it.
void Client::releaseAsync(std::shared_ptr<mapping> m) {
  if (!m) return;
  // Counted before the task is queued, so a Wait that follows cannot miss it. The task's bare
  // `this` relies on the destructor's Wait.
  releases_.Add(1);
  base::WorkerPool::Shared().Submit([this, m = std::move(m)] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kReleaseTimeout);
    m->Release(ctx);
    cancel();
    releases_.Done();
  });
}

void Client::SetLocalPort(uint16_t port) {
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lk(mu_);
    // The same port returns early and keeps the mapping.
    if (localPort_ == port) return;
    localPort_ = port;
    old = invalidateMappingsLocked(true);
  }
  releaseAsync(std::move(old));
}

void Client::NoteNetworkDown() {
  std::lock_guard lk(mu_);
  (void)invalidateMappingsLocked(false);
}

base::Error Client::Close() {
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lk(mu_);
    // A repeated Close returns at once, without waiting for the first one's release.
    if (closed_) return nullptr;
    closed_ = true;
    old = invalidateMappingsLocked(true);
  }
  releaseAsync(std::move(old));
  // Close returns once the gateway was told (or the release timed out).
  releases_.Wait();
  updates_->Close();
  pubClient_->Close();
  return nullptr;
}

GatewayAndSelf Client::gatewayAndSelfIP() {
  GatewayFunc f;
  {
    std::lock_guard lk(gwMu_);
    // Copied out so that the lookup runs unlocked and may take its time.
    f = ipAndGateway_;
  }
  GatewayAndSelf g = f ? f() : GatewayAndSelf{};
  // A failed lookup is stored as empty addresses, whatever the function filled in.
  if (!g.ok) g = GatewayAndSelf{};
  std::shared_ptr<mapping> old;
  {
    std::lock_guard lk(mu_);
    // Testing ok as well makes repeated failures, whose addresses are equal, clear the cache each
    // time.
    if (g.gw != lastGW_ || g.self != lastMyIP_ || !g.ok) {
      lastMyIP_ = g.self;
      lastGW_ = g.gw;
      old = invalidateMappingsLocked(true);
    }
  }
  releaseAsync(std::move(old));
  return g;
}

base::Result<std::unique_ptr<base::net::PacketConn>> Client::listenPacket(const base::Context&) {
  // Port 0 lets the system choose a free local port.
  return net::netns::Listener(logf_, netMon_).ListenPacket("udp4", ":0");
}

// ---- recent answers -----------------------------------------------------------------------------

bool Client::sawPMPRecentlyLocked() {
  mu_.AssertHeld();
  // A fresh time is not enough: an answer without a usable public address does not count.
  return pmpPubIP_.IsValid() && pmpPubIPTime_.After(now().Add(-kRecentWindow));
}
bool Client::sawPCPRecentlyLocked() {
  mu_.AssertHeld();
  return pcpSawTime_.After(now().Add(-kRecentWindow));
}
bool Client::sawUPnPRecently() {
  std::lock_guard lk(mu_);
  return uPnPSawTime_.After(now().Add(-kRecentWindow));
}
bool Client::sawPMPRecently() {
  std::lock_guard lk(mu_);
  return sawPMPRecentlyLocked();
}
bool Client::sawPCPRecently() {
  std::lock_guard lk(mu_);
  return sawPCPRecentlyLocked();
}

}  // namespace net::portmapper
