// The backend's extension host: creates the registered extensions with the backend, starts them
// once at the backend's first start, keeps their hooks and the current profile, runs the work they
// ask of the backend on a queue of its own, and shuts them down in reverse order.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "types/logger/logger.h"
#include "util/execqueue/execqueue.h"
#include "vav/ipnext/ipnext.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

namespace ipnlocal {

// The backend as the extension host sees it; what extension constructors get of it is the
// SafeBackend part.
class Backend : public ipnext::SafeBackend {
 public:
  // The current node state, as extensions read it.
  virtual ipnext::NodeBackend& NodeBackend() = 0;
  // Delivers n to every VAV-bus watcher.
  virtual void SendNotify(const vav::Notify& n) = 0;
  // Chooses and switches to the best profile; reason says why, for the log.
  virtual void SwitchToBestProfile(const std::string& reason) = 0;
  // Reconfigures the engine from the current state.
  virtual void authReconfig() = 0;
  // The daemon's real backend behind this one; null for any other.
  virtual class LocalBackend* AsLocalBackend() { return nullptr; }
};

// An operation an extension asks of the backend; runs on the host's work queue.
using BackendOperation = std::function<void(Backend&)>;

class ExtensionHost final : public ipnext::Host,
                            public ipnext::ExtensionServices,
                            public ipnext::ProfileServices,
                            public ProfileChangeReceiver {
 public:
  // A host with no backend and no extensions: queries give their empty results and requests do
  // nothing. Tests and features may still add active extensions to it (AddActive).
  ExtensionHost();
  ~ExtensionHost() override;
  ExtensionHost(const ExtensionHost&) = delete;
  ExtensionHost& operator=(const ExtensionHost&) = delete;

  // Creates one extension from each definition (every registered one, in registration order,
  // when defs is absent) with logf and b, and a host that runs operations against b. An
  // extension that asks to be skipped is logged and left out; any other failure, a duplicate
  // name or a duplicate concrete type (unless the type permits double registration) fails the
  // whole call and drops what was made.
  static base::Result<std::unique_ptr<ExtensionHost>> newExtensionHost(
      types::logger::Logf logf, Backend& b,
      std::optional<std::vector<const ipnext::Definition*>> defs = std::nullopt);

  // newExtensionHost's work on this (empty) host; on error the host stays empty.
  base::Error create(types::logger::Logf logf, Backend& b,
                     std::optional<std::vector<const ipnext::Definition*>> defs = std::nullopt);

  // Starts the created extensions, in creation order, the first time it is called (and never
  // after Shutdown); then queues the operations asked for so far.
  void Init();
  // Stops the work queue (waiting up to 5 s for the operation in flight) and shuts the active
  // extensions down, the last started first; runs once. Errors are logged.
  void Shutdown();
  // Whether Init has returned.
  bool InitDone() const { return initDone_.load(); }

  // ---- ipnext::Host ----

  // The audit-log function that fans one record out to every audit logger registered now; a
  // no-op while shutting down.
  ipnext::AuditLogFunc AuditLogger() override;
  // Queues one engine reconfiguration; requests made while one is pending fold into it.
  void AuthReconfigAsync() override;
  ipnext::ExtensionServices& Extensions() override { return *this; }
  ipnext::Hooks& Hooks() override { return hooks_; }
  // The backend's current node state; an empty one without a backend.
  ipnext::NodeBackend& NodeBackend() override;
  ipnext::ProfileServices& Profiles() override { return *this; }
  // Queues delivery of a copy of n to the VAV-bus watchers.
  void SendNotifyAsync(vav::Notify n) override;

  // ---- ipnext::ProfileServices ----

  // The last preferences the backend reported, without private keys.
  vav::PrefsView CurrentPrefs() override;
  // The last profile and preferences (without private keys) the backend reported.
  std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() override;
  // Queues a switch to the best profile for reason.
  void SwitchToBestProfileAsync(std::string reason) override;

  // ---- ProfileChangeReceiver ----

  // Records the profile and its stripped preferences and runs the ProfileStateChange hooks.
  void NotifyProfileChange(const vav::LoginProfileView& profile, const vav::PrefsView& prefs,
                           bool sameNode) override;
  // As NotifyProfileChange with the new preferences and sameNode true.
  void NotifyProfilePrefsChanged(const vav::LoginProfileView& profile,
                                 const vav::PrefsView& oldPrefs,
                                 const vav::PrefsView& newPrefs) override;

  // ---- the backend's calls ----

  // The first valid profile that a BackgroundProfileResolvers hook gives; empty when none.
  vav::LoginProfileView DetermineBackgroundProfile(ipnext::ProfileStore& store);
  // Runs the NewControlClient hooks for a new coordination client; the caller runs the returned
  // functions when that client shuts down.
  std::vector<std::function<void()>> NotifyNewControlClient(control::controlclient::Client& cc,
                                                            const vav::LoginProfileView& profile);
  // Queues op to run with the backend after Init, one at a time in request order. A null op
  // stops the process.
  void enqueueBackendOperation(BackendOperation op);

  // ---- lookups ----

  // The active extension named name, or null.
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view name) override;
  // Offers each active extension, in activation order, to match until it returns true.
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) override;
  // The created extension of exactly type t (active or not), or null.
  std::shared_ptr<ipnext::Extension> extensionOfType(std::type_index t) const;
  // The active extensions, in activation order.
  std::vector<std::shared_ptr<ipnext::Extension>> Active() const;
  // Appends ext to the active extensions and records it by name and type where those are free;
  // for features and tests that build extensions by hand. A null ext is ignored.
  void AddActive(std::shared_ptr<ipnext::Extension> ext);

 private:
  void runInit();
  void runShutdown();
  // Records one created extension; an error for a duplicate name or type.
  base::Error addCreated(std::shared_ptr<ipnext::Extension> ext);

  Backend* b_ = nullptr;  // null for the empty host
  ipnext::Hooks hooks_;
  types::logger::Logf logf_;  // the backend's, prefixed "ipnext: "
  std::vector<std::shared_ptr<ipnext::Extension>> allExtensions_;  // fixed after creation
  base::Once initOnce_;
  std::atomic<bool> initDone_{false};
  base::Once shutdownOnce_;
  util::execqueue::ExecQueue workQueue_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> hasPendingAuthReconfig_{false};

  // Guards the extension lookups, the held operations and the current profile copy. Never held
  // while an extension's code, a hook or an operation runs.
  mutable base::Mutex mu_;
  bool initialized_ = false;
  std::vector<std::shared_ptr<ipnext::Extension>> activeExtensions_;
  std::map<std::string, std::shared_ptr<ipnext::Extension>, std::less<>> extensionsByName_;
  std::map<std::type_index, std::shared_ptr<ipnext::Extension>> extByType_;
  std::vector<BackendOperation> postInitWorkQueue_;
  vav::LoginProfileView currentProfile_;
  vav::PrefsView currentPrefs_;
};

// Stores in *target the first active extension of h that is an I and reports whether there was
// one; a null host gives false. A null target stops the process ("ipnext: target cannot be
// nil").
template <class I>
bool FindMatchingExtension(ExtensionHost* h, std::shared_ptr<I>* target) {
  if (h == nullptr) return false;
  if (target == nullptr) base::Fatal("ipnext: target cannot be nil");
  return ipnext::FindMatchingExtension(*h, target);
}

// The created extension of h of exactly type T, or null; a null host gives null.
template <class T>
std::shared_ptr<T> GetExt(const ExtensionHost* h) {
  if (h == nullptr) return nullptr;
  return std::static_pointer_cast<T>(h->extensionOfType(typeid(T)));
}

}  // namespace ipnlocal
