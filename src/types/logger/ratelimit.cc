// The limiting wrappers: per-format rate limiting, the change filter and the waiting limiter.
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include "envknob/envknob.h"
#include "types/logger/logger.h"

namespace types::logger {

namespace detail {

bool TokenBucket::Get() {
  if (remaining > 0) {
    remaining--;
    return true;
  }
  return false;
}

void TokenBucket::AdvanceTo(base::Time now) {
  if (tick <= base::Duration(0)) {  // no interval: always full
    remaining = max;
    t = now;
    return;
  }
  // Integer division truncates toward zero; the fraction of a tick carries over.
  const int64_t ticks = now.Sub(t) / tick;
  t = t.Add(tick * ticks);
  remaining = std::min(max, remaining + ticks);
}

void TokenBucket::Refund(int64_t n) { remaining = std::min(max, remaining + n); }

bool Exempt(std::string_view format) {
  // Each exempt text contains a colon; `colon` is the index of its first one. Checking the
  // candidate position of every colon in the format finds every occurrence, at a fraction of the
  // cost of seven substring searches (this runs on every logged line).
  struct Text {
    std::string_view s;
    size_t colon;
  };
  static constexpr Text kExempt[] = {
      {"magicsock: disco: ", 9},
      {"magicsock: ParseEndpoint:", 9},
      {"magicsock: new contact: ", 9},
      {"SetPrefs: %v", 8},
      {"peer keys: %s", 9},
      {"v%v peers: %v", 9},
      {"diag: ", 4},
  };
  for (size_t p = format.find(':'); p != std::string_view::npos; p = format.find(':', p + 1)) {
    for (const Text& e : kExempt) {
      // Every exempt text has a letter just before its colon: a cheap first test.
      if (p >= e.colon && format[p - 1] == e.s[e.colon - 1] &&
          format.size() - (p - e.colon) >= e.s.size() &&
          format.compare(p - e.colon, e.s.size(), e.s) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

namespace {

using detail::TokenBucket;

// The per-format state of a rate limiter.
struct LimitData {
  TokenBucket bucket;
  int64_t nBlocked = 0;  // 0: passing; n >= 1: blocked, n - 1 lines dropped so far
  std::list<std::string>::iterator ele;
};

struct RateLimiter {
  Logf logf;
  base::Duration interval;
  int burst;
  int maxCache;
  Now now;

  std::mutex mu;
  // Guarded by mu. Formats, most recently used first; the map's keys view these strings.
  std::list<std::string> msgCache;
  std::unordered_map<std::string_view, LimitData> msgLim;

  void Log(std::string_view format, std::span<const Arg> args) {
    if (detail::Exempt(format)) {
      logf.Call(format, args);
      return;
    }
    const base::Time t = now();
    std::unique_lock lock(mu);
    LimitData* rl;
    std::optional<LimitData> transient;  // a limiter that tracks no formats keeps nothing
    if (auto it = msgLim.find(format); it != msgLim.end()) {
      msgCache.splice(msgCache.begin(), msgCache, it->second.ele);
      rl = &it->second;
    } else if (maxCache <= 0) {
      transient.emplace(LimitData{TokenBucket(interval, burst, t), 0, {}});
      rl = &*transient;
    } else {
      if (msgCache.size() >= size_t(maxCache)) {
        msgLim.erase(std::string_view(msgCache.back()));
        msgCache.pop_back();
      }
      msgCache.emplace_front(format);
      auto [it2, _] =
          msgLim.emplace(std::string_view(msgCache.front()),
                         LimitData{TokenBucket(interval, burst, t), 0, msgCache.begin()});
      rl = &it2->second;
    }

    rl->bucket.AdvanceTo(t);

    // Wait for two tokens before unblocking, so a format does not flip between blocked and
    // passing on every refill.
    if (rl->nBlocked > 0 && rl->bucket.remaining >= 2) {
      if (rl->nBlocked > 1) {
        logf("[RATELIMIT] format(%q) (%d dropped)", format, rl->nBlocked - 1);
      }
      rl->nBlocked = 0;
    }
    if (rl->nBlocked == 0 && rl->bucket.Get()) {
      const bool hitLimit = rl->bucket.remaining == 0;
      if (hitLimit) rl->nBlocked = 1;
      lock.unlock();
      logf.Call(format, args);
      if (hitLimit) logf("[RATELIMIT] format(%q)", format);
      return;
    }
    rl->nBlocked++;
  }
};

}  // namespace

Logf RateLimitedFnWithClock(Logf logf, base::Duration interval, int burst, int maxCache, Now now) {
  if (envknob::String("LK_DEBUG_LOG_RATE") == "all") return logf;
  auto rl = std::make_shared<RateLimiter>();
  rl->logf = std::move(logf);
  rl->interval = interval;
  rl->burst = burst;
  rl->maxCache = maxCache;
  rl->now = std::move(now);
  return Logf([rl](std::string_view format, std::span<const Arg> args) { rl->Log(format, args); });
}

Logf RateLimitedFn(Logf logf, base::Duration interval, int burst, int maxCache) {
  return RateLimitedFnWithClock(std::move(logf), interval, burst, maxCache, &base::Now);
}

Logf LogOnChange(Logf logf, base::Duration maxInterval, Now now) {
  struct State {
    std::mutex mu;
    std::string last;  // guarded by mu
    base::Time tLast;  // guarded by mu
  };
  auto st = std::make_shared<State>();
  st->tLast = now();
  return Logf([st, logf = std::move(logf), maxInterval, now = std::move(now)](
                  std::string_view format, std::span<const Arg> args) {
    std::string line = FormatLine(format, args);
    {
      std::lock_guard lock(st->mu);
      const base::Time t = now();
      if (line == st->last && t.Sub(st->tLast) < maxInterval) return;
      st->last = std::move(line);
      st->tLast = t;
    }
    // Formatted again by logf, so a '%' in the logged text is never read as a verb.
    logf.Call(format, args);
  });
}

Logf SlowLoggerWithClock(std::stop_token stop, Logf logf, base::Duration tick, int burst, Now now) {
  struct State {
    std::mutex mu;  // held across a whole call, so concurrent callers queue
    TokenBucket bucket;
    explicit State(TokenBucket b) : bucket(b) {}
  };
  auto st = std::make_shared<State>(TokenBucket(tick, burst, now()));
  return Logf([st, stop = std::move(stop), logf = std::move(logf), tick, now = std::move(now)](
                  std::string_view format, std::span<const Arg> args) {
    if (stop.stop_requested()) return;
    std::lock_guard lock(st->mu);
    // A caller that queued behind a waiting one may find the context ended by now.
    if (stop.stop_requested()) return;
    st->bucket.AdvanceTo(now());
    if (st->bucket.Get()) {
      logf.Call(format, args);
      return;
    }
    std::mutex wait_mu;
    std::condition_variable_any cv;
    std::unique_lock wait_lock(wait_mu);
    const auto wait = std::chrono::nanoseconds((tick * 2).Nanoseconds());
    cv.wait_for(wait_lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    // The timer delivers the real time at which it fired.
    st->bucket.AdvanceTo(base::Now());
    if (st->bucket.Get()) {
      logf.Call(format, args);
      return;
    }
    std::fputs("[unexpected] error rate-limiting in SlowLoggerWithClock\n", stderr);
  });
}

}  // namespace types::logger
