#include "net/netmon/winmon.h"

#include "base/format.h"
#include "base/workerpool.h"
#include "net/lkaddr/lkaddr.h"

namespace net::netmon {

base::Result<uint32_t> defaultInterfaceCache::get(const Lookup& lookup) {
  for (int attempt = 0; attempt < 3; attempt++) {
    mu_.Lock();
    if (disabled_) {
      mu_.Unlock();
      return lookup();
    }
    if (valid_) {
      uint32_t idx = index_;
      mu_.Unlock();
      return idx;
    }
    if (attempt == 2) {
      mu_.Unlock();
      return lookup();
    }
    if (inFlight_) {
      auto wait = inFlight_;
      mu_.Unlock();
      wait->Recv();  // returns once the running lookup closes it
      continue;
    }
    auto done = std::make_shared<base::Chan<std::monostate>>();
    inFlight_ = done;
    uint64_t gen = generation_;
    mu_.Unlock();

    base::Result<uint32_t> r = lookup();

    mu_.Lock();
    inFlight_.reset();
    done->Close();
    if (disabled_) {
      mu_.Unlock();
      return r;
    }
    if (generation_ == gen) {
      if (r && *r != 0) {
        index_ = *r;
        valid_ = true;
      }
      mu_.Unlock();
      return r;
    }
    mu_.Unlock();  // invalidated while looking up: the result may be stale
  }
  return lookup();  // not reached: attempt 2 always returns
}

void defaultInterfaceCache::invalidate() {
  std::lock_guard lk(mu_);
  generation_++;
  valid_ = false;
}

void defaultInterfaceCache::disable() {
  std::lock_guard lk(mu_);
  disabled_ = true;
  generation_++;
  valid_ = false;
}

base::Result<uint32_t> lookupDefaultInterfaceIndex(uint32_t family) {
  auto a = GetWindowsDefault(family);
  if (!a) return base::Unexpected(a.error());
  if (!*a) return 0u;
  return (*a)->IfIndex;
}

winMon::winMon(types::logger::Logf logf, std::function<bool()> isActive,
               std::function<base::Result<uint32_t>(uint32_t)> lookup, base::Clock* clock)
    : logf_(std::move(logf)),
      isActive_(std::move(isActive)),
      lookup_(std::move(lookup)),
      clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

winMon::~winMon() { Close(); }

base::Result<std::unique_ptr<winMon>> winMon::New(
    types::logger::Logf logf, std::function<bool()> isActive,
    std::function<base::Result<uint32_t>(uint32_t)> lookup, base::Clock* clock) {
  std::unique_ptr<winMon> m(new winMon(std::move(logf), std::move(isActive), std::move(lookup),
                                       clock ? clock : &base::RealClock()));
  winMon* raw = m.get();
  auto addr = winapi::NotifyUnicastIpAddressChange(
      winapi::AF_UNSPEC_WIN, [raw](auto t, const auto& row) { raw->unicastAddressChanged(t, row); },
      false);
  if (!addr) {
    m->logf_("winmon: NotifyUnicastIpAddressChange: %v", addr.error());
    m->Close();
    return base::Unexpected(addr.error());
  }
  m->addressChangeCallback_ = *addr;
  auto route = winapi::NotifyRouteChange2(
      winapi::AF_UNSPEC_WIN, [raw](auto t, const auto& row) { raw->routeChanged(t, row); }, false);
  if (!route) {
    m->logf_("winmon: NotifyRouteChange2: %v", route.error());
    m->Close();
    return base::Unexpected(route.error());
  }
  m->routeChangeCallback_ = *route;
  auto iface = winapi::NotifyIpInterfaceChange(
      winapi::AF_UNSPEC_WIN, [raw](auto t, const auto& row) { raw->interfaceChanged(t, row); },
      false);
  if (!iface) {
    m->logf_("winmon: NotifyIpInterfaceChange: %v; default interface caching disabled",
             iface.error());
    m->defaultInterface4_.disable();
    m->defaultInterface6_.disable();
    return m;
  }
  m->interfaceChangeCallback_ = *iface;
  return m;
}

void winMon::invalidateDefaultInterfaces() {
  defaultInterface4_.invalidate();
  defaultInterface6_.invalidate();
}

void winMon::unicastAddressChanged(winapi::MibNotificationType,
                                   const winapi::MibUnicastIpAddressRow& row) {
  invalidateDefaultInterfaces();
  if (!isActive_()) return;
  Addr a = row.Address.Unmap();
  somethingChanged(a.IsValid() && lkaddr::IsLarkspireIP(a) ? "lkaddr" : "addr");
}

void winMon::routeChanged(winapi::MibNotificationType, const winapi::MibIpForwardRow2& row) {
  invalidateDefaultInterfaces();
  if (!isActive_()) return;
  Addr a = row.DestinationPrefix.Addr().Unmap();
  somethingChanged(a.IsValid() && lkaddr::IsLarkspireIP(a) ? "lkroute" : "route");
}

void winMon::interfaceChanged(winapi::MibNotificationType, const winapi::MibIpInterfaceRow&) {
  invalidateDefaultInterfaces();
}

void winMon::somethingChanged(std::string evt) {
  // Hand over on a task of its own so the notification never waits for the pump; the queue
  // holds one message, and hand-overs wait behind a slow pump instead of being dropped.
  auto ctx = ctx_;
  auto ch = messagec_;
  base::SharedPool().Submit([ctx, ch, evt = std::move(evt)] {
    base::Select(base::Send(ch, EventMessage{evt}), base::OnDone(ctx, [] {}));
  });
}

base::Result<EventMessage> winMon::Receive() {
  if (ctx_.Err()) {
    logf_("Receive call on closed monitor");
    return base::Unexpected(base::Errorf("closed"));
  }
  base::Time t0 = clock_->Now();
  std::optional<EventMessage> msg;
  base::Select(base::Recv(messagec_,
                          [&](EventMessage m, bool ok) {
                            if (ok) msg = std::move(m);
                          }),
               base::OnDone(ctx_, [] {}));
  if (!msg) return base::Unexpected(base::Errorf("closed"));
  bool recent;
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_->Now();
    recent = !lastLog_.IsZero() && now.Sub(lastLog_) <= 5 * base::Second;
    lastLog_ = now;
  }
  // Bursts of mesh-only events are logged once per quiet spell of more than 5 s.
  if (!(recent && msg->eventType.starts_with("lk"))) {
    logf_("got windows change event after %v: evt=%s", clock_->Since(t0).Round(base::Millisecond),
          msg->eventType);
  }
  return std::move(*msg);
}

base::Error winMon::Close() {
  defaultInterface4_.disable();
  defaultInterface6_.disable();
  if (cancel_) cancel_();
  base::Error last;
  auto unregister = [&](winapi::MibNotificationHandle& h, const char* what) {
    if (!h) return;
    if (base::Error err = winapi::CancelMibChangeNotify2(h)) {
      logf_(base::Sprintf("%s.Unregister error: %%v", what), err);
      last = err;
      return;
    }
    h.reset();
  };
  unregister(addressChangeCallback_, "addressChangeCallback");
  unregister(routeChangeCallback_, "routeChangeCallback");
  unregister(interfaceChangeCallback_, "interfaceChangeCallback");
  return last;
}

base::Result<uint32_t> winMon::DefaultInterfaceIndex(uint32_t family) {
  defaultInterfaceCache* c = nullptr;
  if (family == winapi::AF_INET_WIN) c = &defaultInterface4_;
  if (family == winapi::AF_INET6_WIN) c = &defaultInterface6_;
  if (!c)
    return base::Unexpected(base::Errorf("invalid address family for Windows default interface"));
  return c->get([&] { return lookup_(family); });
}

}  // namespace net::netmon
