#include "feature/larknetlock/larknetlock.h"

#include <charconv>

#include "base/http/handler.h"
#include "base/json/json.h"
#include "cmd/larkspire/lklockjsonv1/lklockjsonv1.h"
#include "feature/feature.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::larknetlock {

namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 1000;

// The "limit" query value: 50 when absent or not a decimal integer, at most 1000; zero and
// negative values stay as they are.
int limitOf(const std::string& s) {
  if (s.empty()) return kDefaultLimit;
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size() && s[0] != '-') {
    return kMaxLimit;
  }
  if (ec != std::errc() || p != s.data() + s.size()) return kDefaultLimit;
  if (n > kMaxLimit) return kMaxLimit;
  if (n < INT32_MIN) return INT32_MIN;
  return int(n);
}

}  // namespace

void serveLog(const types::logger::Logf& logf, const LogFunc& log, base::http::ResponseWriter& w,
              base::http::Request& r) {
  logf("c2n: %s %s received", r.Method, r.URL.String());
  auto entries = log(limitOf(r.URL.Query().Get("limit")));
  if (!entries) {
    if (base::Is(entries.error(), ipnlocal::ErrLarknetLockNotActive)) {
      return base::http::Error(w, "larknet lock not active", 400);
    }
    return base::http::Error(
        w, base::Sprintf("failed to get larknet lock log: %v", entries.error()), 500);
  }
  auto doc = cmd::larkspire::lklockjsonv1::MakeLogResponse(*entries);
  if (!doc) {
    return base::http::Error(w, base::Sprintf("failed to get larknet lock log: %v", doc.error()),
                             500);
  }
  ipnlocal::WriteC2NJSON(w, *doc);
}

namespace {

const bool kInit = [] {
  if (!feature::Register("larknetlock")) return false;
  ipnlocal::RegisterC2N(
      "/debug/lka/log",
      [](ipnlocal::LocalBackend& b, base::http::ResponseWriter& w, base::http::Request& r) {
        serveLog(
            b.Logf(), [&b](int limit) { return b.LarknetLockLog(limit); }, w, r);
      });
  return true;
}();

}  // namespace

}  // namespace feature::larknetlock
