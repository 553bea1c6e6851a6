// Test support: a VAV-bus watch on a thread of its own that keeps every message it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal::testutil {

class BusWatcher {
 public:
  // Watches b with mask for actor (null: none) and returns once the watch is registered (or
  // after 10 s).
  explicit BusWatcher(LocalBackend& b, vav::NotifyWatchOpt mask = {},
                      std::shared_ptr<vav::ipnauth::Actor> actor = nullptr) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    th_ = std::thread([this, &b, mask, actor] {
      b.WatchNotificationsAs(
          ctx_, actor, mask,
          [this] {
            std::lock_guard lk(mu_);
            added_ = true;
            cv_.notify_all();
          },
          [this](const vav::Notify& n) {
            std::lock_guard lk(mu_);
            got_.push_back(n);
            cv_.notify_all();
            return true;
          });
      std::lock_guard lk(mu_);
      ended_ = true;
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return added_; });
  }
  BusWatcher(const BusWatcher&) = delete;
  BusWatcher& operator=(const BusWatcher&) = delete;
  ~BusWatcher() {
    cancel_();
    th_.join();
  }

  // Whether the watch has ended.
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // The messages so far.
  std::vector<vav::Notify> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // How many messages so far pick returns true for.
  template <class F>
  int Count(F pick) {
    int c = 0;
    for (const auto& n : Got()) c += pick(n) ? 1 : 0;
    return c;
  }
  // Waits (bounded) until a received message satisfies pred; reports whether one did.
  bool WaitFor(const std::function<bool(const vav::Notify&)>& pred,
               std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] {
      for (const auto& n : got_) {
        if (pred(n)) return true;
      }
      return false;
    });
  }
  // Waits (bounded, 10 s) for the nth message and returns a copy of it.
  std::optional<vav::Notify> At(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return got_.size() > n; })) {
      return std::nullopt;
    }
    return got_[n];
  }
  // The messages that carry peer states, once at least n arrived (waiting up to 10 s).
  std::vector<std::map<larkcfg::StableNodeID, vav::PeerState>> PeerStates(size_t n) {
    std::unique_lock lk(mu_);
    std::vector<std::map<larkcfg::StableNodeID, vav::PeerState>> out;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      out.clear();
      for (const auto& m : got_) {
        if (m.PeerState && !m.PeerState->empty()) out.push_back(*m.PeerState);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool added_ = false;            // guarded by mu_
  bool ended_ = false;            // guarded by mu_
  std::vector<vav::Notify> got_;  // guarded by mu_
};

}  // namespace ipnlocal::testutil
