// The OS watcher over IP Helper change notifications, and its default-interface caches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "net/netmon/netmon.h"
#include "winapi/iphlpapi_netlink.h"

namespace net::netmon {

// The default interface index of one address family, looked up at most once per
// invalidation and shared by concurrent callers.
class defaultInterfaceCache {
 public:
  using Lookup = std::function<base::Result<uint32_t>()>;

  // The cached index, or the result of a lookup. A lookup raced by an invalidation is
  // discarded and run again; the third attempt returns a direct lookup without caching it.
  base::Result<uint32_t> get(const Lookup& lookup);
  // Forgets the cached index.
  void invalidate();
  // Stops caching for good; every get looks up directly.
  void disable();

 private:
  base::Mutex mu_;  // guards everything below
  std::shared_ptr<base::Chan<std::monostate>> inFlight_;
  uint64_t generation_ = 0;
  uint32_t index_ = 0;
  bool valid_ = false;
  bool disabled_ = false;
};

// The watcher: address and route notifications become event messages for the monitor's pump;
// every notification invalidates both caches.
class winMon final : public OSMon {
 public:
  // Registers the three notifications. isActive is the monitor's test; lookup finds the
  // default interface index of a family (GetWindowsDefault).
  static base::Result<std::unique_ptr<winMon>> New(
      types::logger::Logf logf, std::function<bool()> isActive,
      std::function<base::Result<uint32_t>(uint32_t family)> lookup, base::Clock* clock);
  ~winMon() override;

  base::Result<EventMessage> Receive() override;
  base::Error Close() override;
  base::Result<uint32_t> DefaultInterfaceIndex(uint32_t family) override;

  // The three notification handlers.
  void unicastAddressChanged(winapi::MibNotificationType, const winapi::MibUnicastIpAddressRow&);
  void routeChanged(winapi::MibNotificationType, const winapi::MibIpForwardRow2&);
  void interfaceChanged(winapi::MibNotificationType, const winapi::MibIpInterfaceRow&);
  void invalidateDefaultInterfaces();

 private:
  winMon(types::logger::Logf logf, std::function<bool()> isActive,
         std::function<base::Result<uint32_t>(uint32_t)> lookup, base::Clock* clock);
  void somethingChanged(std::string evt);

  types::logger::Logf logf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::function<bool()> isActive_;
  std::function<base::Result<uint32_t>(uint32_t)> lookup_;
  base::Clock* clock_;
  base::Chan<EventMessage> messagec_{1};
  winapi::MibNotificationHandle addressChangeCallback_;
  winapi::MibNotificationHandle routeChangeCallback_;
  winapi::MibNotificationHandle interfaceChangeCallback_;
  defaultInterfaceCache defaultInterface4_;
  defaultInterfaceCache defaultInterface6_;
  base::Mutex mu_;  // guards lastLog_
  base::Time lastLog_;
};

// The lookup of the default interface index of a family through GetWindowsDefault; 0 with no
// default route.
base::Result<uint32_t> lookupDefaultInterfaceIndex(uint32_t family);

}  // namespace net::netmon
