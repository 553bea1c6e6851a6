// The backend's deadlock watchdog: entry points arm it, and its probe takes the daemon's
// central locks one at a time.

#include <mutex>

#include "lkd/lkd.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/watchdog.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

namespace {

// Probes the subsystem in slot when it is registered and set.
template <class Slot>
void probeSlot(const Slot& slot) {
  if (auto v = slot.GetOK(); v && *v) (*v)->ProbeLocks();
}

}  // namespace

std::function<void()> LocalBackend::CheckDeadlocks() {
  if (!watchdog_) return [] {};
  return watchdog_->CheckDeadlocks();
}

void LocalBackend::probeLocalBackendLock() { std::lock_guard lk(mu_); }

void LocalBackend::probeLocks() {
  probeLocalBackendLock();
  if (!sys_) return;
  probeSlot(sys_->Bus);
  probeSlot(sys_->Dialer);
  probeSlot(sys_->DNSManager);
  probeSlot(sys_->Engine);
  probeSlot(sys_->NetMon);
  probeSlot(sys_->MagicSock);
  probeSlot(sys_->Tun);
  probeSlot(sys_->HealthTracker);
}

}  // namespace ipnlocal
