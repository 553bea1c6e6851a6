// The DNS manager, as far as the engine drives it: it compiles a mesh DNS configuration into
// OS settings and applies them through an OS configurator.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "net/dns/config.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}
namespace net::lkdial {
class Dialer;
}
namespace util::eventbus {
class Bus;
}
namespace control::controlknobs {
struct Knobs;
}

namespace net::dns {

// Chooses the interface through which the forwarder reaches an upstream.
class ForwardLinkSelector {
 public:
  virtual ~ForwardLinkSelector() = default;
  // The interface name for ip, or empty to leave the choice to the system.
  virtual std::string PickLink(const base::netip::Addr& ip) = 0;
};

class Manager {
 public:
  Manager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
          std::shared_ptr<health::Tracker> health, std::shared_ptr<net::lkdial::Dialer> dialer,
          std::shared_ptr<ForwardLinkSelector> linkSel, control::controlknobs::Knobs* knobs,
          std::shared_ptr<util::eventbus::Bus> bus, std::string goos);

  // Compiles cfg and applies it to the OS.
  base::Error Set(const Config& cfg);
  // Stops the manager and restores the OS settings.
  void Down();
  // Asks for a background flush of the OS DNS cache; requests during a run fold into one more.
  void FlushOSCache();
  // The link selector the forwarder uses.
  ForwardLinkSelector* LinkSelector() const { return linkSel_.get(); }
  // Takes and releases the lock (a deadlock probe).
  void ProbeLocks() { std::lock_guard lk(mu_); }

 private:
  types::logger::Logf logf_;
  std::shared_ptr<OSConfigurator> os_;
  std::shared_ptr<ForwardLinkSelector> linkSel_;
  base::Mutex mu_;  // guards down_
  bool down_ = false;
};

// A manager over os; the dialer, health tracker, knobs and bus may be null.
std::shared_ptr<Manager> NewManager(types::logger::Logf logf, std::shared_ptr<OSConfigurator> os,
                                    std::shared_ptr<health::Tracker> health,
                                    std::shared_ptr<net::lkdial::Dialer> dialer,
                                    std::shared_ptr<ForwardLinkSelector> linkSel,
                                    control::controlknobs::Knobs* knobs,
                                    std::shared_ptr<util::eventbus::Bus> bus, std::string goos);

// Whether forwarded DNS should follow mesh routes: true unless LK_DEBUG_DNS_FORWARD_USE_ROUTES
// is false.
bool ShouldUseRoutes(control::controlknobs::Knobs* knobs);

// Replaces the OS cache flush (a test seam); returns the previous one.
std::function<void()> SetFlushOSCacheFuncForTest(std::function<void()> fn);

}  // namespace net::dns
