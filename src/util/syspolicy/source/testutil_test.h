// Shared test helpers: a store backed by a map, with switchable lock and close failures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/format.h"
#include "testing/tmpdir.h"
#include "util/syspolicy/source/source.h"

namespace util::syspolicy::source::testing {

// Set alone notifies nobody, so a test can make several edits and announce them with one Changed
// call.
class MapStore : public Store,
                 public Lockable,
                 public Changeable,
                 public Expirable,
                 public Closable {
 public:
  std::mutex mu;
  std::map<std::string, setting::RawValue> values;
  // While lockErr is set, Lock returns it and locks does not grow. closeErr is only the result of
  // Close, which counts the call either way.
  base::Error lockErr, closeErr;
  int locks = 0, closes = 0;
  util::set::HandleSet<std::function<void()>> cbs;
  Signal done;

  void Set(const std::string& k, setting::RawValue v) {
    std::lock_guard lk(mu);
    values[k] = std::move(v);
  }
  void Changed() {
    // The callbacks are copied under mu and run after it is released: one that reads the store or
    // unregisters itself takes mu again, and std::mutex is not recursive.
    std::vector<std::function<void()>> l;
    {
      std::lock_guard lk(mu);
      for (auto& [h, cb] : cbs) l.push_back(cb);
    }
    for (auto& cb : l) cb();
  }
  template <class T>
  std::pair<T, base::Error> Read(const Key& k) {
    std::lock_guard lk(mu);
    auto it = values.find(k);
    // Both failures carry T{}. A missing key gives ErrNotConfigured, while a key holding a string
    // but read as bool gives ErrTypeMismatch with the key quoted.
    if (it == values.end()) return {T{}, setting::ErrNotConfigured};
    if (auto* v = it->second.Get<T>()) return {*v, nullptr};
    return {T{}, base::Errorf("%w: %q", setting::ErrTypeMismatch, k)};
  }
  std::pair<bool, base::Error> ReadBoolean(const Key& k) override { return Read<bool>(k); }
  std::pair<std::string, base::Error> ReadString(const Key& k) override {
    return Read<std::string>(k);
  }
  std::pair<std::vector<std::string>, base::Error> ReadStringArray(const Key& k) override {
    return Read<std::vector<std::string>>(k);
  }
  std::pair<uint64_t, base::Error> ReadUInt64(const Key& k) override { return Read<uint64_t>(k); }
  base::Error Lock() override {
    std::lock_guard lk(mu);
    if (lockErr) return lockErr;
    locks++;
    return nullptr;
  }
  void Unlock() override {}
  std::pair<std::function<void()>, base::Error> RegisterChangeCallback(
      std::function<void()> cb) override {
    std::lock_guard lk(mu);
    auto h = cbs.Add(std::move(cb));
    // Removal goes by handle, so other callbacks are untouched. The function captures this and
    // must not be called once the store is destroyed.
    return {[this, h] {
              std::lock_guard lk2(mu);
              cbs.Delete(h);
            },
            nullptr};
  }
  Signal Done() override { return done; }
  base::Error Close() override {
    std::lock_guard lk(mu);
    closes++;
    return closeErr;
  }
};

// A temporary LK_WINAPI_ROOT.
class WinapiRoot {
 public:
  WinapiRoot() {
    ::testing::TmpName tmpl("syspolicytest.XXXXXX");
    root_ = mkdtemp(tmpl);
    // The final 1 replaces a value already in the environment. The destructor unsets the variable
    // instead of restoring it, so two instances should not overlap.
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  ~WinapiRoot() {
    unsetenv("LK_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

}  // namespace util::syspolicy::source::testing
