// Creating the tunnel adapter and waiting for it to come up.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/defer.h"
#include "base/format.h"
#include "net/lktun/lktun_internal.h"
#include "winapi/iphlpapi_netlink.h"
#include "wireguard/tun/native.h"

namespace net::lktun {
namespace {

// The one adapter GUID of this system: every adapter it creates has it.
const winapi::GUID kAdapterGUID = {
    0x3b6a1c2e, 0x58d4, 0x4f0b, {0x9a, 0x61, 0x2c, 0x7e, 0x14, 0xd3, 0x8b, 0x05}};

[[maybe_unused]] const bool kTunnelTypeSet = [] {
  wireguard::tun::WintunTunnelType = "Brackwood";
  return true;
}();

// Watches one adapter's operational status. IP-interface notifications only mark that something
// changed; the waiting task reads the status, in its own network namespace.
struct ifaceWatcher {
  types::logger::Logf logf;
  winapi::NET_LUID luid;
  std::mutex mu;  // guards changed
  std::condition_variable cv;
  bool changed = false;  // a notification arrived since the status was last read

  // The adapter's operational status; 0 when it cannot be read.
  uint32_t status() {
    auto row = winapi::GetIfEntry2(luid);
    if (!row) {
      logf("iw.luid.Interface error: %v", row.error());
      return 0;
    }
    return row->OperStatus;
  }
  bool isUp() { return status() == winapi::IfOperStatusUp; }
};

}  // namespace

base::Error waitInterfaceUp(uint64_t luid, base::Duration limit, const types::logger::Logf& logf,
                            base::Duration tick) {
  using clock = std::chrono::steady_clock;
  auto w = std::make_shared<ifaceWatcher>();
  w->logf = types::logger::WithPrefix(logf, "waitInterfaceUp: ");
  w->luid = winapi::NET_LUID{luid};
  if (w->isUp()) {
    w->logf("TUN interface already up; no need to wait");
    return nullptr;
  }
  auto reg = winapi::NotifyIpInterfaceChange(
      winapi::AF_UNSPEC_WIN,
      [w](winapi::MibNotificationType t, const winapi::MibIpInterfaceRow&) {
        if (t != winapi::MibNotificationType::MibParameterNotification &&
            t != winapi::MibNotificationType::MibAddInstance) {
          return;
        }
        std::lock_guard lk(w->mu);
        w->changed = true;
        w->cv.notify_all();
      },
      false);
  if (!reg) {
    w->logf("RegisterInterfaceChangeCallback error: %v", reg.error());
    return reg.error();
  }
  // Cancelling waits for callbacks still running; none of them blocks.
  base::Defer unregister([&] { (void)winapi::CancelMibChangeNotify2(*reg); });

  const auto start = clock::now();
  const auto deadline = start + std::chrono::nanoseconds(limit.Nanoseconds());
  const auto period = std::chrono::nanoseconds(tick.Nanoseconds());
  auto nextTick = start + period;
  auto elapsed = [&] {
    return base::Duration(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count());
  };
  for (;;) {
    w->logf("waiting for TUN interface to come up...");
    // Until the tick, a notification after which the adapter is up ends the wait.
    for (;;) {
      std::unique_lock lk(w->mu);
      if (!w->cv.wait_until(lk, nextTick, [&] { return w->changed; })) break;
      w->changed = false;
      lk.unlock();
      if (w->isUp()) {
        w->logf("TUN interface is up after %v", elapsed());
        return nullptr;
      }
    }
    nextTick += period;
    if (w->isUp()) {
      w->logf("TUN interface is up after %v (on poll, without notification)", elapsed());
      return nullptr;
    }
    if (clock::now() > deadline) {
      w->logf("timeout waiting %v for TUN interface to come up", limit);
      return base::NewError("timeout waiting for TUN interface to come up");
    }
  }
}

base::Result<std::pair<std::unique_ptr<wireguard::tun::Device>, std::string>> New(
    types::logger::Logf logf, const std::string& name) {
  if (name.size() > 3 && name.starts_with("tap:")) {
    return base::Unexpected(base::NewError("tap only works on Linux"));
  }
  auto dev = wireguard::tun::CreateTUNWithRequestedGUID(name, &kAdapterGUID, int(DefaultTUNMTU()));
  if (!dev) return base::Unexpected(dev.error());
  auto* native = dynamic_cast<wireguard::tun::NativeTun*>(dev->get());
  if (native == nullptr) {
    (*dev)->Close();
    return base::Unexpected(base::NewError("waitInterfaceUp: not a Wintun device"));
  }
  if (base::Error err = waitInterfaceUp(native->LUID(), 90 * base::Second, logf)) {
    (*dev)->Close();
    return base::Unexpected(err);
  }
  return std::make_pair(std::move(*dev), kAdapterGUID.String());
}

}  // namespace net::lktun
