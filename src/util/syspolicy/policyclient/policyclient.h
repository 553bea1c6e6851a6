// The policy client: the one door through which the daemon reads system policy, as an interface
// so that code can be given the real client or NoPolicyClient.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"
#include "util/syspolicy/setting/snapshot.h"

namespace util::syspolicy::policyclient {

using pkey::Key;

// What a change callback is told.
class PolicyChange {
 public:
  virtual ~PolicyChange() = default;
  // Whether key's item differs between the old and the new effective snapshot.
  virtual bool HasChanged(const Key& key) const = 0;
  virtual bool HasChangedAnyOf(const std::vector<Key>& keys) const = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::pair<bool, base::Error> GetBoolean(const Key& key, bool def) = 0;
  virtual std::pair<base::Duration, base::Error> GetDuration(const Key& key,
                                                             base::Duration def) = 0;
  // The effective snapshot of the default scope (empty userID) or of that user's scope.
  virtual std::pair<setting::SnapshotPtr, base::Error> GetPolicySnapshot(
      const std::string& userID) = 0;
  virtual std::pair<ptype::PreferenceOption, base::Error> GetPreferenceOption(
      const Key& key, ptype::PreferenceOption def) = 0;
  virtual std::pair<std::string, base::Error> GetString(const Key& key, std::string def) = 0;
  virtual std::pair<std::vector<std::string>, base::Error> GetStringArray(
      const Key& key, std::vector<std::string> def) = 0;
  virtual std::pair<uint64_t, base::Error> GetUint64(const Key& key, uint64_t def) = 0;
  virtual std::pair<ptype::Visibility, base::Error> GetVisibility(const Key& key) = 0;
  // Whether any of keys is configured in the default scope's policy.
  virtual std::pair<bool, base::Error> HasAnyOf(const std::vector<Key>& keys) = 0;
  // Calls cb after each change of the policy (scope chosen as for GetPolicySnapshot); the
  // returned function removes it.
  virtual std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      const std::string& userID, std::function<void(const PolicyChange&)> cb) = 0;
  virtual void SetDebugLoggingEnabled(bool enabled) = 0;
};

// A client that knows no policy: every getter returns the given default and no error. Tests
// derive from it to answer the few settings they care about.
class NoPolicyClient : public Client {
 public:
  std::pair<bool, base::Error> GetBoolean(const Key&, bool def) override { return {def, {}}; }
  std::pair<base::Duration, base::Error> GetDuration(const Key&, base::Duration def) override {
    return {def, {}};
  }
  std::pair<setting::SnapshotPtr, base::Error> GetPolicySnapshot(const std::string&) override {
    return {nullptr, {}};
  }
  std::pair<ptype::PreferenceOption, base::Error> GetPreferenceOption(
      const Key&, ptype::PreferenceOption def) override {
    return {def, {}};
  }
  std::pair<std::string, base::Error> GetString(const Key&, std::string def) override {
    return {std::move(def), {}};
  }
  std::pair<std::vector<std::string>, base::Error> GetStringArray(
      const Key&, std::vector<std::string> def) override {
    return {std::move(def), {}};
  }
  std::pair<uint64_t, base::Error> GetUint64(const Key&, uint64_t def) override {
    return {def, {}};
  }
  std::pair<ptype::Visibility, base::Error> GetVisibility(const Key&) override {
    return {ptype::Visibility::Visible(), {}};
  }
  std::pair<bool, base::Error> HasAnyOf(const std::vector<Key>&) override { return {false, {}}; }
  std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      const std::string&, std::function<void(const PolicyChange&)>) override {
    return {[] {}, {}};
  }
  void SetDebugLoggingEnabled(bool) override {}
};

// The process-wide client; NoPolicyClient until the policy package installs the real one.
Client& Get();
// Installs the process-wide client (at program start, before any caller runs).
void Set(Client* c);

}  // namespace util::syspolicy::policyclient
