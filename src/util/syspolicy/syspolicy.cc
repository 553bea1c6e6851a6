/*
 * Defines the policy settings, connects the platform stores to the resultant policy and answers
 * typed reads from it. Before main, a namespace-scope initialiser queues two steps on PolicyInit,
 * the definitions and then the stores, and installs the one client. A typed getter asks rsop for
 * the policy of the default scope, takes its current snapshot, looks up the key and checks the
 * type of the value, falling back to the caller's default. A JSON policy file can be added as a
 * further device-scope store, and it goes through the same registration call as the platform
 * stores.
 */
#include "util/syspolicy/syspolicy.h"

#include <atomic>

#include "base/format.h"
#include "feature/feature.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/source/json_policy_store.h"
#include "util/syspolicy/source/platform_policy_store.h"
#include "winapi/errors.h"
#include "winapi/token.h"

namespace util::syspolicy {

using setting::Definition;
using setting::RawValue;
using setting::Scope;
using setting::Type;
namespace pk = pkey;

// The list is built on the first call, once even if several threads make it, and is never freed,
// so the returned reference stays valid through static destruction.
const std::vector<std::shared_ptr<Definition>>& SettingDefinitions() {
  static const auto* defs = [] {
    auto* v = new std::vector<std::shared_ptr<Definition>>();
    // secret is off unless passed, and AuthKey is the one entry that passes it. Its value then
    // shows as [REDACTED] in a marshalled snapshot, while GetString still returns the real text.
    auto add = [&](const pk::Key& k, Scope s, Type t, bool secret = false) {
      v->push_back(std::make_shared<Definition>(k, s, t, setting::PlatformList{}, secret));
    };
    const Scope D = Scope::Device, U = Scope::User;
    add(pk::AllowedSuggestedExitNodes, D, Type::StringList);
    add(pk::AllowExitNodeOverride, D, Type::Boolean);
    add(pk::AllowLarkspiredRestart, D, Type::Boolean);
    add(pk::AlwaysOn, D, Type::Boolean);
    add(pk::AlwaysOnOverrideWithReason, D, Type::Boolean);
    add(pk::InstallUpdates, D, Type::PreferenceOption);
    add(pk::AuthKey, D, Type::String, /*secret=*/true);
    add(pk::CheckUpdates, D, Type::PreferenceOption);
    add(pk::ControlURL, D, Type::String);
    add(pk::DeviceSerialNumber, D, Type::String);
    add(pk::EnableDNSRegistration, D, Type::PreferenceOption);
    add(pk::EnableIncomingConnections, D, Type::PreferenceOption);
    add(pk::EnableRunExitNode, D, Type::PreferenceOption);
    add(pk::EnableServerMode, D, Type::PreferenceOption);
    add(pk::EnableLarkspireDNS, D, Type::PreferenceOption);
    add(pk::EnableLarkspireSubnets, D, Type::PreferenceOption);
    add(pk::ExitNodeAllowLANAccess, D, Type::PreferenceOption);
    add(pk::ExitNodeID, D, Type::String);
    add(pk::ExitNodeIP, D, Type::String);
    add(pk::FlushDNSOnSessionUnlock, D, Type::Boolean);
    add(pk::EncryptState, D, Type::Boolean);
    add(pk::Hostname, D, Type::String);
    add(pk::LogSCMInteractions, D, Type::Boolean);
    add(pk::LogTarget, D, Type::String);
    add(pk::MachineCertificateSubject, D, Type::String);
    add(pk::PostureChecking, D, Type::PreferenceOption);
    add(pk::ReconnectAfter, D, Type::Duration);
    add(pk::Larknet, D, Type::String);
    add(pk::HardwareAttestation, D, Type::Boolean);
    add(pk::AdminConsoleVisibility, U, Type::Visibility);
    add(pk::ApplyUpdates, U, Type::Visibility);
    add(pk::ExitNodeMenuVisibility, U, Type::Visibility);
    add(pk::KeyExpirationNoticeTime, U, Type::Duration);
    add(pk::ManagedByCaption, U, Type::String);
    add(pk::ManagedByOrganizationName, U, Type::String);
    add(pk::ManagedByURL, U, Type::String);
    add(pk::NetworkDevicesVisibility, U, Type::Visibility);
    add(pk::PreferencesMenuVisibility, U, Type::Visibility);
    add(pk::ResetToDefaultsVisibility, U, Type::Visibility);
    add(pk::RunExitNodeVisibility, U, Type::Visibility);
    add(pk::SuggestedExitNodeVisibility, U, Type::Visibility);
    add(pk::TestMenuVisibility, U, Type::Visibility);
    add(pk::UpdateMenuVisibility, U, Type::Visibility);
    add(pk::OnboardingFlowVisibility, U, Type::Visibility);
    return v;
  }();
  return *defs;
}

namespace {

// ---- The process-wide client ----------------------------------------------------------------

template <class T>
struct Wanted;
// These names fill the "want" part of the mismatch error below. The primary template is declared
// but not defined, so a getter for a type without a specialisation does not compile.
template <>
struct Wanted<bool> {
  static constexpr const char* name = "bool";
};
template <>
struct Wanted<std::string> {
  static constexpr const char* name = "string";
};
template <>
struct Wanted<std::vector<std::string>> {
  static constexpr const char* name = "[]string";
};
template <>
struct Wanted<base::Duration> {
  static constexpr const char* name = "time.Duration";
};
template <>
struct Wanted<ptype::PreferenceOption> {
  static constexpr const char* name = "ptype.PreferenceOption";
};
template <>
struct Wanted<ptype::Visibility> {
  static constexpr const char* name = "ptype.Visibility";
};
template <>
struct Wanted<uint64_t> {
  static constexpr const char* name = "uint64";
};

// Either error means there is no value to report: the typed getters then return the default with
// no error, and HasAnyOf goes on to the next key.
bool IsNotConfigured(const base::Error& e) {
  return base::Is(e, setting::ErrNotConfigured) || base::Is(e, setting::ErrNoSuchKey);
}

// A null snapshot counts as nothing configured, so a getter returns its default instead of
// dereferencing it.
std::pair<RawValue, base::Error> LookupIn(const setting::SnapshotPtr& s, const pk::Key& key) {
  if (!s) return {RawValue(), setting::ErrNotConfigured};
  return s->GetErr(key);
}

// Every failure returns def, and the error tells the cases apart: null when the key is simply not
// configured, set when the policy, the value or its type is at fault. For example, CheckUpdates
// holding "always" and read as bool with default false gives false and an error ending in "want
// bool".
template <class T>
std::pair<T, base::Error> getCurrentPolicySettingValue(const pk::Key& key, T def) {
  auto p = rsop::PolicyFor(setting::DefaultScope());
  if (!p) return {std::move(def), p.error()};
  auto [v, err] = LookupIn((*p)->Get(), key);
  if (err) {
    if (IsNotConfigured(err)) return {std::move(def), nullptr};
    return {std::move(def), err};
  }
  // t points into v, which ends with this call, so the value is copied out.
  if (const T* t = v.Get<T>()) return {*t, nullptr};
  // A string read also accepts these three types in text form: a 90-minute duration comes back as
  // "1h30m0s". There is no conversion the other way. The test must be constexpr, because a
  // std::string result would not compile for the other types.
  if constexpr (std::is_same_v<T, std::string>) {
    if (auto* po = v.Get<ptype::PreferenceOption>()) return {po->String(), nullptr};
    if (auto* vi = v.Get<ptype::Visibility>()) return {vi->String(), nullptr};
    if (auto* d = v.Get<base::Duration>()) return {d->String(), nullptr};
  }
  return {std::move(def), base::Errorf("%w: got %s, want %s", setting::ErrTypeMismatch,
                                       v.TypeName(), Wanted<T>::name)};
}

// An empty user ID follows the default scope, which is the device scope or, once
// configureSyspolicy has set it, the current user's.
setting::PolicyScope ScopeFor(const std::string& userID) {
  if (userID.empty()) return setting::DefaultScope();
  return setting::PolicyScope::UserScopeOf(userID);
}

// The class has no fields. Its reads ask rsop on each call, so a policy change shows in the next
// read with nothing to refresh here. The typed getters and HasAnyOf use the default scope; only
// GetPolicySnapshot and RegisterChangeCallback take a user ID.
class GlobalSyspolicy final : public policyclient::Client {
 public:
  std::pair<bool, base::Error> GetBoolean(const pk::Key& k, bool def) override {
    return getCurrentPolicySettingValue<bool>(k, def);
  }
  std::pair<base::Duration, base::Error> GetDuration(const pk::Key& k,
                                                     base::Duration def) override {
    auto [d, err] = getCurrentPolicySettingValue<base::Duration>(k, def);
    // A negative duration is treated as if it were not configured: "-5m" with a default of one
    // second gives one second and no error. Zero is passed through.
    if (!err && d < base::Duration(0)) return {def, nullptr};
    return {d, err};
  }
  std::pair<setting::SnapshotPtr, base::Error> GetPolicySnapshot(
      const std::string& userID) override {
    auto p = rsop::PolicyFor(ScopeFor(userID));
    if (!p) return {nullptr, p.error()};
    return {(*p)->Get(), nullptr};
  }
  std::pair<ptype::PreferenceOption, base::Error> GetPreferenceOption(
      const pk::Key& k, ptype::PreferenceOption def) override {
    return getCurrentPolicySettingValue<ptype::PreferenceOption>(k, def);
  }
  std::pair<std::string, base::Error> GetString(const pk::Key& k, std::string def) override {
    return getCurrentPolicySettingValue<std::string>(k, std::move(def));
  }
  std::pair<std::vector<std::string>, base::Error> GetStringArray(
      const pk::Key& k, std::vector<std::string> def) override {
    return getCurrentPolicySettingValue<std::vector<std::string>>(k, std::move(def));
  }
  std::pair<uint64_t, base::Error> GetUint64(const pk::Key& k, uint64_t def) override {
    return getCurrentPolicySettingValue<uint64_t>(k, def);
  }
  std::pair<ptype::Visibility, base::Error> GetVisibility(const pk::Key& k) override {
    // The caller gives no default here, so an unset visibility reads as visible, and so does one
    // that fails to read, with its error alongside.
    return getCurrentPolicySettingValue<ptype::Visibility>(k, ptype::Visibility::Visible());
  }
  std::pair<bool, base::Error> HasAnyOf(const std::vector<pk::Key>& keys) override {
    if (keys.empty()) return {false, base::NewError("at least one key must be specified")};
    auto p = rsop::PolicyFor(setting::DefaultScope());
    if (!p) return {false, p.error()};
    // One snapshot serves the whole loop, so the keys are all judged against the same state even
    // if the policy changes meanwhile.
    auto snap = (*p)->Get();
    for (const auto& k : keys) {
      auto [v, err] = LookupIn(snap, k);
      if (err && IsNotConfigured(err)) continue;
      // Order matters: an unreadable value before a configured key gives false with the error,
      // while the same two keys the other way round give true.
      if (err) return {false, err};
      return {true, nullptr};
    }
    return {false, nullptr};
  }
  std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      const std::string& userID,
      std::function<void(const policyclient::PolicyChange&)> cb) override {
    auto p = rsop::PolicyFor(ScopeFor(userID));
    // On failure the returned function is empty, and calling an empty std::function throws, so
    // callers must look at the error first.
    if (!p) return {nullptr, p.error()};
    // The wrapper holds its own copy of cb, but whatever cb captures by reference must live until
    // the returned function has removed it.
    return {(*p)->RegisterChangeCallback([cb](const rsop::PolicyChange& c) { cb(c); }), nullptr};
  }
  void SetDebugLoggingEnabled(bool enabled) override {
    internal::loggerx::SetDebugLoggingEnabled(enabled);
  }
};

// Created on first use, so the initialiser below can call it during static initialisation, and
// never freed, so references from Client() hold until the process ends.
GlobalSyspolicy* globalSyspolicy() {
  static auto* g = new GlobalSyspolicy();
  return g;
}

// Package initialisation: the two initialisers of PolicyInit, and the client.
const bool registered = [] {
  setting::PolicyInit().MustDefer([] {
    for (const auto& d : SettingDefinitions()) setting::RegisterDefinition(d);
    return base::Error();
  });
  setting::PolicyInit().MustDefer([] {
    // A disabled feature is a success, not an error: no store is registered and reads fall back to
    // their defaults, while the definitions and the client are still in place.
    if (feature::Disabled("syspolicy")) return base::Error();
    return configureSyspolicy();
  });
  policyclient::Set(globalSyspolicy());
  return true;
}();

}  // namespace

policyclient::Client& Client() { return *globalSyspolicy(); }

base::Error configureSyspolicy() {
  auto machine = source::PlatformPolicyStore::NewMachinePlatformPolicyStore();
  if (!machine) {
    return base::Errorf("failed to create the machine policy store: %v", machine.error());
  }
  if (auto r = rsop::newStoreRegistration("Platform", setting::DeviceScope, *machine); !r) {
    return r.error();
  }
  std::string sid = winapi::Token::Process().User().String();
  // Returning here also leaves the default scope alone, so reads without a user ID stay on the
  // device scope.
  if (sid == "S-1-5-18") return nullptr;  // a service has no user store
  auto user = source::PlatformPolicyStore::NewUserPlatformPolicyStore(nullptr);
  if (!user) {
    return base::Errorf("failed to create the current user's policy store: %v", user.error());
  }
  if (auto r = rsop::newStoreRegistration("Platform", setting::CurrentUserScope, *user); !r) {
    return r.error();
  }
  // This comes last because from here on reads without a user ID go through the current user's
  // scope, whose store must be registered by then.
  if (!setting::SetDefaultScope(setting::CurrentUserScope)) {
    return base::NewError("current scope already set");
  }
  return nullptr;
}

base::Error LoadJSONPolicyFile(const std::string& name, const std::string& path) {
  auto store = source::JSONPolicyStore::NewJSONPolicyStoreFromFile(path);
  if (!store) {
    // Only absence is forgiven. Any other load failure, such as a file refused for being writable
    // by group or others, is returned with the path.
    if (base::Is(store.error(), winapi::ErrFileNotFound)) return nullptr;
    return base::Errorf("syspolicy: loading %s: %w", path, store.error());
  }
  // Validation covers the whole file before anything is registered, so one bad entry keeps the
  // good ones out too. The line break precedes a list that may hold several problems, one per
  // line.
  if (auto err = (*store)->Validate()) return base::Errorf("syspolicy: invalid %s:\n%w", path, err);
  if (auto r = rsop::newStoreRegistration(name, setting::DeviceScope, *store); !r) {
    return base::Errorf("syspolicy: registering %s: %w", path, r.error());
  }
  return nullptr;
}

}  // namespace util::syspolicy
