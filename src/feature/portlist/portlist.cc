#include "feature/portlist/portlist.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

namespace feature::portlist {
namespace {

// The poller's own switch: once set, the poller fails every poll from its first on.
const envknob::Knob<bool> kDisablePortlist = envknob::RegisterBool("LK_DEBUG_DISABLE_PORTLIST");

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  return std::make_shared<Extension>(std::move(logf), sb);
}

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("portlist")) return false;
  ipnext::RegisterExtension("portlist", newExtension);
  return true;
}();

}  // namespace

bool ShouldAdvertise(const larkcfg::Service& s) {
  if (s.Proto == larkcfg::kPeerAPI4 || s.Proto == larkcfg::kPeerAPI6 ||
      s.Proto == larkcfg::kPeerAPIDNS) {
    return true;
  }
  if (s.Proto != larkcfg::kTCP) return false;
  static constexpr uint16_t kPorts[] = {22, 80, 443, 3389, 5900, 8000, 8080, 8443, 8888, 32400};
  return std::find(std::begin(kPorts), std::end(kPorts), s.Port) != std::end(kPorts);
}

base::Duration PollBackoff(int n) {
  base::Duration d = 2 * ::portlist::PollInterval();
  for (int i = 1; i < n && d < kMaxPollBackoff; i++) d = 2 * d;
  return std::min(d, kMaxPollBackoff);
}

Extension::Extension(types::logger::Logf logf, ipnext::SafeBackend& sb,
                     ::portlist::windowsImpl::TableFunc table)
    : sb_(sb),
      logf_(types::logger::WithPrefix(std::move(logf), "portlist: ")),
      table_(std::move(table)) {
  busClient_ = sb.Sys()->Bus.Get()->Client("portlist");
  pub_ = util::eventbus::Publish<ipnlocal::PortlistServices>(busClient_);
  std::tie(ctx_, ctxCancel_) = base::WithCancel(base::Background());
}

Extension::~Extension() {
  if (pollThread_.joinable()) (void)Shutdown();
}

base::Error Extension::Init(ipnext::Host& host) {
  if (!envknob::BoolDefaultTrue("LK_PORTLIST")) return ipnext::ErrSkipExtension;
  host_ = &host;
  ipnext::Hooks& hooks = host.Hooks();
  hooks.ShouldUploadServices.Set([this] { return shouldUploadServicesAtomic_.load(); });
  hooks.ProfileStateChange.Add(
      [this](const vav::LoginProfileView& profile, const vav::PrefsView& prefs, bool sameNode) {
        onChangeProfile(profile, prefs, sameNode);
      });
  hooks.OnSelfChange.Add([this](const larkcfg::NodeView&) { updateShouldUploadServices(); });
  auto [profile, prefs] = host.Profiles().CurrentProfileState();
  onChangeProfile(profile, prefs, false);
  pollThread_ = std::thread([this] { runPollLoop(); });
  return nullptr;
}

base::Error Extension::Shutdown() {
  ctxCancel_();
  busClient_->Close();
  if (pollThread_.joinable()) {
    (void)pollerDone_.Recv();
    pollThread_.join();
  }
  return nullptr;
}

void Extension::onChangeProfile(const vav::LoginProfileView&, const vav::PrefsView& prefs, bool) {
  shieldsUp_.store(prefs.ShieldsUp());
  updateShouldUploadServices();
}

void Extension::updateShouldUploadServices() {
  bool collect = host_->NodeBackend().CollectServices();
  bool v = !shieldsUp_.load() && collect;
  bool old = !v;
  if (shouldUploadServicesAtomic_.compare_exchange_strong(old, v) && v) {
    (void)wakePoller_.TrySend(std::monostate{});
  }
}

void Extension::runPollLoop() {
  ::portlist::Poller poller(table_);
  poller.IncludeLocalhost = false;
  base::Ticker ticker = sb_.Clock().NewTicker(::portlist::PollInterval());

  // After a failed poll the task sits out ticks: failures counts the consecutive failures and
  // skipTicks the ticks still to pass before the next attempt. Wake-ups do not shorten it.
  int failures = 0;
  int64_t skipTicks = 0;
  for (;;) {
    bool done = false;
    bool tick = false;
    base::Select(base::OnDone(ctx_, [&] { done = true; }),
                 base::Recv(wakePoller_, [](std::monostate, bool) {}),
                 base::Recv(ticker.C(), [&](base::Time, bool) { tick = true; }));
    if (done) break;
    if (tick && skipTicks > 0) skipTicks--;

    updateShouldUploadServices();
    if (!shouldUploadServicesAtomic_.load() || skipTicks > 0) continue;

    auto polled = poller.Poll();
    if (!polled) {
      logf_("Poll: %v", polled.error());
      // A poller switched off by its knob never recovers; anything else may be passing.
      if (kDisablePortlist()) break;
      failures++;
      skipTicks = PollBackoff(failures) / ::portlist::PollInterval();
      continue;
    }
    failures = 0;
    if (!polled->has_value()) continue;

    ipnlocal::PortlistServices services;
    for (const ::portlist::Port& p : **polled) {
      larkcfg::Service s{p.Proto, p.Port, p.Process};
      if (ShouldAdvertise(s)) services.push_back(std::move(s));
    }
    pub_->Publish(std::move(services));
  }

  ticker.Stop();
  (void)poller.Close();
  pollerDone_.Close();
}

}  // namespace feature::portlist
