// debug lk2021: probes the coordination channel from this process, without the daemon. It
// fetches the server's Noise key over HTTPS, opens the channel under a throw-away machine key
// and asks who it is, logging every dial and handshake step so that the output shows where the
// path breaks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/defer.h"
#include "base/demangle.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/diag.h"
#include "control/lk2021/lk2021.h"
#include "envknob/envknob.h"
#include "feature/hooks_http.h"
#include "health/tracker.h"
#include "net/ace/ace.h"
#include "net/dnscache/dnscache.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "net/netutil/netutil.h"
#include "types/key/machine.h"
#include "util/eventbus/bus.h"

namespace cmd::larkspire::cli {

namespace {

using base::Errorf;
using base::NewError;
using ConnResult = base::Result<std::unique_ptr<base::net::Conn>>;

// The flags of one run. The flag set writes into the global lk2021Args, and runLK2021 takes a copy
// that it hands on to the dial function.
struct lk2021ArgsT {
  std::string host, ace, dialPlan, connectIP, forcePort;
  int64_t version = 148;
  bool verbose = false;
};
// Global because the flag set keeps pointers to its fields, so it has to live as long as the
// command does.
lk2021ArgsT lk2021Args;

// The server's answer to GET /key.
struct keyAnswer {
  types::key::MachinePublic PublicKey;
  LK_RECORD(keyAnswer, LK_FIELD(PublicKey));
};

constexpr size_t kMaxKeyAnswer = 1 << 20;

// A logger that drops its lines; the network monitor and the dialer get it unless --verbose is
// given.
const types::logger::Logf discard = [](std::string_view, std::span<const types::logger::Arg>) {};

constexpr size_t kMaxDialPlanFile = 1 << 20;

// The dial plan file, at most kMaxDialPlanFile bytes.
base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  // Set up as soon as the descriptor is known to be good, so each return below closes it.
  base::Defer closeFD([&] { ::close(fd); });
  std::string s;
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read that a signal interrupted is tried again. This test has to come before the general
    // one, which would report it as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) return s;
    s.append(buf, size_t(n));
    // Tested after each append, so s goes past the limit by at most one buffer (16 KiB) before the
    // file is refused. A file of exactly 1048576 bytes still passes.
    if (s.size() > kMaxDialPlanFile) return base::Unexpected(Errorf("%s: file too large", path));
  }
}

// Every TCP connection of the coordination dialer: the port and address flags applied, logged.
ConnResult probeDial(const lk2021ArgsT& a, const types::logger::Logf& logf,
                     const base::Context& ctx, std::string_view network, std::string_view address) {
  std::string addr(address);
  // An address that does not split into host and port is dialled as it stands, without the port
  // and address flags.
  if (auto hp = base::net::SplitHostPort(address)) {
    const std::string& port = hp->second;
    // With --force-port=443 a dial to port 80 ends here, before a connection is opened, and the
    // error tells the user which flag did it.
    if (!a.forcePort.empty() && port != a.forcePort)
      return base::Unexpected(
          Errorf("dial to port %s disabled by --force-port=%s", port, a.forcePort));
    // The host part alone is replaced and the port is kept. The server URL and the request URLs
    // still carry the host name.
    if (!a.connectIP.empty()) addr = base::net::JoinHostPort(a.connectIP, port);
  }
  // Logged after the replacement, so the line names the address that is really dialled.
  logf("Dial(%q, %q) ...", network, addr);
  base::net::Dialer d;
  auto c = d.Dial(ctx, network, addr);
  if (!c) {
    // A cancelled dial is returned without a log line, as it says nothing about where the path
    // breaks.
    if (!base::Is(c.error(), base::Canceled)) logf("Dial(%q, %q) = %v", network, addr, c.error());
    return c;
  }
  logf("Dial(%q, %q) = %v / %v", network, addr, (*c)->LocalAddr().String(),
       (*c)->RemoteAddr().String());
  return c;
}

// GET of the key URL through tr, redirects not followed.
base::Result<types::key::MachinePublic> fetchKey(const base::Context& ctx,
                                                 std::shared_ptr<base::http::Transport> tr,
                                                 const std::string& keyURL,
                                                 const types::logger::Logf& logf, bool verbose) {
  logf("Fetching keys from %s ...", keyURL);
  base::http::Client hc;
  hc.Transport = std::move(tr);
  // A redirect comes back as the response itself and then fails the test for 200 below, so the key
  // is not taken from another location.
  hc.CheckRedirect = [](const base::http::Request&,
                        const std::vector<const base::http::Request*>&) {
    return base::http::ErrUseLastResponse;
  };
  auto req = base::http::NewRequest(ctx, "GET", keyURL);
  if (!req) return base::Unexpected(req.error());
  auto resp = hc.Do(*req);
  if (!resp) {
    logf("Do: %v", resp.error());
    return base::Unexpected(resp.error());
  }
  base::Defer closeBody([&] { resp->Body->Close(); });
  if (resp->StatusCode != 200) {
    logf("Status: %v", resp->Status);
    return base::Unexpected(NewError(resp->Status));
  }
  keyAnswer k;
  auto body = base::io::ReadAll(*resp->Body, kMaxKeyAnswer);
  // One error stands for a failed read and for bad JSON, so both are logged and wrapped in the
  // same way.
  base::Error err = body ? base::json::Unmarshal(*body, k) : body.error();
  if (err) {
    logf("JSON: %v", err);
    return base::Unexpected(Errorf("decoding /keys JSON: %w", err));
  }
  if (verbose) logf("got public key: %v", k.PublicKey.String());
  return k.PublicKey;
}

// One attempt: a fresh coordination client, one GET of /machine/whoami.
base::Error attempt(const base::Context& ctx, const control::lk2021::ClientOpts& opts,
                    const std::string& host, const types::logger::Logf& logf) {
  const types::key::MachinePublic want = opts.ServerPubKey;
  // The callback hands the connection and its peer key to lk2021GotConn, which compares that key
  // with the one fetched from /key. The request below has to use actx and not ctx, or the
  // comparison is skipped. The lambda holds references to want and logf, which live until this
  // function returns.
  base::Context actx = control::lk2021::WithGotConn(ctx, [&](control::lk2021::Conn& c) {
    lk2021GotConn(c, base::DynamicTypeName(c), c.Peer(), want, logf);
  });
  auto client = control::lk2021::NewClient(opts);
  if (!client) return Errorf("NewNoiseClient: %w", client.error());
  base::Defer closeClient([&] { (*client)->Close(); });
  auto req = base::http::NewRequest(actx, "GET", "https://" + host + "/machine/whoami");
  if (!req) return Errorf("RoundTrip whoami request: %w", req.error());
  auto resp = (*client)->Do(*req);
  if (!resp) return Errorf("RoundTrip whoami request: %w", resp.error());
  // Declared after closeClient and so run before it: the body is closed while its client still
  // exists.
  base::Defer closeBody([&] { resp->Body->Close(); });
  // Another status is logged but does not make the attempt fail: an answer of any status shows
  // that the channel carried a request, so no second attempt follows.
  if (resp->StatusCode == 200) {
    auto body = base::io::ReadAll(*resp->Body);
    if (!body) return Errorf("reading whoami response: %w", body.error());
    logf("whoami response: %q", *body);
  } else {
    logf("whoami request returned status %v", resp->Status);
  }
  return nullptr;
}

base::Error runLK2021(const base::Context& ctx, const std::vector<std::string>&) {
  const lk2021ArgsT a = lk2021Args;
  redirectStdLogMicros(*Stdout);
  const types::logger::Logf logf = stdLogf("");
  if (a.host.empty()) return NewError("--host is required");
  // Port 443 needs the knob as well as the port test in probeDial, since by default port 80 is
  // tried first. For "80" the port test is enough. Other non-empty values are refused here, before
  // any network use.
  if (a.forcePort == "443") {
    envknob::Setenv("LK_FORCE_NOISE_443", "true");
  } else if (!a.forcePort.empty() && a.forcePort != "80") {
    return Errorf("invalid --force-port value %q; must be \"80\" or \"443\"", a.forcePort);
  }
  const std::string keyURL = base::Sprintf("https://%s/key?v=%d", a.host, a.version);

  // This transport serves the key fetch alone; the channel is dialled by the lkdial dialer built
  // further down.
  auto tr = net::netutil::NewDefaultTransport();
  tr->TryHTTP2 = true;
  if (auto proxy = feature::HookProxyFromEnvironment.GetOk()) tr->Proxy = *proxy;
  if (!a.ace.empty()) {
    logf("using ACE server %q", a.ace);
    // With an ACE server the key fetch goes through the ACE dialer, so the proxy set just above is
    // taken out again.
    tr->Proxy = nullptr;
    net::ace::Dialer ace;
    ace.ACEHost = a.ace;
    // The dialer is captured by value because ace ends with this block, while the transport is
    // used after it.
    tr->Dial = [ace](const base::Context& c, std::string_view network, std::string_view addr) {
      return ace.Dial(c, network, addr);
    };
  }
  if (a.verbose) {
    auto u = base::http::ParseURL(keyURL);
    if (!u) return u.error();
    // This reports which proxy the environment gives for the key URL and changes nothing in tr.
    // With --ace the line can name a proxy that the fetch does not use.
    if (auto proxy = feature::HookProxyFromEnvironment.GetOk()) {
      auto req = base::http::NewRequest(ctx, "GET", keyURL);
      if (!req) return req.error();
      auto p = (*proxy)(*req);
      // The result can hold a null pointer without an error, which means no proxy; that case and
      // an error both print <nil> here, and the second value tells them apart.
      const std::string pu = p && *p ? (*p)->String() : "<nil>";
      const std::string pe = p ? "<nil>" : p.error().String();
      logf("lkhttpproxy.ProxyFromEnvironment = (%v, %v)", pu, pe);
    }
  }
  // Made anew for each run and shared by both attempts; nothing here stores it.
  const types::key::MachinePrivate machineKey = types::key::NewMachine();
  auto serverKey = fetchKey(ctx, tr, keyURL, logf, a.verbose);
  if (!serverKey) return serverKey.error();

  auto bus = util::eventbus::New();
  // Set up before closeDialer and so run after it: the dialer uses the monitor, and the monitor
  // was made from this bus.
  base::Defer closeBus([&] { bus->Close(); });
  auto mon = net::netmon::Monitor::New(bus, a.verbose ? stdLogf("netmon: ") : discard);
  if (!mon) return Errorf("creating netmon: %w", mon.error());

  std::optional<larkcfg::ControlDialPlan> plan;
  // A plan file takes precedence over --ace for the channel. The key fetch above goes through the
  // ACE server in either case.
  if (!a.dialPlan.empty()) {
    auto text = readFile(a.dialPlan);
    if (!text) return Errorf("reading dial plan JSON file: %w", text.error());
    larkcfg::ControlDialPlan p;
    if (base::Error err = base::json::Unmarshal(*text, p))
      return Errorf("unmarshaling dial plan JSON file: %w", err);
    plan = std::move(p);
  } else if (!a.ace.empty()) {
    // With --ace and no plan file, the plan has one candidate: the ACE server, with a dial timeout
    // of ten seconds.
    larkcfg::ControlIPCandidate viaACE;
    viaACE.ACEHost = a.ace;
    viaACE.DialTimeoutSec = 10;
    plan = larkcfg::ControlDialPlan{.Candidates = std::vector{viaACE}};
  }

  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->Logf = a.verbose ? logf : discard;
  dialer->SetNetMon(*mon);
  dialer->SystemDialFunc = [a, logf](const base::Context& c, std::string_view network,
                                     std::string_view address) {
    return probeDial(a, logf, c, network, address);
  };
  base::Defer closeDialer([&] { dialer->Close(); });

  auto health = health::NewTracker(bus);
  control::lk2021::ClientOpts opts;
  opts.ServerURL = "https://" + a.host;
  opts.PrivKey = machineKey;
  opts.ServerPubKey = *serverKey;
  opts.Dialer = dialer;
  // The client's own lines go to the process logger with or without --verbose.
  opts.Logf = logf;
  opts.NetMon = *mon;
  opts.DNSCache = std::make_shared<net::dnscache::Resolver>();
  // opts holds a plain pointer, so health has to stay alive until the attempts are over.
  opts.HealthTracker = health.get();
  opts.DialPlan = [plan] { return plan; };

  constexpr int kAttempts = 2;
  // The first success ends the loop. Both attempts use the same machine key and the same server
  // key, which is not fetched again; the client is new each time.
  for (int i = 1; i <= kAttempts; i++) {
    base::Error err = attempt(ctx, opts, a.host, logf);
    if (!err) return nullptr;
    logf("error on attempt %d/%d: %v", i, kAttempts, err);
  }
  // Both attempts failed: the lines above say why; the status says that it failed.
  return base::MakeError<exitStatusError>(1);
}

}  // namespace

void lk2021GotConn(const base::net::Conn& c, const std::string& typeName,
                   const types::key::MachinePublic& peer, const types::key::MachinePublic& want,
                   const types::logger::Logf& logf) {
  logf("GotConn: %s", typeName);
  logf("did noise handshake");
  logf("final underlying conn: %v / %v", c.LocalAddr().String(), c.RemoteAddr().String());
  if (peer != want) {
    logf("peer = %v, want %v", peer.String(), want.String());
    // A wrong peer key ends the process at once, so there is no second attempt. std::exit does not
    // unwind the stack, so the Defer objects of attempt and runLK2021 do not run.
    std::exit(1);
  }
}

std::shared_ptr<Command> debugLK2021Cmd() {
  auto c = std::make_shared<Command>();
  c->Name = "lk2021";
  c->ShortUsage = "larkspire debug lk2021";
  c->ShortHelp = "Debug lk2021 protocol connectivity";
  // Reset before the flags are bound, so a command that is built again does not start with the
  // values of an earlier parse.
  lk2021Args = lk2021ArgsT{};
  c->Flags = newFlagSet("lk2021", StartStderr);
  auto& f = *c->Flags;
  auto& a = lk2021Args;
  f.StringVar(&a.host, "host", "", "hostname of control plane (required)");
  // This default repeats the one in lk2021ArgsT, so a new version number has to go into both
  // places.
  f.IntVar(&a.version, "version", 148, "protocol version");
  f.BoolVar(&a.verbose, "verbose", false, "be extra verbose");
  f.StringVar(&a.ace, "ace", "",
              "if non-empty, use this ACE server IP/hostname as a candidate path");
  f.StringVar(&a.dialPlan, "dial-plan", "",
              "if non-empty, use this JSON file to configure the dial plan");
  f.StringVar(&a.connectIP, "connect-ip", "",
              "if non-empty, dial this IP for the noise connection instead of resolving the host, "
              "keeping the host for the key fetch, SNI, and Host header");
  f.StringVar(&a.forcePort, "force-port", "",
              "if non-empty (\"80\" or \"443\"), only dial the noise connection on this port; by "
              "default port 80 is tried first with a port 443 fallback");
  c->Exec = runLK2021;
  return c;
}

}  // namespace cmd::larkspire::cli
