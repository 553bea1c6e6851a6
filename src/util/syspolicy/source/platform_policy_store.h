// PlatformPolicyStore: policy settings from the registry, where Group Policy and administrators
// put them. The machine store reads HKLM\Software\Policies\Brackwood, then HKLM\Software\Brackwood;
// a user store reads only Software\Policies\Brackwood of the user's hive. While a Reader holds
// the store locked, it holds the target's Group Policy critical section.
#pragma once

#include <condition_variable>

#include "util/syspolicy/source/source.h"
#include "util/winutil/gp/gp.h"
#include "winapi/registry.h"
#include "winapi/token.h"

namespace util::syspolicy::source {

class PlatformPolicyStore final : public Store,
                                  public Lockable,
                                  public Changeable,
                                  public Expirable,
                                  public Closable {
 public:
  static base::Result<std::shared_ptr<PlatformPolicyStore>> NewMachinePlatformPolicyStore();
  // The store of the user of token; null token: the daemon's own user (HKEY_CURRENT_USER).
  static base::Result<std::shared_ptr<PlatformPolicyStore>> NewUserPlatformPolicyStore(
      const winapi::Token* token);
  ~PlatformPolicyStore() override;

  std::pair<bool, base::Error> ReadBoolean(const Key& key) override;
  std::pair<std::string, base::Error> ReadString(const Key& key) override;
  std::pair<std::vector<std::string>, base::Error> ReadStringArray(const Key& key) override;
  std::pair<uint64_t, base::Error> ReadUInt64(const Key& key) override;

  base::Error Lock() override;
  void Unlock() override;
  std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      std::function<void()> cb) override;
  Signal Done() override { return done_; }
  base::Error Close() override;

  // Replaces the Group Policy lock (tests; before the store is used).
  void SetPolicyLockForTest(std::shared_ptr<util::winutil::gp::PolicyLock> l);

 private:
  PlatformPolicyStore(util::winutil::gp::Scope scope, winapi::Key software,
                      std::shared_ptr<util::winutil::gp::PolicyLock> lock);
  template <class T>
  std::pair<T, base::Error> getPolicyValue(
      const Key& key,
      const std::function<base::Result<T>(const winapi::Key&, const std::string&)>& getter);
  const std::vector<std::string>& policyKeyPaths() const;
  void onChange();

  // The Group Policy lock, read without it when restricted or refused.
  class OptionalPolicyLock {
   public:
    explicit OptionalPolicyLock(std::shared_ptr<util::winutil::gp::PolicyLock> l)
        : lock_(std::move(l)) {}
    base::Error Lock();
    void Unlock();
    base::Error Close() { return lock_ ? lock_->Close() : nullptr; }
    std::shared_ptr<util::winutil::gp::PolicyLock> lock_;
    int state_ = 0;  // 0 not locked, 1 locked with the GP lock, 2 locked without it
  };

  const util::winutil::gp::Scope scope_;
  Signal done_;
  base::Mutex mu_;  // guards everything below
  winapi::Key softwareKey_;
  std::unique_ptr<util::winutil::gp::ChangeWatcher> watcher_;
  std::shared_ptr<OptionalPolicyLock> policyLock_;  // set at creation; its state under mu_
  std::optional<std::vector<winapi::Key>> lkKeys_;
  util::set::HandleSet<std::function<void()>> cbs_;
  int lockCnt_ = 0;
  int locked_ = 0;                          // 1 while locked
  std::condition_variable_any unlockedCv_;  // signalled when locked_ drops to 0
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace util::syspolicy::source
