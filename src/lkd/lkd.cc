/*
 * Builds a System from the constructors in one process-wide table. Tracker and by-value records
 * are made once, during construction, so a provider installed later never reaches them; the
 * default policy client is looked up per call.
 */
#include "lkd/lkd.h"

namespace lkd {

Providers& SubsystemProviders() {
  // Never deleted, so code running during process exit can still reach the table.
  static Providers* p = new Providers;
  return *p;
}

System::System() {
  const Providers& p = SubsystemProviders();
  if (p.NewControlKnobs) controlKnobs_ = p.NewControlKnobs();
  if (p.NewProxyMapper) proxyMap_ = p.NewProxyMapper();
  if (p.NewUserMetricsRegistry) userMetricsRegistry_ = p.NewUserMetricsRegistry();
}

void System::Set(std::nullptr_t) { base::Fatal("unknown type <nil>"); }

std::shared_ptr<util::syspolicy::policyclient::Client> System::PolicyClientOrDefault() const {
  if (auto pc = PolicyClient.GetOK()) return *pc;
  const Providers& p = SubsystemProviders();
  return p.DefaultPolicyClient ? p.DefaultPolicyClient() : nullptr;
}

bool System::IsNetstackRouter() const {
  // A stored false does not veto: with a fake TUN the result is still true.
  if (NetstackRouter.GetOK().value_or(false)) return true;
  return IsNetstack();
}

std::shared_ptr<System> NewSystem() { return NewSystemWithBus(util::eventbus::New()); }

std::shared_ptr<System> NewSystemWithBus(std::shared_ptr<util::eventbus::Bus> bus) {
  if (!bus) base::Fatal("nil eventbus");
  auto sys = std::make_shared<System>();
  sys->Set(bus);
  const Providers& p = SubsystemProviders();
  std::shared_ptr<health::Tracker> tracker = p.NewTracker ? p.NewTracker(bus) : nullptr;
  // Even a null tracker fills the slot, so setting a real one afterwards stops the process.
  sys->HealthTracker.Set(tracker);
  return sys;
}

}  // namespace lkd
