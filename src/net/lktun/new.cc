// Creating the tunnel adapter and waiting for it to come up.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "net/lktun/lktun.h"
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

// Whether the interface is administratively up and running, in the caller's namespace.
bool OperUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) &&
                  (ifr.ifr_flags & IFF_RUNNING);
  ::close(s);
  return up;
}

}  // namespace

base::Result<std::pair<std::unique_ptr<wireguard::tun::Device>, std::string>> New(
    types::logger::Logf logf, const std::string& name) {
  if (name.size() > 3 && name.starts_with("tap:")) {
    return base::Unexpected(base::NewError("tap only works on Linux"));
  }
  auto dev = wireguard::tun::CreateTUNWithRequestedGUID(name, &kAdapterGUID, int(DefaultTUNMTU()));
  if (!dev) return base::Unexpected(dev.error());
  // The session brings the link up; wait for the kernel to report it, polling, within 90 s.
  auto wlogf = types::logger::WithPrefix(logf, "waitInterfaceUp: ");
  const auto start = std::chrono::steady_clock::now();
  if (OperUp(name)) {
    wlogf("TUN interface already up; no need to wait");
  } else {
    for (;;) {
      wlogf("waiting for TUN interface to come up...");
      for (int i = 0; i < 100 && !OperUp(name); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (OperUp(name)) {
        wlogf("TUN interface is up after %v",
              base::Duration((std::chrono::steady_clock::now() - start).count()));
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(90)) {
        wlogf("timeout waiting %v for TUN interface to come up", base::Duration(90'000'000'000));
        (*dev)->Close();
        return base::Unexpected(base::NewError("timeout waiting for TUN interface to come up"));
      }
    }
  }
  return std::make_pair(std::move(*dev), kAdapterGUID.String());
}

}  // namespace net::lktun
