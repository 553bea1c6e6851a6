#include "proxymap/proxymap.h"

#include <mutex>
#include <thread>

#include "base/format.h"

namespace proxymap {

base::Error Mapper::RegisterIPPortIdentity(const std::string& proto, base::netip::AddrPort ipport,
                                           base::netip::Addr meshIP) {
  std::lock_guard lk(mu_);
  mappingKey k{proto, ipport};
  if (auto it = m_.find(k); it != m_.end()) {
    return base::Errorf("proxymap: RegisterIPPortIdentity: already registered: %v/%v=>%v", proto,
                        ipport, it->second);
  }
  m_.emplace(std::move(k), meshIP);
  return {};
}

void Mapper::UnregisterIPPortIdentity(const std::string& proto, base::netip::AddrPort ipport) {
  std::lock_guard lk(mu_);
  m_.erase(mappingKey{proto, ipport});
}

std::optional<base::netip::Addr> Mapper::WhoIsIPPort(const std::string& proto,
                                                     base::netip::AddrPort ipport) {
  static constexpr int kSleepsMs[] = {0, 10, 20, 50, 100};
  mappingKey k{proto, ipport};
  for (int ms : kSleepsMs) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lk(mu_);
    if (auto it = m_.find(k); it != m_.end()) return it->second;
  }
  return std::nullopt;
}

std::string Mapper::String() {
  std::lock_guard lk(mu_);
  if (m_.empty()) return "no mappings";
  std::string s;
  for (const auto& [k, v] : m_) s += base::Sprintf("%v/%v=>%v\n", k.proto, k.ap, v);
  return s;
}

}  // namespace proxymap
