/*
 * Keeps a ring of recently forwarded names and serves it as a debug page. A page request picks a
 * length, reuses the published ring if its size matches and otherwise publishes an empty one
 * through activeForwardLog. Recorders load that pointer themselves, so one may still write into a
 * ring just replaced; its shared_ptr keeps that ring alive.
 */
#include "net/dns/resolver/fwdlog/fwdlog.h"

#include <atomic>
#include <charconv>

#include "base/format.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "health/tracker.h"

namespace net::dns::resolver::fwdlog {
namespace {

std::atomic<base::Clock*> pageClock{nullptr};

constexpr size_t kDefaultLen = 100;
constexpr size_t kMaxLen = 10000;

// The ring length a request asks for: its form value "n", bounded.
size_t requestedLen(base::http::Request& r) {
  base::http::Values q;
  (void)base::http::ParseQuery(r.URL.RawQuery, &q);  // the pairs before a bad one still count
  std::string s = q.Get("n");
  std::string_view digits = s;
  // Only an encoded sign gets here: "n=%2B7" gives 7, while the "+" of "n=+7" decodes to a space
  // and ends as 100.
  if (digits.starts_with('+')) digits.remove_prefix(1);  // a sign is part of a decimal number
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // For "5x" from_chars succeeds with 5 but stops early, so the end check is needed too; overflow
  // shows in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) n = 0;  // unparsable counts as 0
  if (n <= 0) return kDefaultLen;
  if (n > (long long)kMaxLen) return kMaxLen;
  return size_t(n);
}

[[maybe_unused]] const bool kRegistered = [] {
  health::RegisterDebugHandler("dnsfwd", ServeDebugPage);
  return true;
}();

}  // namespace

fwdLog::fwdLog(size_t n, base::Clock* clock)
    : clock_(clock ? *clock : base::RealClock()), ent_(n) {}

void fwdLog::addName(std::string_view name) {
  base::Time now = clock_.Now();
  std::lock_guard lk(mu_);
  // Keeps the modulo below from dividing by zero.
  if (ent_.empty()) return;
  fwdLogEntry& e = ent_[pos_];
  e.Domain.assign(name);
  e.Time = now;
  pos_ = (pos_ + 1) % ent_.size();
}

void fwdLog::ServeHTTP(base::http::ResponseWriter& w, base::http::Request&) {
  std::string out = "<html><h1>DNS forwards</h1>";
  {
    base::Time now = clock_.Now();
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < ent_.size(); i++) {
      // From pos_ on, the oldest comes first: with 3 slots and pos_ 1 the order is 1, 2, 0.
      const fwdLogEntry& e = ent_[(pos_ + i) % ent_.size()];
      if (e.Domain.empty()) continue;
      out += base::Sprintf("%v ago: %v<br>\n", now.Sub(e.Time).Round(base::Second),
                           base::HTMLEscape(e.Domain));
    }
  }
  (void)w.WriteString(out);
}

void ServeDebugPage(base::http::ResponseWriter& w, base::http::Request& r) {
  size_t n = requestedLen(r);
  std::shared_ptr<fwdLog> l = activeForwardLog.Load();
  if (!l || l->size() != n) {
    l = std::make_shared<fwdLog>(n, pageClock.load());
    activeForwardLog.Store(l);
  }
  l->ServeHTTP(w, r);
}

void SetClockForTest(base::Clock* clock) { pageClock.store(clock); }

}  // namespace net::dns::resolver::fwdlog
