#include "net/dns/manager.h"

#include <algorithm>
#include <mutex>

#include "envknob/envknob.h"
#include "util/coalescedop/coalescedop.h"

namespace net::dns {

namespace {

base::Mutex flushMu;  // guards flushFunc
// The Linux stand-in keeps no OS resolver cache to flush.
std::function<void()> flushFunc = [] {};

void runFlush() {
  std::function<void()> fn;
  {
    std::lock_guard lk(flushMu);
    fn = flushFunc;
  }
  if (fn) fn();
}

util::coalescedop::CoalescedOp& flushOp() {
  static auto* op = new util::coalescedop::CoalescedOp(runFlush);
  return *op;
}

}  // namespace

std::function<void()> SetFlushOSCacheFuncForTest(std::function<void()> fn) {
  std::lock_guard lk(flushMu);
  return std::exchange(flushFunc, std::move(fn));
}

Manager::Manager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
                 std::shared_ptr<health::Tracker>, std::shared_ptr<net::lkdial::Dialer>,
                 std::shared_ptr<ForwardLinkSelector> linkSel, control::controlknobs::Knobs*,
                 std::shared_ptr<util::eventbus::Bus>, std::string)
    : logf_(types::logger::WithPrefix(std::move(logf), "dns: ")),
      os_(std::move(os)),
      linkSel_(std::move(linkSel)) {}

base::Error Manager::Set(const Config& cfg) {
  OSConfig oc;
  for (const auto& r : cfg.DefaultResolvers) {
    if (auto ap = r.IPPort()) oc.Nameservers.push_back(ap->Addr());
  }
  oc.SearchDomains = cfg.SearchDomains;
  for (const auto& [suffix, _] : cfg.Routes) oc.MatchDomains.push_back(suffix);
  std::sort(oc.MatchDomains.begin(), oc.MatchDomains.end());
  {
    std::lock_guard lk(mu_);
    if (down_) return base::NewError("dns: manager is down");
  }
  return os_->SetDNS(oc);
}

void Manager::Down() {
  {
    std::lock_guard lk(mu_);
    if (std::exchange(down_, true)) return;
  }
  if (auto err = os_->Close()) logf_("Down: %v", err);
}

void Manager::FlushOSCache() { flushOp().Do(); }

std::shared_ptr<Manager> NewManager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
                                    std::shared_ptr<health::Tracker> health,
                                    std::shared_ptr<net::lkdial::Dialer> dialer,
                                    std::shared_ptr<ForwardLinkSelector> linkSel,
                                    control::controlknobs::Knobs* knobs,
                                    std::shared_ptr<util::eventbus::Bus> bus, std::string goos) {
  return std::make_shared<Manager>(std::move(logf), std::move(os), std::move(health),
                                   std::move(dialer), std::move(linkSel), knobs, std::move(bus),
                                   std::move(goos));
}

bool ShouldUseRoutes(control::controlknobs::Knobs*) {
  return envknob::LookupBool("LK_DEBUG_DNS_FORWARD_USE_ROUTES").value_or(true);
}

}  // namespace net::dns
