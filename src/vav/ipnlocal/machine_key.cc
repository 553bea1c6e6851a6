// Interactive sign-in URLs, the coordination client's client-version and auto-update hints, the
// machine key in the state store, the push-device token and the netstack's TCP-port predicate.

#include <algorithm>
#include <array>
#include <mutex>

#include "base/http/url.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

// The coordination URLs this build knows as its own; sign-in URLs of these servers must point
// into the login domain.
constexpr std::array<std::string_view, 3> kBuiltinControlURLs = {
    vav::kDefaultControlURL,
    "https://controlplane.larkspire.invalid:443",
    "https://login.larkspire.invalid",
};
constexpr std::string_view kBuiltinLoginDomain = "larkspire.invalid";

}  // namespace

void LocalBackend::setAuthURLLocked(const std::string& url) {
  mu_.AssertHeld();
  bool show = true;
  if (url == authURL_) {
    show = authActor_ != nullptr;  // the same URL again: only for a login that waits for it
  } else {
    authURL_ = url;
    authURLTime_ = clock_->Now();
  }
  auto actor = std::move(authActor_);
  authActor_.reset();
  if (show) popBrowserAuthNowLocked(url, keyExpired_, std::move(actor));
}

void LocalBackend::popBrowserAuthNowLocked(const std::string& url, bool keyExpired,
                                           std::shared_ptr<vav::ipnauth::Actor> recipient) {
  mu_.AssertHeld();
  std::string who;
  if (recipient) {
    if (auto u = recipient->Username()) who = *u;
  }
  logf_("popBrowserAuthNow(%q): url=%v, key-expired=%v", who, !url.empty(), keyExpired);
  if (keyExpired) {
    // The node key expired: hold the engine until the user signs in again.
    logf_("blockEngineUpdates(%v)", true);
    blocked_ = true;
    stopEngineAndWaitLocked();
    if (state_ == vav::State::Running) enterStateLocked(vav::State::Starting);
  }
  tellRecipientToBrowseToURLLocked(url, toNotificationTarget(recipient.get()));
}

void LocalBackend::tellRecipientToBrowseToURLLocked(const std::string& url,
                                                    const notificationTarget& t) {
  mu_.AssertHeld();
  if (!validPopBrowserURLLocked(url)) return;
  vav::Notify n;
  n.BrowseToURL = url;
  sendToLocked(t, n);
}

void LocalBackend::tellClientToBrowseToURL(const std::string& url) {
  std::lock_guard lk(mu_);
  tellRecipientToBrowseToURLLocked(url, broadcastTarget);
}

bool LocalBackend::validPopBrowserURLLocked(const std::string& url) const {
  mu_.AssertHeld();
  if (url.empty()) return false;
  auto u = base::http::ParseURL(url);
  if (!u) return false;
  std::string control = stripKeysFromPrefs(pm_->CurrentPrefs()).ControlURLOrDefault(PolicyClient());
  if (std::find(kBuiltinControlURLs.begin(), kBuiltinControlURLs.end(), control) !=
      kBuiltinControlURLs.end()) {
    std::string host = u->Hostname();
    if (host != kBuiltinLoginDomain && !host.ends_with("." + std::string(kBuiltinLoginDomain))) {
      return false;
    }
  }
  if (u->Scheme == "https") return true;
  if (u->Scheme == "http") return control.starts_with("http://");
  return false;
}

void LocalBackend::onClientVersion(const larkcfg::ClientVersion& v) {
  std::lock_guard lk(mu_);
  lastClientVersion_ = std::make_shared<larkcfg::ClientVersion>(v);
  if (health_) health_->SetLatestVersion(lastClientVersion_);
  if (pm_->CurrentPrefs().AutoUpdate().Check) {
    vav::Notify n;
    n.ClientVersion = lastClientVersion_;
    sendToLocked(broadcastTarget, n);
  }
}

void LocalBackend::onLarknetDefaultAutoUpdate(bool) {
  std::lock_guard lk(mu_);
  if (!pm_->CurrentPrefs().Valid()) {
    logf_("[unexpected]: received larknet default auto-update callback but current prefs are nil");
  }
  // This daemon applies no automatic updates, so the network's default changes nothing.
}

base::Error LocalBackend::initMachineKeyLocked() {
  mu_.AssertHeld();
  if (!machinePrivKey_.IsZero()) return nullptr;
  auto stored = store_->ReadState(kMachineKeyStateKey);
  // An empty value is what older builds left after clearing the key: treat it as missing.
  bool missing =
      (!stored && base::Is(stored.error(), vav::ErrStateMissing)) || (stored && stored->empty());
  if (missing) {
    logf_("generating new machine key");
    machinePrivKey_ = types::key::NewMachine();
    if (base::Error err = store_->WriteState(kMachineKeyStateKey, machinePrivKey_.MarshalText())) {
      logf_("error writing machine key to store: %v", err);
      return err;
    }
    logf_("machine key written to store");
    return nullptr;
  }
  if (!stored) {
    return base::Errorf("error reading %v key of %v: %w", kMachineKeyStateKey.String(),
                        store_->String(), stored.error());
  }
  types::key::MachinePrivate k;
  if (base::Error err = k.UnmarshalText(*stored)) {
    return base::Errorf("invalid key in %s key of %v: %w", kMachineKeyStateKey.String(),
                        store_->String(), err);
  }
  if (k.IsZero()) {
    return base::Errorf("invalid zero key stored in %v key of %v", kMachineKeyStateKey.String(),
                        store_->String());
  }
  machinePrivKey_ = k;
  return nullptr;
}

base::Error LocalBackend::clearMachineKeyLocked() {
  mu_.AssertHeld();
  // Deleting the key (rather than writing an empty value) lets the next start make a new one.
  if (base::Error err = store_->WriteState(kMachineKeyStateKey, std::nullopt)) return err;
  machinePrivKey_ = types::key::MachinePrivate{};
  logf_("machine key cleared");
  return nullptr;
}

std::function<base::Result<types::key::MachinePrivate>()>
LocalBackend::createGetMachinePrivateKeyFunc() {
  // The key is cached by the function itself so that the coordination client's calls take the
  // backend lock only until the key exists.
  struct cache {
    base::Mutex mu;
    types::key::MachinePrivate key;  // guarded by mu
  };
  auto c = std::make_shared<cache>();
  return [this, c]() -> base::Result<types::key::MachinePrivate> {
    {
      std::lock_guard lk(c->mu);
      if (!c->key.IsZero()) return c->key;
    }
    std::lock_guard lk(mu_);
    if (machinePrivKey_.IsZero()) {
      if (envknob::Bool("LK_DEBUG_PANIC_MACHINE_KEY")) base::Fatal("machine key generated");
      if (base::Error err = initMachineKeyLocked()) return std::unexpected(err);
    }
    std::lock_guard clk(c->mu);
    c->key = machinePrivKey_;
    return c->key;
  };
}

types::key::MachinePrivate LocalBackend::machinePrivateKey() const {
  std::lock_guard lk(mu_);
  return machinePrivKey_;
}

void LocalBackend::SetPushDeviceToken(std::string tk) {
  bool changed;
  {
    std::lock_guard lk(pushDeviceTokenMu_);
    changed = pushDeviceToken_ != tk;
    pushDeviceToken_ = std::move(tk);
  }
  if (changed) doSetHostinfoFilterServices();
}

portSet::portSet(std::vector<uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.size() > 3) {
    bits_ = std::make_unique<Bits>();
    bits_->fill(0);
    for (uint16_t p : ports) (*bits_)[p >> 6] |= uint64_t(1) << (p & 63);
    return;
  }
  packed_ = kPacked;
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t lane = i < ports.size() ? ports[i] : uint64_t(1) << 16;
    packed_ |= lane << (4 + 20 * i);
  }
}

std::function<bool(uint16_t)> generateInterceptTCPPortFunc(std::vector<uint16_t> ports) {
  return [s = std::make_shared<const portSet>(ports)](uint16_t p) { return s->Has(p); };
}

void LocalBackend::setTCPPortsIntercepted(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> sorted = ports;
  shouldInterceptTCPPortAtomic_.Store(portSet(sorted));
}

bool LocalBackend::ShouldInterceptTCPPort(uint16_t port) const {
  return shouldInterceptTCPPortAtomic_.Has(port);
}

}  // namespace ipnlocal
