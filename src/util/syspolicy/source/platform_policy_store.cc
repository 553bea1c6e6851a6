/*
 * Reads policy settings from the registry, for the machine or for one user, and reports changes to
 * them. A read tries the policy key paths in order and takes the first value found. Lock takes the
 * Group Policy lock where it can and opens those keys once for the reads up to the matching
 * Unlock; a read without Lock opens them afresh. During shutdown closing_ turns away new locks and
 * callbacks, and closed_ turns away reads once Close has waited for the last Unlock.
 */
#include "util/syspolicy/source/platform_policy_store.h"

#include <thread>

#include "base/endian.h"
#include "base/format.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "winapi/errors.h"

namespace util::syspolicy::source {

namespace gp = util::winutil::gp;
namespace loggerx = internal::loggerx;

namespace {

// Searched in this order, so a value under the first path hides one of the same name under the
// second.
const std::vector<std::string> kMachinePolicyKeys = {"Policies\\Brackwood", "Brackwood"};
const std::vector<std::string> kUserPolicyKeys = {"Policies\\Brackwood"};

bool NotFound(const base::Error& err) { return base::Is(err, winapi::ErrFileNotFound); }

// Splits a setting key at its last "/" into a subkey path ("/" made "\") and a value name.
std::pair<std::string, std::string> splitSettingKey(const Key& key) {
  // "A/B/C" gives the path "A\B" and the name "C". Without a slash the path is empty and the value
  // sits directly in the policy key.
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) return {"", key};
  std::string path = key.substr(0, slash);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return {path, key.substr(slash + 1)};
}

base::Result<winapi::Value> GetValue(const winapi::Key& k, const std::string& name) {
  return k.GetValue(name);
}

base::Result<uint64_t> GetInteger(const winapi::Key& k, const std::string& name) {
  auto v = GetValue(k, name);
  if (!v) return base::Unexpected(v.error());
  const auto& d = v->data;
  if (v->type == winapi::REG_DWORD) {
    // The type does not guarantee the stored length, so it is checked before Le32 reads four bytes
    // from the data.
    if (d.size() != 4) return base::Unexpected(base::NewError("DWORD value is not 4 bytes long"));
    return uint64_t(base::Le32(d.data()));
  }
  if (v->type == winapi::REG_QWORD) {
    if (d.size() != 8) return base::Unexpected(base::NewError("QWORD value is not 8 bytes long"));
    return base::Le64(d.data());
  }
  return base::Unexpected(winapi::ErrUnexpectedType);
}

base::Result<std::string> GetString(const winapi::Key& k, const std::string& name) {
  auto v = GetValue(k, name);
  if (!v) return base::Unexpected(v.error());
  if (v->type != winapi::REG_SZ && v->type != winapi::REG_EXPAND_SZ) {
    return base::Unexpected(winapi::ErrUnexpectedType);
  }
  std::string s = winapi::FromUTF16(v->data);
  // The stored data may include a terminating NUL, so the text ends at the first one.
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

base::Result<std::vector<std::string>> GetStrings(const winapi::Key& k, const std::string& name) {
  auto v = k.GetStringsValue(name);
  // Success and other failures end here; just a missing value goes on to the subkey form. If the
  // subkey is missing too, its not-found error lets getPolicyValue try the next path.
  if (v || !NotFound(v.error())) return v;
  // No such value: a subkey of that name lists the texts as its values.
  auto sub = k.OpenSubKey(name, winapi::KEY_READ);
  if (!sub) return base::Unexpected(sub.error());
  auto names = sub->ReadValueNames();
  if (!names) return base::Unexpected(names.error());
  std::vector<std::string> out;
  for (const auto& n : *names) {
    auto val = sub->GetValue(n);
    if (!val) {
      // The value may have been deleted since the names were listed, so it is skipped.
      if (NotFound(val.error())) continue;
      return base::Unexpected(val.error());
    }
    if (val->type != winapi::REG_SZ && val->type != winapi::REG_EXPAND_SZ) {
      return base::Unexpected(winapi::ErrUnexpectedType);
    }
    std::string s = winapi::FromUTF16(val->data);
    if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

PlatformPolicyStore::PlatformPolicyStore(gp::Scope scope, winapi::Key software,
                                         std::shared_ptr<gp::PolicyLock> lock)
    : scope_(scope),
      softwareKey_(std::move(software)),
      policyLock_(std::make_shared<OptionalPolicyLock>(std::move(lock))) {}

// Close waits for the last Unlock, so destroying a store that is still locked blocks.
PlatformPolicyStore::~PlatformPolicyStore() { (void)Close(); }

base::Result<std::shared_ptr<PlatformPolicyStore>>
PlatformPolicyStore::NewMachinePlatformPolicyStore() {
  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, "Software", winapi::KEY_READ);
  if (!k)
    return base::Unexpected(base::Errorf("failed to open the %s key: %w", "Software", k.error()));
  return std::shared_ptr<PlatformPolicyStore>(new PlatformPolicyStore(
      gp::Scope::Machine, std::move(*k), gp::PolicyLock::NewMachinePolicyLock()));
}

base::Result<std::shared_ptr<PlatformPolicyStore>> PlatformPolicyStore::NewUserPlatformPolicyStore(
    const winapi::Token* token) {
  base::Result<winapi::Key> k;
  if (token) {
    // With a token the user's settings are found under HKEY_USERS, in a key named by the SID.
    std::string sid = token->User().String();
    k = winapi::Key::Open(winapi::HKEY::kUsers, sid + "\\Software", winapi::KEY_READ);
  } else {
    k = winapi::Key::Open(winapi::HKEY::kCurrentUser, "Software", winapi::KEY_READ);
  }
  if (!k)
    return base::Unexpected(base::Errorf("failed to open the %s key: %w", "Software", k.error()));
  auto lock = gp::PolicyLock::NewUserPolicyLock(token);
  if (!lock) {
    return base::Unexpected(base::Errorf("failed to create a user policy lock: %w", lock.error()));
  }
  return std::shared_ptr<PlatformPolicyStore>(
      new PlatformPolicyStore(gp::Scope::User, std::move(*k), std::move(*lock)));
}

// Replaces the lock without taking mu_, so call it before the store is shared and while it is
// unlocked; otherwise Unlock would go to a lock that was never taken.
void PlatformPolicyStore::SetPolicyLockForTest(std::shared_ptr<gp::PolicyLock> l) {
  policyLock_ = std::make_shared<OptionalPolicyLock>(std::move(l));
}

const std::vector<std::string>& PlatformPolicyStore::policyKeyPaths() const {
  return scope_ == gp::Scope::Machine ? kMachinePolicyKeys : kUserPolicyKeys;
}

// ---- OptionalPolicyLock ---------------------------------------------------------------------

base::Error PlatformPolicyStore::OptionalPolicyLock::Lock() {
  // state_ is 0 when unlocked, 1 when the real lock is held and 2 when the caller goes on without
  // it. Unlock needs the difference so that it does not release a lock that was not acquired.
  if (state_ != 0) base::Fatal("already locked");
  base::Error err = lock_->Lock();
  if (!err) {
    state_ = 1;
  } else if (base::Is(err, gp::ErrLockRestricted)) {
    // Being refused the lock does not stop the reads: this case and the access-denied one below
    // both return success.
    loggerx::Printf("GP lock not acquired: %v", err);
    state_ = 2;
  } else if (base::Is(err, winapi::ErrAccessDenied)) {
    loggerx::Printf("GP lock not acquired (%v); reading policy settings without it", err);
    state_ = 2;
  } else {
    return err;
  }
  return nullptr;
}

void PlatformPolicyStore::OptionalPolicyLock::Unlock() {
  switch (state_) {
    case 0:
      base::Fatal("not locked");
    case 1:
      lock_->Unlock();
      break;
    case 2:
      break;
    default:
      base::Fatal("unreachable");
  }
  state_ = 0;
}

// ---- Locking --------------------------------------------------------------------------------

base::Error PlatformPolicyStore::Lock() {
  std::lock_guard lk(mu_);
  if (closing_) return ErrStoreClosed;
  // Locks nest: at a count of 1 a second Lock raises it to 2 and returns, and the keys stay open
  // until two Unlocks have followed.
  if (lockCnt_++ > 0) return nullptr;
  // Close waits until this is 0, so a Lock that fails must reset it and wake the waiter, as
  // restore does.
  locked_ = 1;
  auto restore = [&] {
    lockCnt_--;
    locked_ = 0;
    unlockedCv_.notify_all();
  };
  if (base::Error err = policyLock_->Lock()) {
    restore();
    // Close shuts the policy lock to break off the wait, and that arrives here as ErrLockNotOpen.
    if (base::Is(err, gp::ErrLockNotOpen)) return ErrStoreClosed;
    return err;
  }
  std::vector<winapi::Key> keys;
  for (const auto& path : policyKeyPaths()) {
    auto k = softwareKey_.OpenSubKey(path, winapi::KEY_READ);
    if (k) {
      keys.push_back(std::move(*k));
    } else if (!NotFound(k.error())) {
      // Undone in reverse order, so the keys are dropped while the policy lock is still held.
      keys.clear();
      policyLock_->Unlock();
      restore();
      return k.error();
    }
  }
  // Missing paths were skipped, so the list may be empty. It is set all the same, and reads under
  // the lock then report ErrNotConfigured without trying to open the keys again.
  lkKeys_ = std::move(keys);
  return nullptr;
}

void PlatformPolicyStore::Unlock() {
  std::lock_guard lk(mu_);
  if (--lockCnt_ < 0) base::Fatal("negative lockCnt");
  if (lockCnt_ > 0) return;
  lkKeys_.reset();  // closes the keys
  policyLock_->Unlock();
  locked_ = 0;
  unlockedCv_.notify_all();
}

// ---- Reads ----------------------------------------------------------------------------------

template <class T>
std::pair<T, base::Error> PlatformPolicyStore::getPolicyValue(
    const Key& key,
    const std::function<base::Result<T>(const winapi::Key&, const std::string&)>& getter) {
  std::lock_guard lk(mu_);
  // Tests closed_, not closing_: while Close waits for the last Unlock, the holder of the lock can
  // still read.
  if (closed_) return {T{}, ErrStoreClosed};
  auto [subPath, name] = splitSettingKey(key);
  // Reads the value below one policy key: nullopt when the subkey or value is not there.
  auto readFrom = [&](const winapi::Key& k) -> std::optional<std::pair<T, base::Error>> {
    base::Result<T> r;
    if (!subPath.empty()) {
      auto sub = k.OpenSubKey(subPath, winapi::KEY_READ);
      if (!sub) {
        if (NotFound(sub.error())) return std::nullopt;
        return std::pair<T, base::Error>{T{}, sub.error()};
      }
      r = getter(*sub, name);
    } else {
      r = getter(k, name);
    }
    if (r) return std::pair<T, base::Error>{std::move(*r), nullptr};
    // Not found means try the next policy key. Another error, such as an unexpected value type,
    // ends the search, so a value in a later key does not cover it up.
    if (NotFound(r.error())) return std::nullopt;
    return std::pair<T, base::Error>{T{}, r.error()};
  };
  if (lkKeys_) {
    for (const auto& k : *lkKeys_) {
      if (auto r = readFrom(k)) return std::move(*r);
    }
    return {T{}, setting::ErrNotConfigured};
  }
  for (const auto& path : policyKeyPaths()) {
    auto k = softwareKey_.OpenSubKey(path, winapi::KEY_READ);
    if (!k) {
      if (NotFound(k.error())) continue;
      return {T{}, k.error()};
    }
    if (auto r = readFrom(*k)) return std::move(*r);
  }
  return {T{}, setting::ErrNotConfigured};
}

std::pair<bool, base::Error> PlatformPolicyStore::ReadBoolean(const Key& key) {
  // A nonzero DWORD or QWORD is true; on an error n is 0, so the bool is false.
  auto [n, err] = getPolicyValue<uint64_t>(key, GetInteger);
  return {n != 0, err};
}

std::pair<std::string, base::Error> PlatformPolicyStore::ReadString(const Key& key) {
  return getPolicyValue<std::string>(key, GetString);
}

std::pair<std::vector<std::string>, base::Error> PlatformPolicyStore::ReadStringArray(
    const Key& key) {
  return getPolicyValue<std::vector<std::string>>(key, GetStrings);
}

std::pair<uint64_t, base::Error> PlatformPolicyStore::ReadUInt64(const Key& key) {
  return getPolicyValue<uint64_t>(key, GetInteger);
}

// ---- Change watching ------------------------------------------------------------------------

std::pair<std::function<void()>, base::Error> PlatformPolicyStore::RegisterChangeCallback(
    std::function<void()> cb) {
  std::unique_lock lk(mu_);
  if (closing_) return {nullptr, ErrStoreClosed};
  util::set::Handle h = cbs_.Add(std::move(cb));
  // The first callback starts the watcher. onChange needs mu_, so a change that arrives now waits
  // until registration is finished and then reaches the new callback.
  if (cbs_.Len() == 1 && !watcher_) {
    auto w = gp::ChangeWatcher::New(scope_, [this] { onChange(); });
    if (!w) {
      cbs_.Delete(h);
      return {nullptr, w.error()};
    }
    watcher_ = std::move(*w);
  }
  // Shared by copies of the returned function, so the removal runs once however many copies are
  // called.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  return {[this, h, removed] {
            if (removed->exchange(true)) return;
            std::unique_ptr<gp::ChangeWatcher> stop;
            {
              std::lock_guard lk2(mu_);
              cbs_.Delete(h);
              // The move leaves watcher_ null, so a later registration starts a new one.
              if (cbs_.Len() == 0) stop = std::move(watcher_);
            }
            // Stopping waits for a running onChange, which takes mu_: never under mu_.
            if (stop) (void)stop->Close();
          },
          nullptr};
}

void PlatformPolicyStore::onChange() {
  std::lock_guard lk(mu_);
  if (closing_) return;
  // The callbacks run on detached threads with their own copies, outside mu_, so they may call
  // back into the store. They can overlap, and one may still be running after it was unregistered.
  for (auto& [h, cb] : cbs_) std::thread(cb).detach();
}

// ---- Closing --------------------------------------------------------------------------------

base::Error PlatformPolicyStore::Close() {
  // Without mu_: interrupts a Lock that waits for the Group Policy section while holding mu_.
  // policyLock_ is fixed before the store is shared, so it may be read here without mu_.
  if (policyLock_) (void)policyLock_->Close();
  std::unique_ptr<gp::ChangeWatcher> stop;
  {
    std::lock_guard lk(mu_);
    if (closing_) return nullptr;
    // From here on Lock and RegisterChangeCallback return ErrStoreClosed and onChange does
    // nothing, so no new lock holder can prolong the wait below.
    closing_ = true;
    stop = std::move(watcher_);
  }
  if (stop) (void)stop->Close();
  done_.Close();
  std::unique_lock lk(mu_);
  // The wait gives up mu_ so that Unlock can run. A thread that holds the store's lock must not
  // call Close, because locked_ would never drop to 0.
  unlockedCv_.wait(lk, [&] { return locked_ == 0; });
  cbs_ = {};
  // closed_ and the key change under one hold of mu_, so a read finds either an open key or
  // ErrStoreClosed.
  closed_ = true;
  softwareKey_.Close();
  return nullptr;
}

}  // namespace util::syspolicy::source
