#include "vav/ipnlocal/local_backend.h"

#include <mutex>

namespace ipnlocal {

LocalBackend::LocalBackend(Options opts)
    : logf_(std::move(opts.Logf)),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::RealClock()),
      polc_(std::move(opts.PolicyClient)),
      health_(std::move(opts.Health)),
      prefs_(vav::NewPrefs()->View()) {}

util::syspolicy::policyclient::Client& LocalBackend::PolicyClient() const {
  return polc_ ? *polc_ : util::syspolicy::policyclient::Get();
}

std::shared_ptr<const types::netmap::NetworkMap> LocalBackend::NetMapNoPeers() const {
  std::lock_guard lk(mu_);
  return netMapNoPeers_;
}

void LocalBackend::SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  std::shared_ptr<types::netmap::NetworkMap> noPeers;
  if (nm) {
    noPeers = std::make_shared<types::netmap::NetworkMap>(*nm);
    noPeers->Peers.clear();
  }
  std::lock_guard lk(mu_);
  netMapNoPeers_ = std::move(noPeers);
}

}  // namespace ipnlocal

namespace ipnlocal {

vav::PrefsView LocalBackend::Prefs() const {
  std::lock_guard lk(mu_);
  return prefs_;
}

void LocalBackend::SetPrefs(vav::PrefsView p) {
  if (!p.Valid()) p = vav::NewPrefs()->View();
  std::lock_guard lk(mu_);
  prefs_ = std::move(p);
}

}  // namespace ipnlocal
