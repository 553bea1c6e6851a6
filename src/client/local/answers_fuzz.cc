// Daemon answers: any status and body for every call, and any bytes as the VAV-bus and event-bus
// streams. Each must end in a result or an error, never an abort. The first byte picks the
// status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http/status.h"
#include "client/local/local.h"

namespace {

namespace lc = client::local;

// Answers every request with the same status and body, and a daemon version header.
class Canned final : public base::http::RoundTripper {
 public:
  Canned(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    if (req.Body) (void)req.Body->Close();
    base::http::Response r;
    r.StatusCode = status_;
    r.Status = std::to_string(status_) + " " + std::string(base::http::StatusText(status_));
    r.Header.Set("Larkspire-Version", "0.0.1-fuzz");
    r.Header.Set("Etag", "\"fz\"");
    r.Body = base::http::BodyOf(body_);
    return r;
  }

 private:
  int status_;
  std::string body_;
};

constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404, 409, 412, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  lc::Client c;
  c.Transport = std::make_shared<Canned>(status, body);
  const base::Context ctx = base::Background();
  // A result or an error; an error always has a text.
  auto check = [](const base::Error& err) {
    if (err && err.String().empty()) std::abort();
  };
  auto res = [&](const auto& r) { check(r ? base::Error() : r.error()); };
  res(c.Status(ctx));
  res(c.StatusWithoutPeers(ctx));
  res(c.GetPrefs(ctx));
  res(c.EditPrefs(ctx, vav::MaskedPrefs{}));
  check(c.CheckPrefs(ctx, vav::Prefs{}));
  check(c.CheckIPForwarding(ctx));
  check(c.Start(ctx, vav::Options{}));
  check(c.StartLoginInteractive(ctx));
  check(c.Logout(ctx));
  res(c.ProfileStatus(ctx));
  check(c.SwitchProfile(ctx, vav::ProfileID("p")));
  check(c.DeleteProfile(ctx, vav::ProfileID("p")));
  check(c.SwitchToEmptyProfile(ctx));
  check(c.SetUseExitNode(ctx, true));
  res(c.SuggestExitNode(ctx));
  res(c.SuggestExitNodeWithProbe(ctx));
  auto who = c.WhoIsProto(ctx, "tcp", "100.64.0.1:22");
  if (!who && status == 404 && who.error() != lc::ErrPeerNotFound) std::abort();
  res(who);
  res(c.GetServices(ctx));
  res(c.QueryFeature(ctx, "serve"));
  res(c.ReloadConfig(ctx));
  auto rc = c.RouteCheck(ctx);
  if (!rc && status == 204 && rc.error() != lc::ErrReportPending) std::abort();
  res(rc);
  res(c.RouteCheckProbe(ctx));
  res(c.GetAppConnectorRouteInfo(ctx));
  auto sc = c.GetServeConfig(ctx);
  if (sc && sc->ETag != "\"fz\"") std::abort();
  res(sc);
  check(c.SetServeConfig(ctx, sc ? &*sc : nullptr));
  res(c.DaemonMetrics(ctx));
  res(c.UserMetrics(ctx));
  check(c.IncrementCounter(ctx, "c", 1));

  // Diagnostics, files, drive, DNS, certificates, policy and the network lock.
  auto drain = [&](base::Result<lc::Stream> r) {
    res(r);
    if (r) {
      (void)base::io::ReadAll(**r);
      check((*r)->Close());
    }
  };
  res(c.Goroutines(ctx));
  res(c.Pprof(ctx, "heap", 0));
  res(c.BugReportWithOpts(ctx, {}));
  check(c.DebugAction(ctx, "x"));
  res(c.DebugResultJSON(ctx, "x"));
  check(c.SetComponentDebugLogging(ctx, "c", base::Second));
  res(c.IDToken(ctx, "a"));
  drain(c.LarkDaemonLogs(ctx));
  drain(c.StreamDebugCapture(ctx));
  drain(c.DebugPortmap(ctx, nullptr));
  res(c.DebugVARURegion(ctx, "1"));
  res(c.DebugPeerRelaySessions(ctx));
  res(c.CurrentVARUMap(ctx));
  res(c.PingWithOpts(ctx, base::netip::Addr(), "disco", 0));
  res(c.FileTargets(ctx));
  check(c.PushFile(ctx, larkcfg::StableNodeID("n"), 1, "f", base::http::BodyOf("x")));
  res(c.WaitingFiles(ctx));
  auto wf = c.GetWaitingFile(ctx, "f");
  res(wf);
  if (wf) check(wf->first->Close());
  res(c.DriveShareList(ctx));
  res(c.DNSConfig(ctx));
  res(c.GetDNSOSConfig(ctx));
  res(c.QueryDNS(ctx, "a.", "A"));
  base::tls::ClientHelloInfo hi{"n1", {}};
  res(c.GetCertificate(&hi));
  res(c.GetEffectivePolicy(ctx, {}));
  res(c.LarknetLockStatus(ctx));
  res(c.LarknetLockLog(ctx, 1));
  res(c.LarknetLockAffectedSigs(ctx, {1}));
  res(c.LarknetLockWrapPreauthKey(ctx, "k", types::key::NLPrivate()));

  auto w = c.WatchVAVBus(ctx, vav::NotifyInitialState);
  if (w) {
    // Every value read takes at least one byte of the body.
    for (size_t i = 0; i <= body.size(); i++) {
      auto n = (*w)->Next();
      if (!n) {
        check(n.error());
        break;
      }
    }
    check((*w)->Close());
  } else {
    check(w.error());
  }
  size_t events = 0;
  c.StreamBusEvents(ctx, [&](const lc::DebugEvent&, const base::Error& err) {
    check(err);
    return ++events <= body.size() + 1;
  });
  return 0;
}
