// The "auditlog" backend extension: a Logger per coordination client, the current one serving
// the backend's audit-log function.

#include <cstdlib>
#include <typeinfo>

#include "base/demangle.h"
#include "base/format.h"
#include "control/controlclient/auto.h"
#include "feature/feature.h"
#include "vav/auditlog/auditlog.h"
#include "vav/ipnext/ipnext.h"
#include "vav/prefs.h"

namespace auditlog {

namespace {

// The coordination client's own audit-log send.
class autoTransport final : public Transport {
 public:
  // Keeps a plain reference, so the Auto must stay alive until the logger's last flush has
  // returned.
  explicit autoTransport(control::controlclient::Auto& a) : a_(a) {}
  base::Error SendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& req) override {
    return a_.SendAuditLog(ctx, req);
  }

 private:
  control::controlclient::Auto& a_;
};

const base::Error& kErrNoLogger = base::Sentinel("[unexpected] no audit logger");

// Each new coordination client replaces logger_, and a change to another node clears it. Neither
// ends the old logger: the clean-up function returned for its client shares ownership and stops it
// later.
class extension final : public ipnext::Extension {
 public:
  extension(types::logger::Logf logf, ipnext::SafeBackend& sb)
      : logf_(types::logger::WithPrefix(std::move(logf), "auditlog: ")), sb_(sb) {}

  std::string Name() const override { return "auditlog"; }

  base::Error Init(ipnext::Host& host) override {
    auto& hooks = host.Hooks();
    // The callbacks capture this, so the extension must outlive every call made through these
    // hooks.
    hooks.NewControlClient.AddFrom(
        "auditlog", [this](control::controlclient::Client& cc, const vav::LoginProfileView& p) {
          return controlClientChanged(cc, p);
        });
    hooks.ProfileStateChange.AddFrom(
        "auditlog", [this](const vav::LoginProfileView& p, const vav::PrefsView&, bool sameNode) {
          profileChanged(p, sameNode);
        });
    hooks.AuditLoggers.AddFrom("auditlog", [this] { return getCurrentLogger(); });
    return nullptr;
  }

  // Loggers stop through the clean-up of their coordination client.
  base::Error Shutdown() override { return nullptr; }

 private:
  // Returns the clean-up function for this client's logger, or an empty function when no logger
  // could be started.
  std::function<void()> controlClientChanged(control::controlclient::Client& cc,
                                             const vav::LoginProfileView& profile) {
    auto l = startNewLogger(cc, profile.Valid() ? profile.ID() : vav::ProfileID());
    {
      // A failed start clears logger_ too, so audits then fail with kErrNoLogger instead of going
      // to the previous client's logger.
      std::lock_guard lk(mu_);
      logger_ = l ? *l : nullptr;
    }
    if (!l) {
      logf_("[unexpected] %v", l.error());
      return nullptr;
    }
    return [l = *l] {
      // The last flush gets a deadline of five seconds. Entries not sent by then stay in the store
      // under their profile for a later logger.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
      l->FlushAndStop(ctx);
      cancel();
    };
  }

  base::Result<std::shared_ptr<Logger>> startNewLogger(control::controlclient::Client& cc,
                                                       const vav::ProfileID& id) {
    auto t = TransportOf(cc);
    if (!t) return base::Unexpected(t.error());
    auto store = logStore();
    if (!store)
      return base::Unexpected(base::Errorf("failed to create audit log store: %w", store.error()));
    auto l = NewLogger({.RetryLimit = 32, .Store = *store, .Logf = logf_, .Clock = &sb_.Clock()});
    // Must precede Start, which looks up the pending entries of the profile set here. An empty ID
    // is accepted and can be filled in later by profileChanged.
    if (base::Error err = l->SetProfileID(id))
      return base::Unexpected(base::Errorf("set profile failed: %w", err));
    if (base::Error err = l->Start(std::move(*t)))
      return base::Unexpected(base::Errorf("start failed: %w", err));
    return l;
  }

  // The store, opened on first use; a failure to open it is kept and returned for good.
  base::Result<std::shared_ptr<LogStore>> logStore() {
    // Once call_once returns, both results are fixed and visible to the calling thread, so they
    // are read below without mu_.
    std::call_once(storeOnce_, [this] {
      auto s = newDefaultLogStore(logf_, sb_.LarkspireVarRoot());
      if (s) {
        store_ = std::move(*s);
      } else {
        storeErr_ = s.error();
      }
    });
    if (storeErr_) return base::Unexpected(storeErr_);
    return store_;
  }

  // With sameNode, a logger started under an empty ID takes the new one. One already on "p1"
  // accepts "p1" again but refuses "p2", which is logged while the logger stays current under
  // "p1".
  void profileChanged(const vav::LoginProfileView& profile, bool sameNode) {
    std::lock_guard lk(mu_);
    if (!logger_) return;
    if (sameNode) {
      if (base::Error err =
              logger_->SetProfileID(profile.Valid() ? profile.ID() : vav::ProfileID()))
        logf_("[unexpected] failed to set profile ID: %v", err);
    } else {
      // The logger runs on until its client's clean-up stops it.
      logger_.reset();
    }
  }

  ipnext::AuditLogFunc getCurrentLogger() {
    std::lock_guard lk(mu_);
    if (!logger_) return [](std::string_view, std::string_view) { return kErrNoLogger; };
    // The function owns a share of the logger, so it stays usable without mu_ after logger_
    // changes. It also stays bound to that logger: a caller that keeps it goes on queueing there
    // after another becomes current.
    return [l = logger_](std::string_view action, std::string_view details) {
      return l->Enqueue(action, details);
    };
  }

  const types::logger::Logf logf_;
  ipnext::SafeBackend& sb_;
  std::once_flag storeOnce_;
  std::shared_ptr<LogStore> store_;  // set once by storeOnce_
  base::Error storeErr_;             // set once by storeOnce_
  std::mutex mu_;                    // guards logger_
  std::shared_ptr<Logger> logger_;   // the current logger, or none
};

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  return std::make_shared<extension>(std::move(logf), sb);
}

// Runs during static initialization, before the host can look up extensions in main.
const bool kRegistered = [] {
  if (!feature::Register("auditlog")) return false;
  ipnext::RegisterExtension("auditlog", newExtension);
  return true;
}();

}  // namespace

base::Result<std::shared_ptr<Transport>> TransportOf(control::controlclient::Client& c) {
  // A client that is itself a Transport is used directly. The pointer is built from an empty
  // owner, so it shares no ownership and never deletes the client.
  if (auto* t = dynamic_cast<Transport*>(&c))
    return std::shared_ptr<Transport>(std::shared_ptr<void>(), t);
  if (auto* a = dynamic_cast<control::controlclient::Auto*>(&c))
    return std::shared_ptr<Transport>(std::make_shared<autoTransport>(*a));
  return base::Unexpected(base::Errorf("%s cannot be used as transport", base::DynamicTypeName(c)));
}

// When linking from a static library, a reference to this function pulls in this object file and
// with it the registration above.
bool Registered() { return kRegistered; }

}  // namespace auditlog
