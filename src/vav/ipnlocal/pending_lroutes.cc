// What the backend operations behind the LocalAPI's peer, DNS, certificate, service and
// diagnostic routes do while their subsystems have nothing more to offer: no DNS query
// interface, no certificate provider, no network lock.
#include "base/json/json.h"
#include "lkd/lkd.h"
#include "net/dns/config.h"
#include "net/dns/manager.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

base::Result<net::dns::OSConfig> LocalBackend::GetDNSOSConfig() {
  if (sys_ == nullptr || !sys_->DNSManager.IsSet()) {
    return std::unexpected(base::NewError("DNS manager not available"));
  }
  const auto& m = sys_->DNSManager.Get();
  if (!m) return std::unexpected(base::NewError("DNS manager not available"));
  return m->GetBaseConfig();
}

base::Result<std::pair<std::vector<uint8_t>, larkcfg::ResolverList>> LocalBackend::QueryDNS(
    const base::Context&, const std::string&, uint16_t) {
  if (sys_ == nullptr || !sys_->DNSManager.IsSet()) {
    return std::unexpected(base::NewError("DNS manager not available"));
  }
  return std::unexpected(base::NewError("DNS manager not available"));
}

// The network lock: this node keeps no lock state, so the status is the disabled one and every
// operation fails as on a node without an active lock.

namespace {
const base::Error errLockNotActive = base::NewError("larknet-lock is not active");
}  // namespace

vav::ipnstate::LarknetLockStatus LocalBackend::LarknetLockStatus() { return {}; }

base::Error LocalBackend::LarknetLockInit(const std::vector<lka::Key>&,
                                          const std::vector<std::vector<uint8_t>>&,
                                          const std::vector<uint8_t>&) {
  return errLockNotActive;
}

base::Error LocalBackend::LarknetLockSign(const types::key::NodePublic&,
                                          const std::vector<uint8_t>&) {
  return errLockNotActive;
}

base::Error LocalBackend::LarknetLockModify(const std::vector<lka::Key>&,
                                            const std::vector<lka::Key>&) {
  return errLockNotActive;
}

base::Result<std::string> LocalBackend::LarknetLockWrapPreauthKey(const std::string&,
                                                                  const types::key::NLPrivate&) {
  return std::unexpected(errLockNotActive);
}

lka::DeeplinkValidationResult LocalBackend::LarknetLockVerifySigningDeeplink(const std::string&) {
  lka::DeeplinkValidationResult r;
  r.Error = errLockNotActive.String();
  return r;
}

base::Error LocalBackend::LarknetLockDisable(const std::vector<uint8_t>&) {
  return errLockNotActive;
}

base::Error LocalBackend::LarknetLockForceLocalDisable() { return errLockNotActive; }

base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> LocalBackend::LarknetLockLog(int) {
  return std::unexpected(errLockNotActive);
}

base::Result<std::vector<std::vector<uint8_t>>> LocalBackend::LarknetLockAffectedSigs(
    const std::vector<uint8_t>&) {
  return std::unexpected(errLockNotActive);
}

base::Result<std::vector<uint8_t>> LocalBackend::LarknetLockGenerateRecoveryAUM(
    const std::vector<std::vector<uint8_t>>&, const lka::AUMHash&) {
  return std::unexpected(errLockNotActive);
}

}  // namespace ipnlocal
