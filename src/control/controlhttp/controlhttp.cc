/*
 * Opens a Noise connection to a control server by sending an HTTP POST that asks to switch
 * protocols and running the handshake over the switched stream. Dial copies its settings into a
 * shared session, which tries the addresses of a dial plan if there is one and otherwise the host
 * name. For each address a plain HTTP attempt races a delayed HTTPS one. Attempts run on detached
 * threads that hold the session and report over a channel to the loop that started them; the first
 * connection wins, and cancelling the loop's context makes the remaining attempts close theirs.
 */
#include "control/controlhttp/controlhttp.h"

#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/status.h"
#include "base/net/net.h"
#include "envknob/envknob.h"
#include "feature/hooks_http.h"
#include "health/warnable.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/tlsdial/tlsdial.h"

namespace control::controlhttp {

namespace {

using base::Error;
using base::Errorf;
using base::NewError;
using base::Unexpected;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// When set, forceNoise443 answers true without asking the health tracker and without logging.
const envknob::Knob<bool> forceNoise443Knob = envknob::RegisterBool("LK_FORCE_NOISE_443");
const envknob::Knob<bool> debugNoiseDial = envknob::RegisterBool("LK_DEBUG_NOISE_DIAL");

// Registered for the health subsystem's table of warnings; nothing in this system raises it.
[[maybe_unused]] const health::Warnable* const macOSScreenTimeWarnable =
    health::Register(new health::Warnable{
        .Code = "macos-screen-time",
        .Title = "Larkspire blocked by Screen Time",
        .Text = health::StaticMessage(
            "macOS Screen Time seems to be blocking Larkspire. Try disabling Screen Time in "
            "System Settings > Screen Time > Content & Privacy > Access to Web Content."),
        .Severity = health::kSeverityHigh,
        .ImpactsConnectivity = true,
    });

// The head start that the plain attempt gets before HTTPS joins in.
constexpr base::Duration kFallbackDelay = 500 * base::Millisecond;

base::Duration secondsToDuration(double s) {
  // Truncates to whole nanoseconds; negative or absurd values clamp to 0 and ~292 years.
  if (!(s > 0)) return base::Duration(0);
  double ns = s * 1e9;
  // The limit lies just under the largest int64_t, about 9.223e18, because converting a double
  // beyond that range is undefined. A normal value such as 0.25 gives 250000000 ns.
  if (ns >= 9.2e18) return base::Duration(INT64_MAX);
  return base::Duration(int64_t(ns));
}

// A copy of a Dialer's settings, owned by the tasks of one Dial so that an attempt still
// running after Dial returned touches nothing of the caller's.
struct session : std::enable_shared_from_this<session> {
  std::string hostname;
  types::key::MachinePrivate machineKey;
  types::key::MachinePublic controlKey;
  uint16_t protocolVersion = 0;
  std::string httpPort, httpsPort;
  net::netx::DialFunc dialer;
  std::shared_ptr<net::dnscache::Resolver> dnsCache;
  types::logger::Logf logf;
  std::shared_ptr<net::netmon::Monitor> netMon;
  // Not owned: attempts may still use it after Dial has returned, so it has to outlive them.
  health::Tracker* healthTracker = nullptr;
  std::optional<base::tls::CertPool> extraRootCAs;
  std::optional<larkcfg::ControlDialPlan> dialPlan;
  base::Clock* clock = nullptr;
  base::http::ProxyFunc proxyFunc;
  bool omitCertErrorLogging = false;
  base::Duration testFallbackDelay;
  // Shared with the Dialer and not copied. It lets one log line through for each time dial sets
  // it.
  std::shared_ptr<std::atomic<bool>> logPort80Failure;

  base::Result<std::unique_ptr<ClientConn>> dial(const base::Context& ctx);
  base::Result<std::unique_ptr<ClientConn>> dialHostOpt(const base::Context& ctx,
                                                        std::optional<base::netip::Addr> addr,
                                                        const std::string& aceHost);
  base::Result<std::unique_ptr<ClientConn>> dialURL(const base::Context& ctx,
                                                    const base::http::URL& u,
                                                    std::optional<base::netip::Addr> addr,
                                                    const std::string& aceHost);
  ConnResult tryURLUpgrade(const base::Context& ctx, const base::http::URL& u,
                           std::optional<base::netip::Addr> addr, const std::string& aceHost,
                           std::span<const uint8_t> init);
  bool forceNoise443();
};

// The outcome of one task, handed to the collecting loop. The connection sits in a shared
// box so that a task whose hand-over lost to the context can still close it.
using ConnBox = std::shared_ptr<std::unique_ptr<ClientConn>>;
struct attemptResult {
  int which = 0;  // which attempt or candidate
  ConnBox conn;   // null on failure
  Error err;
};

// Offers r to the loop reading ch unless ctx ends first, in which case the connection is
// closed. Reports whether r was handed over.
bool offer(const base::Context& ctx, const base::Chan<attemptResult>& ch, attemptResult r) {
  // Keeps a second hold on the connection, since r is moved into the send and can't be looked at
  // afterwards.
  ConnBox box = r.conn;
  bool handed = false;
  // Waits for a reader or for the end of ctx. A loop that has its winner cancels ctx as it
  // returns, which releases the tasks that would otherwise wait for a reader for good.
  base::Select(base::Send(ch, std::move(r), [&] { handed = true; }), base::OnDone(ctx, [] {}));
  if (!handed && box && *box) (*box)->Close();
  return handed;
}

// The next result a task hands over, or none once ctx has ended.
std::optional<attemptResult> next(const base::Context& ctx, const base::Chan<attemptResult>& ch) {
  std::optional<attemptResult> got;
  // The flag for a closed channel is ignored because the code here doesn't close its channels;
  // waiting ends through ctx instead.
  base::Select(base::Recv(ch, [&](attemptResult r, bool) { got = std::move(r); }),
               base::OnDone(ctx, [] {}));
  return got;
}

attemptResult makeResult(int which, base::Result<std::unique_ptr<ClientConn>> r) {
  attemptResult res{.which = which, .conn = nullptr, .err = Error()};
  if (r) {
    res.conn = std::make_shared<std::unique_ptr<ClientConn>>(std::move(*r));
  } else {
    res.err = r.error();
  }
  return res;
}

std::string hostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, which needs brackets to set it apart from the port: "fd00::1"
  // and "443" give "[fd00::1]:443", while "host" gives "host:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

base::Result<std::unique_ptr<ClientConn>> Dialer::Dial(const base::Context& ctx) {
  if (Hostname.empty()) return Unexpected(NewError("required Dialer.Hostname empty"));
  // Has to be a shared pointer: the session hands out further references to itself with
  // shared_from_this, which works only on an object already owned by one.
  auto s = std::make_shared<session>();
  s->hostname = Hostname;
  s->machineKey = MachineKey;
  s->controlKey = ControlKey;
  s->protocolVersion = ProtocolVersion;
  s->httpPort = HTTPPort;
  s->httpsPort = HTTPSPort;
  s->dialer = NetDial;
  s->dnsCache = DNSCache;
  s->logf = Logf;
  s->netMon = NetMon;
  s->healthTracker = HealthTracker;
  s->extraRootCAs = ExtraRootCAs;
  s->dialPlan = DialPlan;
  s->clock = Clock ? Clock : &base::RealClock();
  s->proxyFunc = proxyFunc;
  s->omitCertErrorLogging = omitCertErrorLogging;
  s->testFallbackDelay = testFallbackDelay;
  s->logPort80Failure = logPort80Failure_;
  return s->dial(ctx);
}

// Starts one timer per candidate and returns the first connection that any of them delivers,
// whatever its place in the plan. Once every candidate has failed it dials the host name through
// DNS.
base::Result<std::unique_ptr<ClientConn>> session::dial(const base::Context& ctx) {
  // Re-arms the message in forceNoise443, so each Dial can log it once however many candidates
  // ask.
  logPort80Failure->store(true);
  const bool usePlan = envknob::BoolDefaultTrue("LK_USE_CONTROL_DIAL_PLAN");
  if (!usePlan || !dialPlan || !dialPlan->Candidates || dialPlan->Candidates->empty()) {
    return dialHostOpt(ctx, std::nullopt, "");
  }
  const auto& cands = *dialPlan->Candidates;

  auto [cctx, cancel] = base::WithCancel(ctx);
  base::Chan<attemptResult> results;
  std::vector<base::Timer> timers;
  // Runs on every way out. It ends the dials in progress and stops timers that haven't fired, so
  // late candidates don't start after a winner is found.
  base::Defer stop([&] {
    cancel();
    for (auto& t : timers) t.Stop();
  });
  auto self = shared_from_this();
  for (size_t i = 0; i < cands.size(); i++) {
    // A copy, because the timer and the thread can outlive this loop and even this call.
    const larkcfg::ControlIPCandidate c = cands[i];
    timers.push_back(base::RealClock().AfterFunc(
        secondsToDuration(c.DialStartDelaySec), [self, c, i, cctx = cctx, results] {
          std::string ipText = c.IP.IsValid() ? c.IP.String() : "";
          if (!c.ACEHost.empty()) {
            self->logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)",
                       c.DialStartDelaySec, self->hostname, c.ACEHost,
                       ipText.empty() ? std::string("dns") : ipText);
          } else {
            self->logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s",
                       c.DialStartDelaySec, self->hostname, ipText);
          }
          // Each candidate dials on a thread of its own: the timer pool must not block.
          std::thread([self, c, i, cctx, results, ipText] {
            // Nested in the plan's context, so the attempt ends at its own timeout or when the
            // whole plan is cancelled, whichever comes first.
            auto [tctx, tcancel] = base::WithTimeout(cctx, secondsToDuration(c.DialTimeoutSec));
            std::optional<base::netip::Addr> addr;
            if (c.IP.IsValid()) addr = c.IP;
            attemptResult res = makeResult(int(i), self->dialHostOpt(tctx, addr, c.ACEHost));
            tcancel();
            // Noted before res is moved away; the success line is logged only for a connection
            // that the loop really took.
            bool ok = bool(res.conn);
            if (offer(cctx, results, std::move(res)) && ok) {
              self->logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan",
                         self->hostname, c.ACEHost.empty() ? ipText : c.ACEHost);
            }
          }).detach();
        }));
  }

  std::vector<Error> errs;
  while (true) {
    std::optional<attemptResult> got = next(cctx, results);
    if (!got) {
      logf("controlhttp: context aborted dialing");
      // While this loop runs nothing here cancels cctx, so its error is the caller's cancellation
      // or deadline.
      return Unexpected(cctx.Err());
    }
    if (got->conn) return std::move(*got->conn);
    errs.push_back(got->err);
    // Each candidate reports at most once, so as many errors as candidates means that none is
    // left. With three candidates, two failures keep the loop waiting for the third.
    if (errs.size() == cands.size()) {
      std::string joined;
      for (size_t k = 0; k < errs.size(); k++) {
        if (k) joined += "\n";
        joined += errs[k].String();
      }
      logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", joined);
      // cctx is still live at this point, since the deferred cancel runs after this call has
      // returned.
      return dialHostOpt(cctx, std::nullopt, "");
    }
  }
}

// Decides whether to skip port 80: either the knob asks for it or the health tracker has seen a
// recent Noise dial. A session without a tracker and with the knob off keeps the normal race.
bool session::forceNoise443() {
  if (forceNoise443Knob()) return true;
  if (!healthTracker || !healthTracker->LastNoiseDialWasRecent()) return false;
  // exchange reads and clears the flag in one step, so candidates dialing at the same time produce
  // a single line.
  if (logPort80Failure->exchange(false)) {
    logf("controlhttp: forcing port 443 dial due to recent noise dial");
  }
  return true;
}

// Races plain HTTP against HTTPS for one address, or for the host name when addr is empty. Returns
// the first connection, or one error that names both failures.
base::Result<std::unique_ptr<ClientConn>> session::dialHostOpt(
    const base::Context& ctx, std::optional<base::netip::Addr> addr, const std::string& aceHost) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  base::Defer cancelOnReturn([&] { cancel(); });

  base::http::URL u80;
  u80.Scheme = "http";
  u80.Host = hostPort(hostname, httpPort.empty() ? "80" : httpPort);
  u80.Path = std::string(kServerUpgradePath);
  std::optional<base::http::URL> u443;
  // There is no HTTPS attempt when the port is the word "none" or the candidate has an ACE host;
  // the plain attempt then stands alone.
  if (httpsPort != "none" && aceHost.empty()) {
    u443 = u80;
    u443->Scheme = "https";
    u443->Host = hostPort(hostname, httpsPort.empty() ? "443" : httpsPort);
  }

  constexpr int kPlain = 0, kTLS = 1;
  base::Chan<attemptResult> results;
  auto self = shared_from_this();
  std::string hostText = !aceHost.empty() ? aceHost : (addr ? addr->String() : "");
  auto start = [self, cctx = cctx, results, addr, aceHost, hostText](int which, base::http::URL u) {
    // The thread takes its own copies of everything start captured, so it depends on no local of
    // dialHostOpt, which may return first.
    std::thread([=] {
      const bool debug = debugNoiseDial();
      if (debug) self->logf("trying noise dial (%v, %v) ...", u.String(), hostText);
      attemptResult res = makeResult(which, self->dialURL(cctx, u, addr, aceHost));
      if (debug) {
        self->logf("noise dial (%v, %v) = (%v, %v)", u.String(), hostText,
                   res.conn ? "conn" : "<nil>", res.err);
      }
      offer(cctx, results, std::move(res));
    }).detach();
  };

  const bool forceTLS = forceNoise443();
  // Forcing TLS drops the plain attempt only if there is an HTTPS URL to use; otherwise nothing at
  // all would be dialed.
  if (!(forceTLS && u443)) start(kPlain, u80);

  base::Timer tlsTimer;
  bool haveTimer = false;
  if (u443) {
    // Forced TLS starts at once, a test delay above zero comes next, and 500 ms is the default.
    base::Duration delay = forceTLS                                ? base::Duration(0)
                           : testFallbackDelay > base::Duration(0) ? testFallbackDelay
                                                                   : kFallbackDelay;
    tlsTimer = clock->AfterFunc(delay, [start, u = *u443] { start(kTLS, u); });
    haveTimer = true;
  }
  base::Defer stopTimer([&] {
    if (haveTimer) tlsTimer.Stop();
  });

  std::optional<Error> err80, err443;
  // Fills the plain side in advance so that a failed TLS attempt alone completes the pair tested
  // below; no result for port 80 will come.
  if (forceTLS) err80 = NewError("TLS forced: no port 80 dialed");
  while (true) {
    std::optional<attemptResult> got = next(cctx, results);
    if (!got) {
      return Unexpected(Errorf("connection attempts aborted by context: %w", cctx.Err()));
    }
    if (got->conn) return std::move(*got->conn);
    if (got->which == kPlain) {
      err80 = got->err;
      // Stop returns true only if the timer hasn't fired, so TLS starts exactly once. If port 80
      // fails after 100 ms, HTTPS starts right then and not at 500 ms; if it fails after 700 ms,
      // HTTPS is already running and the loop waits for it.
      if (haveTimer && tlsTimer.Stop()) start(kTLS, *u443);
    } else if (got->which == kTLS) {
      err443 = got->err;
    } else {
      base::Fatal("invalid");
    }
    if (err80 && err443) {
      return Unexpected(
          Errorf("all connection attempts failed (HTTP: %v, HTTPS: %v)", *err80, *err443));
    }
    // Without a TLS attempt the plain attempt's failure is final; waiting on would only run
    // out the caller's deadline.
    if (err80 && !u443) {
      return Unexpected(
          Errorf("all connection attempts failed (HTTP: %v, HTTPS: no attempt)", *err80));
    }
  }
}

// Makes one complete attempt: prepares the handshake's first message, lets tryURLUpgrade send it
// with the request, then finishes the handshake over the switched stream.
base::Result<std::unique_ptr<ClientConn>> session::dialURL(const base::Context& ctx,
                                                           const base::http::URL& u,
                                                           std::optional<base::netip::Addr> addr,
                                                           const std::string& aceHost) {
  // Made anew for each attempt, so the plain and the TLS race don't share handshake state.
  auto init = controlbase::ClientDeferred(machineKey, controlKey, protocolVersion);
  if (!init) return Unexpected(init.error());
  auto conn = tryURLUpgrade(ctx, u, addr, aceHost, init->msg);
  if (!conn) return Unexpected(conn.error());
  auto nc = init->cont(ctx, std::move(*conn));
  // The continuation closes the upgraded connection when it fails.
  if (!nc) return Unexpected(nc.error());
  return std::make_unique<ClientConn>(std::move(*nc));
}

// Sends the upgrade request with init in a header and returns the raw stream after a 101 answer.
// The transport is built for this single request and not reused.
ConnResult session::tryURLUpgrade(const base::Context& ctx, const base::http::URL& u,
                                  std::optional<base::netip::Addr> addr, const std::string& aceHost,
                                  std::span<const uint8_t> init) {
  std::shared_ptr<net::dnscache::Resolver> resolver;
  if (!addr) {
    resolver = dnsCache;
    if (!resolver) {
      resolver = std::make_shared<net::dnscache::Resolver>();
      // Borrows the forwarder of the process-wide resolver but sets the fallback and logging on an
      // object of its own, which leaves the shared one unchanged.
      resolver->Forward = net::dnscache::Get()->Forward;
      resolver->LookupIPFallback = net::dnsfallback::MakeLookupFunc(logf, netMon);
      resolver->UseLastGood = true;
      resolver->Logf = logf;
    }
  } else {
    resolver = std::make_shared<net::dnscache::Resolver>();
    // Pins the URL's host name to the planned address. The URL keeps the name, so the request and
    // the TLS server name are the same as for a dial through DNS.
    resolver->SingleHost = u.Hostname();
    resolver->SingleHostStaticResult = std::vector<base::netip::Addr>{*addr};
    resolver->Logf = logf;
  }
  net::netx::DialFunc dialFn = dialer;
  if (!dialFn) {
    dialFn = [](const base::Context& c, std::string_view network, std::string_view address) {
      return base::net::Dialer{}.Dial(c, network, address);
    };
  }
  // A candidate with an ACE host ends here, before any connection is opened. dialHostOpt made no
  // HTTPS URL for it, so this error is final there and dial counts it as one failed candidate.
  if (!aceHost.empty()) return Unexpected(NewError("feature not included in this build"));

  auto tr = std::make_shared<base::http::Transport>();
  base::Defer closeIdle([&] { tr->CloseIdleConnections(); });
  // An explicit proxy function takes precedence over the environment hook; with neither, no proxy
  // is set.
  if (proxyFunc) {
    tr->Proxy = proxyFunc;
  } else if (auto f = feature::HookProxyFromEnvironment.GetOk()) {
    tr->Proxy = *f;
  }
  if (auto f = feature::HookProxySetTransportGetProxyConnectHeader.GetOk()) (*f)(*tr);
  tr->Dial = net::dnscache::Dialer(dialFn, resolver);

  // The variable shares its name with the namespace. Uses of base:: below still compile because
  // name lookup in front of :: passes over variables.
  base::tls::Config base;
  if (extraRootCAs) base.RootCAs = *extraRootCAs;
  base::tls::Config tlsConf = net::tlsdial::Config(healthTracker, &base);
  // The wrapper below takes over VerifyConnection and calls it without a test, so a configuration
  // that lacks it can't be used here.
  if (!tlsConf.InsecureSkipVerify || !tlsConf.VerifyConnection) base::Fatal("unexpected");
  // The Noise handshake authenticates the server; a certificate that fails verification is
  // only worth a warning.
  auto verify = std::move(tlsConf.VerifyConnection);
  auto self = shared_from_this();
  tlsConf.VerifyConnection = [verify = std::move(verify),
                              self](const base::tls::ConnectionState& cs) -> Error {
    if (Error err = verify(cs); err && !self->omitCertErrorLogging && self->logf) {
      self->logf("warning: TLS cert verificication for %q failed: %v", self->hostname, err);
    }
    return Error();
  };
  // HTTP/1.1 alone can switch protocols: offer no application protocol.
  tlsConf.NextProtos.clear();
  tr->TLSClient = [tlsConf](const base::Context& c, std::unique_ptr<base::net::Conn> raw,
                            std::string_view serverName,
                            std::string_view) -> base::Result<base::http::TLSConn> {
    // tlsConf is const inside the lambda and the server name belongs to one connection, so each
    // connection works on a copy.
    base::tls::Config conf = tlsConf;
    if (conf.ServerName.empty()) conf.ServerName = std::string(serverName);
    auto tc = base::tls::Client(std::move(raw), std::move(conf));
    // Limits the handshake to five seconds, or less if the request's own context ends earlier.
    auto [hctx, hcancel] = base::WithTimeout(c, 5 * base::Second);
    Error err = tc->Handshake(hctx);
    hcancel();
    if (err) {
      tc->Close();
      return Unexpected(err);
    }
    base::http::TLSState st;
    // The state is read before tc is moved into the result.
    auto cs = tc->ConnectionState();
    st.Version = cs.Version;
    st.ServerName = cs.ServerName;
    return base::http::TLSConn{.Conn = std::move(tc), .State = std::move(st)};
  };
  tr->DisableCompression = true;

  auto req = base::http::NewRequest(ctx, "POST", u.String());
  if (!req) return Unexpected(req.error());
  req->Header.Set("Upgrade", kUpgradeHeaderValue);
  req->Header.Set("Connection", "upgrade");
  // Carrying the first handshake message in the request saves the round trip it would cost to send
  // it after the switch. Base64 makes the bytes fit for a header.
  req->Header.Set(kHandshakeHeaderName, base::Base64::Std.Encode(init));

  auto resp = tr->RoundTrip(*req);
  if (!resp) return Unexpected(resp.error());
  // Any other status is a failure, redirects and 200 included; the body is closed because nobody
  // will read it.
  if (resp->StatusCode != base::http::StatusSwitchingProtocols) {
    resp->Body->Close();
    return Unexpected(Errorf("unexpected HTTP response: %s", resp->Status));
  }
  if (!resp->Upgraded) {
    resp->Body->Close();
    return Unexpected(NewError("request trace provided no connection"));
  }
  // A 101 alone doesn't say which protocol the server chose, so the header must name ours exactly.
  // On a mismatch the stream is closed here, as the caller gets just the error.
  if (std::string got = resp->Header.Get("Upgrade"); got != kUpgradeHeaderValue) {
    resp->Body->Close();
    resp->Upgraded->Close();
    return Unexpected(Errorf("server switched to unexpected protocol %q", got));
  }
  // The upgraded connection reads, writes and closes the switched stream and carries the
  // underlying connection's addresses and deadlines.
  return std::move(resp->Upgraded);
}

}  // namespace control::controlhttp
