#include "feature/doctor/doctor.h"

#include <stop_token>

#include "base/http/handler.h"
#include "base/strings.h"
#include "doctor/ethtool/ethtool.h"
#include "doctor/permissions/permissions.h"
#include "doctor/routetable/routetable.h"
#include "feature/feature.h"
#include "net/lkaddr/lkaddr.h"
#include "vav/ipnlocal/hooks.h"

namespace feature::doctor {

namespace {

// Logs each plain-IP resolver of list that is a mesh address, with its index, through format.
void reportMeshResolvers(const types::logger::Logf& logf, std::string_view format,
                         const std::optional<larkcfg::ResolverList>& list) {
  if (!list) return;
  for (size_t i = 0; i < list->size(); i++) {
    const auto& r = (*list)[i];
    if (!r) continue;
    std::optional<base::netip::AddrPort> ipp = r->IPPort();
    if (ipp && net::lkaddr::IsLarkspireIP(ipp->Addr())) logf(format, i, *r);
  }
}

base::Error checkDNSResolvers(ipnlocal::LocalBackend& b, types::logger::Logf logf) {
  std::shared_ptr<const types::netmap::NetworkMap> nm = b.NetMapNoPeers();
  if (!nm) return nullptr;
  reportMeshResolvers(logf, "resolver %d is a Larkspire address: %v", nm->DNS.Resolvers);
  reportMeshResolvers(logf, "fallback resolver %d is a Larkspire address: %v",
                      nm->DNS.FallbackResolvers);
  return nullptr;
}

}  // namespace

std::vector<std::shared_ptr<::doctor::Check>> Checks(ipnlocal::LocalBackend& b) {
  std::vector<std::shared_ptr<::doctor::Check>> checks = {
      std::make_shared<::doctor::permissions::Check>(),
      std::make_shared<::doctor::routetable::Check>(),
      std::make_shared<::doctor::ethtool::Check>(),
      ::doctor::CheckFunc("dns-resolvers",
                          [&b](const base::Context&, types::logger::Logf logf) {
                            return checkDNSResolvers(b, std::move(logf));
                          }),
  };
  const size_t n = checks.size();
  checks.push_back(
      ::doctor::CheckFunc("numchecks", [n](const base::Context&, types::logger::Logf logf) {
        logf("%d checks", n);
        return base::Error();
      }));
  return checks;
}

void visitDoctor(const base::Context& ctx, ipnlocal::LocalBackend& b, types::logger::Logf logf) {
  // The throttled logger stops passing lines once ctx is done.
  std::stop_source done;
  std::function<bool()> unwatch = base::AfterFunc(ctx, [done]() mutable { done.request_stop(); });
  if (ctx.Err()) done.request_stop();
  base::Clock& clock = b.Clock();
  types::logger::Logf slow =
      types::logger::SlowLoggerWithClock(done.get_token(), std::move(logf), 20 * base::Millisecond,
                                         60, [&clock] { return clock.Now(); });
  ::doctor::RunChecks(ctx, slow, Checks(b));
  unwatch();
}

namespace detail {
types::logger::Logf HTMLLines(base::io::Writer& w) {
  return [&w](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = base::HTMLEscape(types::logger::FormatLine(format, args));
    line += '\n';
    (void)w.WriteString(line);
  };
}
}  // namespace detail

void handleServeDoctor(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                       base::http::Request& r) {
  if (!h.CanDebug()) {
    base::http::Error(w, "denied; no debug access", 403);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.WriteString("<h1>Doctor Output</h1>\n");
  (void)w.WriteString("<pre>\n");
  // The throttled logger serialises the lines, so one task writes at a time.
  visitDoctor(r.Context(), h.LocalBackend(), detail::HTMLLines(w));
  (void)w.WriteString("</pre>\n");
}

namespace {

const bool kInit = [] {
  if (!feature::Register("doctor")) return false;
  ipnlocal::HookVisitDoctor.Set(visitDoctor);
  ipnlocal::RegisterPeerAPIHandler("/v0/doctor", handleServeDoctor);
  return true;
}();

}  // namespace

}  // namespace feature::doctor
