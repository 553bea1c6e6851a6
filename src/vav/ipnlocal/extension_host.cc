/*
 * Carries extensions from creation through start to shutdown and passes their requests on to the
 * backend. create fills allExtensions_ and the lookup maps, runInit copies those that start into
 * activeExtensions_, and runShutdown walks that list backwards. Requests meet in
 * enqueueBackendOperation, which holds them until runInit has finished starting extensions and
 * then hands them to workQueue_. mu_ guards the lists and the current profile, while hooks and
 * operations run outside it, on copies where they need that state. At the end, an adapter presents
 * LocalBackend as the Backend that the host works with.
 */
#include "vav/ipnlocal/extension_host.h"


#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/demangle.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/notify.h"

namespace ipnlocal {

namespace {

// The readable name of an extension's concrete type, for the duplicate-type error.
std::string typeName(const ipnext::Extension& e) { return base::DynamicTypeName(e); }

// What a host without a backend offers as the node state: nothing.
class emptyNodeBackend final : public ipnext::NodeBackend {
 public:
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>&) override {
    // Nothing is appended, so what the caller had already gathered comes back unchanged.
    return base;
  }
  bool CollectServices() override { return false; }
  larkcfg::VARUMapView VARUMap() override { return {}; }
  std::string PeerAPIBase(const larkcfg::NodeView&) override { return {}; }
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr) override { return {}; }
  bool PeerHasCap(const larkcfg::NodeView&, std::string_view) override { return false; }
  bool PeerHasPeerAPI(const larkcfg::NodeView&) override { return false; }
  std::vector<larkcfg::NodeView> Peers() override { return {}; }
  larkcfg::NodeView Self() override { return {}; }
};

// The object is created on first use and never destroyed, so a reference to it stays valid even
// while the process exits.
emptyNodeBackend& noNodeBackend() {
  static emptyNodeBackend* n = new emptyNodeBackend;
  return *n;
}

vav::LoginProfileView emptyLoginProfile() { return vav::LoginProfile{}.View(); }

}  // namespace

// Starts with an empty profile and default preferences, so CurrentProfileState has something to
// return before the backend's first report.
ExtensionHost::ExtensionHost()
    : currentProfile_(emptyLoginProfile()), currentPrefs_(vav::NewPrefs()->View()) {}

// Stops the queue only. The extensions' own Shutdown is not run from here; that takes a call to
// the host's Shutdown beforehand.
ExtensionHost::~ExtensionHost() { workQueue_.Shutdown(); }

base::Result<std::unique_ptr<ExtensionHost>> ExtensionHost::newExtensionHost(
    types::logger::Logf logf, Backend& b,
    std::optional<std::vector<const ipnext::Definition*>> defs) {
  auto h = std::make_unique<ExtensionHost>();
  if (base::Error err = h->create(std::move(logf), b, std::move(defs))) {
    return base::Unexpected(err);
  }
  return h;
}

base::Error ExtensionHost::create(types::logger::Logf logf, Backend& b,
                                  std::optional<std::vector<const ipnext::Definition*>> defs) {
  // Kept as a plain pointer and also copied into queued operations, so b must outlive both the
  // host and its queue.
  b_ = &b;
  logf_ = types::logger::WithPrefix(logf, "ipnext: ");
  // An absent list means every registered extension, while a list that is present but empty means
  // none.
  std::vector<const ipnext::Definition*> list = defs ? std::move(*defs) : ipnext::Extensions();
  base::Error err;
  for (const ipnext::Definition* d : list) {
    if (d == nullptr) continue;
    // Extensions get the logger without the "ipnext: " prefix; only the host's own lines carry it.
    base::Result<std::shared_ptr<ipnext::Extension>> ext = d->MakeExtension(logf, b);
    if (!ext) {
      if (base::Is(ext.error(), ipnext::ErrSkipExtension)) {
        logf_("%q: %v", d->Name(), ext.error());
        continue;
      }
      err = base::Errorf("failed to create %q extension: %v", d->Name(), ext.error());
      break;
    }
    // A successful result may still hold a null pointer, which counts as a failure just as an
    // error does.
    std::shared_ptr<ipnext::Extension> e = std::move(*ext);
    if (!e) {
      err = base::Errorf("failed to create %q extension: <nil>", d->Name());
      break;
    }
    // Lookups and later log lines use the extension's own name, creation errors the registered
    // one, so the two must agree.
    if (std::string name = e->Name(); name != d->Name()) {
      err =
          base::Errorf("extension name %q does not match the registered name %q", name, d->Name());
      break;
    }
    if ((err = addCreated(std::move(e)))) break;
  }
  if (err) {
    // What was made is dropped without Shutdown, and the host runs nothing.
    std::lock_guard lk(mu_);
    // With b_ null the host acts as one built without a backend: requests are dropped and
    // NodeBackend gives the empty state.
    b_ = nullptr;
    allExtensions_.clear();
    extensionsByName_.clear();
    extByType_.clear();
  }
  return err;
}

// The extension is put in the list before the checks, so a duplicate leaves it partly recorded.
// create relies on clearing all three containers after any error.
base::Error ExtensionHost::addCreated(std::shared_ptr<ipnext::Extension> ext) {
  std::lock_guard lk(mu_);
  allExtensions_.push_back(ext);
  std::string name = ext->Name();
  if (extensionsByName_.contains(name)) return base::Errorf("duplicate extension name %q", name);
  extensionsByName_.emplace(name, ext);
  const ipnext::Extension& obj = *ext;
  // typeid applied to a reference to a polymorphic object gives the concrete class, not
  // ipnext::Extension, so the map is keyed by what was really created.
  std::type_index t(typeid(obj));
  if (extByType_.contains(t) &&
      dynamic_cast<ipnext::DoubleRegisterPermitter*>(ext.get()) == nullptr) {
    return base::Errorf("duplicate extension type %s", typeName(*ext));
  }
  // When a type permits double registration, the later extension replaces the earlier one here,
  // and extensionOfType finds the last. Both stay reachable by their different names.
  extByType_.insert_or_assign(t, std::move(ext));
  return nullptr;
}

// Shares initOnce_ with Shutdown, so whichever is called first decides whether the extensions are
// started at all.
void ExtensionHost::Init() {
  initOnce_.Do([this] { runInit(); });
}

void ExtensionHost::runInit() {
  // Init runs without mu: an extension may look up the ones started before it.
  std::string names;
  for (const auto& e : allExtensions_) {
    // An extension that skips or fails does not stop the ones after it. It stays out of
    // activeExtensions_, so it is neither found by name nor shut down, though extensionOfType
    // still returns it.
    base::Error err = e->Init(*this);
    if (base::Is(err, ipnext::ErrSkipExtension)) {
      logf_("%q: %v", e->Name(), err);
    } else if (err) {
      logf_("%q init failed: %v", e->Name(), err);
    } else {
      names += (names.empty() ? "" : ", ") + e->Name();
      // Locked for the append alone and released before the next extension's Init, which may take
      // mu_ through a lookup.
      std::lock_guard lk(mu_);
      activeExtensions_.push_back(e);
    }
  }
  logf_("active extensions: %v", names);

  std::vector<BackendOperation> held;
  {
    // Taking the held operations and setting initialized_ happen under one lock. A concurrent
    // request therefore either lands in held or sees the flag and goes to the queue; none is left
    // behind in postInitWorkQueue_.
    std::lock_guard lk(mu_);
    held.swap(postInitWorkQueue_);
    initialized_ = true;
  }
  if (b_ != nullptr && !held.empty()) {
    Backend* b = b_;
    // The held operations form a single queue item and run one after the other in the order they
    // were asked for.
    workQueue_.Add([b, held = std::move(held)] {
      for (const auto& op : held) op(*b);
    });
  }
  // Set once the held operations are queued, which does not mean that they have run.
  initDone_.store(true);
}

void ExtensionHost::Shutdown() {
  initOnce_.Do([] {});  // a later Init does nothing
  shutdownOnce_.Do([this] { runShutdown(); });
}

void ExtensionHost::runShutdown() {
  // Set before anything is stopped, so that profile changes, background profile queries and new
  // control clients stop reaching the hooks while the extensions go down.
  shuttingDown_.store(true);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  // The queue is stopped before the extensions, so that operations do not run against ones already
  // shut down. If the 5 s pass first, this is only logged and shutdown goes on, possibly with an
  // operation still running.
  if (base::Error err = workQueue_.ShutdownAndWait(ctx)) {
    logf_("work queue shutdown failed: %v", err);
  }
  cancel();
  std::vector<std::shared_ptr<ipnext::Extension>> active;
  {
    std::lock_guard lk(mu_);
    // Copied so that an extension's Shutdown runs without mu_ and may call the host. The member
    // list is not emptied, so lookups still find the extensions afterwards.
    active = activeExtensions_;
  }
  // Extensions started as A, B, C are shut down as C, B, A, so one that uses another started
  // before it can still do so. An error from one does not spare the rest.
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    if (base::Error err = (*it)->Shutdown()) {
      logf_("%q: shutdown callback failed: %v", (*it)->Name(), err);
    }
  }
}

void ExtensionHost::enqueueBackendOperation(BackendOperation op) {
  // Checked ahead of the backend test, so a null operation is fatal even on a host without a
  // backend.
  if (!op) base::Fatal("nil backend operation");
  if (b_ == nullptr) return;
  // Held across both the test of initialized_ and the append. Otherwise runInit could empty the
  // list in between, and the operation would wait there for good.
  std::lock_guard lk(mu_);
  if (!initialized_) {
    postInitWorkQueue_.push_back(std::move(op));
    return;
  }
  Backend* b = b_;
  workQueue_.Add([b, op = std::move(op)] { op(*b); });
}

ipnext::AuditLogFunc ExtensionHost::AuditLogger() {
  if (b_ == nullptr || shuttingDown_.load()) {
    // A function that does nothing rather than a null one, so the caller can call the result
    // without checking it.
    return [](std::string_view, std::string_view) { return base::Error(); };
  }
  // The set of loggers is fixed now: one registered later is not called.
  std::vector<ipnext::AuditLogFunc> loggers;
  for (const auto& provider : hooks_.AuditLoggers) {
    // A provider may have no logger to offer at the moment; its null result is left out.
    if (ipnext::AuditLogFunc f = provider()) loggers.push_back(std::move(f));
  }
  // Captures copies and not the host, so the function can be kept after the host is gone. It also
  // does not look at shuttingDown_ again: one obtained before shutdown keeps logging.
  return [logf = logf_, loggers = std::move(loggers)](std::string_view action,
                                                      std::string_view details) {
    logf("auditlog: %v: %v", action, details);
    std::vector<base::Error> errs;
    // One logger's failure does not keep the record from the others; the errors are gathered and
    // returned joined.
    for (const auto& f : loggers) {
      if (base::Error err = f(action, details)) errs.push_back(std::move(err));
    }
    return base::Join(std::move(errs));
  };
}

void ExtensionHost::AuthReconfigAsync() {
  if (b_ == nullptr) return;
  // exchange returns the previous value, so of several simultaneous callers exactly one sees false
  // and queues the work.
  if (hasPendingAuthReconfig_.exchange(true)) return;
  enqueueBackendOperation([this](Backend& b) {
    // Cleared before the reconfiguration, not after it. Three requests made before this point give
    // one run, while a fourth made during authReconfig queues a second run, which picks up state
    // that the first may have read too early.
    hasPendingAuthReconfig_.store(false);
    b.authReconfig();
  });
}

ipnext::NodeBackend& ExtensionHost::NodeBackend() {
  return b_ != nullptr ? b_->NodeBackend() : noNodeBackend();
}

// The notification is moved into a shared constant object, so copying the queued function does not
// copy the notification.
void ExtensionHost::SendNotifyAsync(vav::Notify n) {
  if (b_ == nullptr) return;
  enqueueBackendOperation(
      [n = std::make_shared<const vav::Notify>(std::move(n))](Backend& b) { b.SendNotify(*n); });
}

vav::PrefsView ExtensionHost::CurrentPrefs() { return CurrentProfileState().second; }

// Both are read under one lock, so the preferences belong to the profile returned with them.
std::pair<vav::LoginProfileView, vav::PrefsView> ExtensionHost::CurrentProfileState() {
  std::lock_guard lk(mu_);
  return {currentProfile_, currentPrefs_};
}

void ExtensionHost::SwitchToBestProfileAsync(std::string reason) {
  if (b_ == nullptr) return;
  enqueueBackendOperation(
      [reason = std::move(reason)](Backend& b) { b.SwitchToBestProfile(reason); });
}

void ExtensionHost::NotifyProfileChange(const vav::LoginProfileView& profile,
                                        const vav::PrefsView& prefs, bool sameNode) {
  if (shuttingDown_.load()) return;
  // Private keys are removed before the preferences are stored or shown to a hook, so neither path
  // gives them to an extension.
  vav::PrefsView stripped = stripKeysFromPrefs(prefs);
  {
    std::lock_guard lk(mu_);
    currentProfile_ = profile;
    currentPrefs_ = stripped;
  }
  // Runs after mu_ is released and the new state is stored, so a hook may call CurrentProfileState
  // and does not find the state from before this change.
  for (const auto& f : hooks_.ProfileStateChange) f(profile, stripped, sameNode);
}

// The old preferences are ignored. A preference edit keeps the same node, hence the true passed
// on.
void ExtensionHost::NotifyProfilePrefsChanged(const vav::LoginProfileView& profile,
                                              const vav::PrefsView&,
                                              const vav::PrefsView& newPrefs) {
  NotifyProfileChange(profile, newPrefs, true);
}

// Resolvers are asked in order and the first valid profile wins; those after it are not called. An
// invalid view means that a resolver has no opinion.
vav::LoginProfileView ExtensionHost::DetermineBackgroundProfile(ipnext::ProfileStore& store) {
  if (shuttingDown_.load()) return {};
  for (const auto& resolve : hooks_.BackgroundProfileResolvers) {
    if (vav::LoginProfileView p = resolve(store); p.Valid()) return p;
  }
  return {};
}

std::vector<std::function<void()>> ExtensionHost::NotifyNewControlClient(
    control::controlclient::Client& cc, const vav::LoginProfileView& profile) {
  std::vector<std::function<void()>> out;
  if (shuttingDown_.load()) return out;
  for (const auto& f : hooks_.NewControlClient) {
    // A hook that needs no cleanup returns a null function, which is dropped, so the caller can
    // run each returned function unchecked.
    if (std::function<void()> done = f(cc, profile)) out.push_back(std::move(done));
  }
  return out;
}

// Searches the active list and not extensionsByName_, which also holds extensions that were
// created but did not start.
std::shared_ptr<ipnext::Extension> ExtensionHost::FindExtensionByName(std::string_view name) {
  std::lock_guard lk(mu_);
  for (const auto& e : activeExtensions_) {
    if (e->Name() == name) return e;
  }
  return nullptr;
}

bool ExtensionHost::FindMatchingExtension(
    const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) {
  // Matched on a copy, so that match may call back into the host.
  for (const auto& e : Active()) {
    if (match(e)) return true;
  }
  return false;
}

// Matches the concrete class only: asking for a base class or an interface finds nothing. GetExt
// depends on this exact match for its static cast.
std::shared_ptr<ipnext::Extension> ExtensionHost::extensionOfType(std::type_index t) const {
  std::lock_guard lk(mu_);
  auto it = extByType_.find(t);
  return it == extByType_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ipnext::Extension>> ExtensionHost::Active() const {
  std::lock_guard lk(mu_);
  return activeExtensions_;
}

// Does not call Init, so ext must be ready for use, but runShutdown will shut it down with the
// others. When the name or type is taken, the earlier entry keeps it, and ext is still found
// through the active list.
void ExtensionHost::AddActive(std::shared_ptr<ipnext::Extension> ext) {
  if (!ext) return;
  std::lock_guard lk(mu_);
  extensionsByName_.try_emplace(ext->Name(), ext);
  const ipnext::Extension& obj = *ext;
  extByType_.try_emplace(std::type_index(typeid(obj)), ext);
  activeExtensions_.push_back(std::move(ext));
}

}  // namespace ipnlocal

namespace ipnlocal {

// The backend as its extension host sees it: forwards to the LocalBackend, whose own methods of
// the same names differ in constness or return type.
class LocalBackend::extHostBackend final : public Backend {
 public:
  explicit extHostBackend(LocalBackend& b) : b_(b) {}
  base::Clock& Clock() override { return b_.Clock(); }
  lkd::System* Sys() override { return b_.Sys(); }
  std::string LarkspireVarRoot() override { return b_.LarkspireVarRoot(); }
  // The current node state. The last one handed out is kept alive here, so that a reference
  // an operation holds outlives a profile change that replaces it.
  ipnext::NodeBackend& NodeBackend() override {
    std::shared_ptr<nodeBackend> nb = b_.currentNode();
    // Before there is a node state, extensions read the shared empty one instead of a null
    // reference.
    if (!nb) return noNodeBackend();
    // Taken before nb is moved into last_, since nb is null afterwards. last_ holds a single
    // state, which a later call replaces.
    ipnext::NodeBackend& ref = *nb;
    last_.Store(std::move(nb));
    return ref;
  }
  void SendNotify(const vav::Notify& n) override { b_.SendNotify(n); }
  void SwitchToBestProfile(const std::string& reason) override { b_.SwitchToBestProfile(reason); }
  void authReconfig() override { b_.authReconfig(); }
  LocalBackend* AsLocalBackend() override { return &b_; }

 private:
  LocalBackend& b_;
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> last_;
};

// Fills the host that already exists instead of making a new one, so references to extHost_ stay
// good. A failure leaves that host empty and is returned with context added.
base::Error LocalBackend::initExtensionHost(
    std::optional<std::vector<const ipnext::Definition*>> defs) {
  // Stored as a member before create runs, because the host keeps only a plain pointer to the
  // adapter.
  extHostBackend_ = std::make_shared<extHostBackend>(*this);
  if (base::Error err = extHost_->create(logf_, *extHostBackend_, std::move(defs))) {
    return base::Errorf("failed to create extension host: %w", err);
  }
  return nullptr;
}

}  // namespace ipnlocal
