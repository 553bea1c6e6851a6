#include "wireguard/ratelimiter/ratelimiter.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/sync.h"

namespace wireguard::ratelimiter {

// The limiter's state, shared with its cleanup timer so that a sweep in flight outlives Close.
struct Ratelimiter::Core : std::enable_shared_from_this<Core> {
  struct Entry {
    base::Mutex mu;  // guards lastTime and tokens
    base::Time lastTime;
    int64_t tokens = 0;
  };

  // Sweeps idle entries and re-arms itself while any remain.
  void Cleanup();
  void ArmCleanupLocked();

  base::RWMutex mu;  // guards everything below
  base::Clock* clock = nullptr;
  std::unordered_map<base::netip::Addr, std::unique_ptr<Entry>> table;
  base::Timer timer;
  bool timerArmed = false;
  bool closed = true;
};

Ratelimiter::Ratelimiter() : c_(std::make_shared<Core>()) {}

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::Init(base::Clock* clock) {
  std::unique_lock lock(c_->mu);
  if (c_->clock == nullptr) c_->clock = clock != nullptr ? clock : &base::RealClock();
  if (c_->timerArmed) c_->timer.Stop();
  c_->timerArmed = false;
  c_->table.clear();
  c_->closed = false;
}

void Ratelimiter::Close() {
  std::unique_lock lock(c_->mu);
  c_->closed = true;
  if (c_->timerArmed) c_->timer.Stop();
  c_->timerArmed = false;
}

size_t Ratelimiter::Len() {
  std::shared_lock lock(c_->mu);
  return c_->table.size();
}

void Ratelimiter::Core::ArmCleanupLocked() {
  if (closed || timerArmed) return;
  timerArmed = true;
  std::weak_ptr<Core> weak = weak_from_this();
  timer = clock->AfterFunc(kCleanupPeriod, [weak] {
    if (auto c = weak.lock()) c->Cleanup();
  });
}

void Ratelimiter::Core::Cleanup() {
  std::unique_lock lock(mu);
  timerArmed = false;
  if (closed) return;
  base::Time now = clock->Now();
  for (auto it = table.begin(); it != table.end();) {
    bool idle;
    {
      std::lock_guard el(it->second->mu);
      idle = now.Sub(it->second->lastTime) > kCleanupPeriod;
    }
    it = idle ? table.erase(it) : std::next(it);
  }
  if (!table.empty()) ArmCleanupLocked();
}

bool Ratelimiter::Allow(const base::netip::Addr& ip) {
  base::Clock* clock = nullptr;
  {
    std::shared_lock lock(c_->mu);
    clock = c_->clock;
    auto it = c_->table.find(ip);
    if (it != c_->table.end()) {
      // Entries leave the table only under the write lock, so the read lock keeps this one
      // alive while its bucket is charged.
      Core::Entry& e = *it->second;
      std::lock_guard el(e.mu);
      base::Time now = clock->Now();
      e.tokens += now.Sub(e.lastTime).Nanoseconds();
      e.lastTime = now;
      if (e.tokens > kMaxTokens) e.tokens = kMaxTokens;
      if (e.tokens > kPacketCost) {
        e.tokens -= kPacketCost;
        return true;
      }
      return false;
    }
  }
  if (clock == nullptr) return false;  // never initialised
  auto fresh = std::make_unique<Core::Entry>();
  fresh->tokens = kMaxTokens - kPacketCost;
  fresh->lastTime = clock->Now();
  std::unique_lock lock(c_->mu);
  c_->table[ip] = std::move(fresh);
  if (c_->table.size() == 1) c_->ArmCleanupLocked();
  return true;
}

}  // namespace wireguard::ratelimiter
