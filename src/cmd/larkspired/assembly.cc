#include "cmd/larkspired/assembly.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/heaptrim.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "cmd/larkspired/assembly_vav.h"
#include "cmd/larkspired/debug.h"
#include "cmd/larkspired/entry.h"
#include "cmd/larkspired/flags.h"
#include "cmd/larkspired/stdlog.h"
#include "cmd/larkspired/svchost.h"
#include "drive/driveimpl/fileserver.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "hostinfo/hostinfo.h"
#include "lkd/lkd.h"
#include "net/dns/config.h"
#include "net/dns/direct.h"
#include "net/dns/manager.h"
#include "net/dns/manager_windows.h"
#include "net/dnscache/dnscache.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "safesocket/safesocket.h"
#include "testing/dnsserve/dnsserve.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/usermetric/usermetric.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/engine_components.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wgengine/router/router.h"
#include "wgengine/wgengine.h"
#include "winapi/dnsclient.h"
#include "winapi/knownfolders.h"
#include "wireguard/tun/tun.h"

namespace cmd::larkspired {
namespace {

using namespace std::chrono_literals;

// The debug mux, present only with --debug in the console role.
std::shared_ptr<base::http::ServeMux>& debugMux() {
  static auto* m = new std::shared_ptr<base::http::ServeMux>;
  return *m;
}

// Interrupt and terminate reach the watcher through a pipe that their handler writes, so that
// whichever thread the kernel picks, the daemon stops in order. The broken-pipe signal is
// ignored.
int stopSignalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const char b = char(sig);
  (void)!::write(stopSignalPipe[1], &b, 1);
}

void routeStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(stopSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) base::Fatal("pipe2 for signals");
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  });
}

// Waits for a stop signal, or for wakeStopSignalWatch; returns the signal's number or 0.
int nextStopSignal() {
  pollfd p{stopSignalPipe[0], POLLIN, 0};
  if (::poll(&p, 1, -1) <= 0) return 0;
  char b = 0;
  if (::read(stopSignalPipe[0], &b, 1) != 1) return 0;
  return b;
}

// Makes nextStopSignal return 0 once, so that its caller sees the end of the watch.
void wakeStopSignalWatch() {
  const char b = 0;
  (void)!::write(stopSignalPipe[1], &b, 1);
}

// The user-metric registry of the engine: the registry's own, else one for the process.
util::usermetric::Registry* metricsOf(lkd::System& sys) {
  if (auto* r = sys.UserMetricsRegistry()) return r;
  static auto* own = new util::usermetric::Registry;
  return own;
}

// The DNS Client service stand-in runs inside the daemon for the daemon's life: it carries the
// configurator's registry state to the system resolver. Without resolved the interface name
// servers go to resolv.conf through the direct manager, the file's one writer; a moved stand-in
// root has its own etc (UnixRoot).
void startDNSClientService(lkd::System& sys) {
  static std::unique_ptr<winapi::DnsClientService>* svc = [&sys] {
    // Kept to the end of the process: the sink may be called until then.
    static auto* direct =
        new std::shared_ptr<net::dns::directManager>(net::dns::newDirectManagerOnFS(
            stdlog::Logf(), sys.HealthTracker.GetOK().value_or(nullptr), sys.Bus.Get(),
            std::make_shared<net::dns::directFS>(winapi::UnixRoot())));
    winapi::SetResolvConfSink(
        [direct = direct->get()](const std::vector<base::netip::Addr>& servers,
                                 const std::vector<std::string>& search) {
          net::dns::OSConfig cfg;
          cfg.Nameservers = servers;
          cfg.SearchDomains = search;
          return direct->SetDNS(cfg);
        });
    auto s = winapi::DnsClientService::Start([](const std::string& line) { stdlog::Output(line); });
    if (!s) stdlog::Output(base::Sprintf("DNS client service: %v", s.error()));
    return new std::unique_ptr<winapi::DnsClientService>(s ? std::move(*s) : nullptr);
  }();
  (void)svc;
}

// LK_DEBUG_DNS_TEST_LISTEN=ip:port serves the DNS manager's resolver over UDP and TCP on that
// address, for tests of the resolver through the running daemon while nothing else carries
// quad-100. Unset, nothing listens.
void startDNSTestListeners(types::logger::Logf logf, lkd::System& sys) {
  const std::string at = envknob::String("LK_DEBUG_DNS_TEST_LISTEN");
  if (at.empty()) return;
  auto ap = base::netip::ParseAddrPort(at);
  auto mgr = sys.DNSManager.GetOK();
  if (!ap || !mgr || !*mgr) {
    logf("LK_DEBUG_DNS_TEST_LISTEN=%q: not served", at);
    return;
  }
  std::shared_ptr<net::dns::Manager> m = *mgr;
  auto udp = testing::dnsserve::UDPServer::Listen(
      *ap, [m](const base::Context& ctx, std::span<const uint8_t> q, std::string_view family,
               const base::netip::AddrPort& from) { return m->Query(ctx, q, family, from); });
  auto tcp = testing::dnsserve::TCPServer::Listen(
      *ap, [m](std::shared_ptr<base::net::Conn> c, const base::netip::AddrPort& from) {
        m->HandleTCPConn(std::move(c), from);
      });
  if (!udp || !tcp) {
    logf("LK_DEBUG_DNS_TEST_LISTEN=%q: %v", at, !udp ? udp.error() : tcp.error());
    return;
  }
  // They serve for the rest of the process.
  static auto* held = new std::vector<std::shared_ptr<void>>;
  held->emplace_back(std::move(*udp));
  held->emplace_back(std::move(*tcp));
  logf("serving DNS on %v (LK_DEBUG_DNS_TEST_LISTEN)", *ap);
}

}  // namespace

base::Result<std::shared_ptr<lkd::NetstackImpl>> newNetstack(types::logger::Logf logf,
                                                             std::shared_ptr<lkd::System> sys,
                                                             bool onlyNetstack) {
  auto ns = wgengine::netstack::Create(
      logf, sys->Tun.GetOK().value_or(nullptr), sys->Engine.GetOK().value_or(nullptr),
      sys->MagicSock.GetOK().value_or(nullptr), sys->Dialer.GetOK().value_or(nullptr),
      sys->DNSManager.GetOK().value_or(nullptr), sys->ProxyMapper());
  if (!ns) return base::Unexpected(ns.error());
  std::shared_ptr<wgengine::netstack::Impl> impl = *ns;
  sys->Set(impl);
  impl->ProcessLocalIPs = onlyNetstack;
  impl->ProcessSubnets = onlyNetstack || handleSubnetsInNetstack();
  if (onlyNetstack) {
    auto dialer = sys->Dialer.Get();
    std::weak_ptr<wgengine::netstack::Impl> w = impl;
    dialer->NetstackDialTCP = [w](const base::Context& ctx,
                                  const base::netip::AddrPort& ap) -> net::lkdial::ConnResult {
      if (auto n = w.lock()) return n->DialContextTCP(ctx, ap);
      return base::Unexpected(base::NewError("netstack: closed"));
    };
    dialer->NetstackDialUDP = [w](const base::Context& ctx,
                                  const base::netip::AddrPort& ap) -> net::lkdial::ConnResult {
      if (auto n = w.lock()) return n->DialContextUDP(ctx, ap);
      return base::Unexpected(base::NewError("netstack: closed"));
    };
  }
  // The stack's counters join the debug metrics page, which exists only with the debug server.
  // The published set and the stack it reads stay for the rest of the process.
  if (debugMux()) {
    static auto* published = new std::pair(impl, impl->ExpVar());
    metrics::Publish("netstack", published->second.get());
  }
  return std::shared_ptr<lkd::NetstackImpl>(impl);
}

bool handleSubnetsInNetstack() {
  if (auto v = envknob::LookupBool("LK_DEBUG_NETSTACK_SUBNETS")) return *v;
  return true;
}

base::Result<bool> tryEngine(types::logger::Logf logf, lkd::System& sys, const std::string& name) {
  wgengine::Config conf;
  conf.ListenPort = args().port;
  conf.NetMon = sys.NetMon.GetOK().value_or(nullptr);
  conf.HealthTracker = sys.HealthTracker.GetOK().value_or(nullptr);
  conf.ExtraRootCAs = sys.ExtraRootCAs;
  conf.Metrics = metricsOf(sys);
  conf.Dialer = sys.Dialer.GetOK().value_or(nullptr);
  // Start-up stored the router (when it built one), the dialer and the monitor already.
  conf.SetSubsystem = [&sys](std::any v) {
    ipnlocal::RegisterEngineComponent(sys, std::move(v), {.RouterOnlyIfUnset = true});
  };
  conf.ControlKnobs = sys.ControlKnobs();
  conf.EventBus = sys.Bus.Get();
  conf.NewMagicConn = [](wgengine::magicsock::EngineConnOptions o) {
    return wgengine::magicsock::Conn::NewEngineConn(std::move(o));
  };
  if (auto f = HookConfigureDriveForLocal.GetOk()) (*f)(conf, logf);

  const bool onlyNetstack = name == "userspace-networking";
  net::netns::SetDisableBindConnToInterface(logf, onlyNetstack);
  bool netstackSubnetRouter = onlyNetstack;
  std::shared_ptr<wgengine::router::Router> router;
  if (!onlyNetstack) {
    auto dev = lktunNewWithWindowsRetries(logf, name);
    if (!dev) {
      return base::Unexpected(base::Errorf("lktun.New(%q): %w", name, dev.error()));
    }
    // The engine owns the device; the router refers to it for as long as the engine lives.
    std::unique_ptr<wireguard::tun::Device> tun = std::move(dev->first);
    wgengine::router::NewOpts ro;
    ro.Logf = logf;
    ro.Tun = std::shared_ptr<wireguard::tun::Device>(std::shared_ptr<void>(), tun.get());
    ro.NetMon = conf.NetMon;
    ro.Health = conf.HealthTracker;
    ro.Bus = conf.EventBus;
    auto r = wgengine::router::New(std::move(ro));
    if (!r) {
      tun->Close();
      return base::Unexpected(base::Errorf("creating router: %w", r.error()));
    }
    router = *r;
    conf.Tun = std::move(tun);
    conf.Router = router;
    auto dns = net::dns::NewOSConfigurator(logf, conf.HealthTracker, conf.EventBus,
                                           &util::syspolicy::policyclient::Get(), conf.ControlKnobs,
                                           dev->second);
    if (!dns) {
      tun->Close();
      return base::Unexpected(base::Errorf("dns.NewOSConfigurator: %w", dns.error()));
    }
    conf.DNS = *dns;
    netstackSubnetRouter = handleSubnetsInNetstack();
    sys.Set(router);
  }
  auto e = wgengine::NewUserspaceEngine(logf, std::move(conf));
  if (!e) return base::Unexpected(e.error());
  sys.Set(*e);
  sys.NetstackRouter.Set(netstackSubnetRouter);
  startDNSTestListeners(logf, sys);
  return onlyNetstack;
}

base::Result<bool> createEngine(types::logger::Logf logf, lkd::System& sys) {
  const std::string& list = args().tunname;
  if (list.empty()) return base::Unexpected(base::NewError("no --tun value specified"));
  std::vector<std::string> errs;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string name = list.substr(at, comma == std::string::npos ? comma : comma - at);
    logf("wgengine.NewUserspaceEngine(tun %q) ...", name);
    auto r = tryEngine(logf, sys, name);
    if (r) return *r;
    logf("wgengine.NewUserspaceEngine(tun %q) error: %v", name, r.error());
    errs.push_back(r.error().String());
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::string joined;
  for (size_t i = 0; i < errs.size(); i++) joined += (i ? "\n" : "") + errs[i];
  return base::Unexpected(base::NewError(joined));
}

base::Result<std::shared_ptr<ipnlocal::LocalBackend>> getLocalBackend(
    const base::Context&, types::logger::Logf logf, const types::logid::PublicID& logID,
    std::shared_ptr<lkd::System> sys) {
  // 1. Outbound proxy listeners.
  ProxyStartFunc startProxies;
  if (auto f = HookOutboundProxyListen.GetOk()) startProxies = (*f)();
  // 2. The dialer.
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->Logf = logf;
  dialer->SetBus(sys->Bus.Get());
  sys->Set(dialer);
  // 3. The engine.
  auto onlyNetstack = createEngine(logf, *sys);
  if (!onlyNetstack)
    return base::Unexpected(base::Errorf("createEngine: %w", onlyNetstack.error()));
  // 4. The debug server.
  if (auto mux = debugMux()) {
    if (auto ms = sys->MagicSock.GetOK()) {
      auto conn = *ms;
      mux->HandleFunc("/debug/magicsock",
                      [conn](base::http::ResponseWriter& w, base::http::Request& r) {
                        conn->ServeHTTPDebug(w, r);
                      });
    }
    std::thread([logf, mux, addr = args().debug] { runDebugServer(logf, mux, addr); }).detach();
  }
  // 5. The network stack.
  std::shared_ptr<lkd::NetstackImpl> ns;
  if (auto f = HookNewNetstack.GetOk()) {
    auto r = (*f)(logf, sys, *onlyNetstack);
    if (!r) return base::Unexpected(base::Errorf("newNetstack: %w", r.error()));
    ns = *r;
  }
  // 6. The outbound proxies.
  if (startProxies) {
    std::thread([startProxies, logf, dialer] {
      startProxies(logf, [dialer](const base::Context& ctx, std::string_view network,
                                  std::string_view address) {
        return dialer->UserDial(ctx, network, address);
      });
    }).detach();
  }
  // 7–9. The state store, or an empty one with a health warning.
  const vavServerSettings opts = vavServerOpts();
  auto store = vav::store::NewOrMemoryFallback(logf, statePathOrDefault(),
                                               sys->HealthTracker.GetOK().value_or(nullptr).get());
  if (!store) return base::Unexpected(store.error());
  sys->Set(*store);
  // 10. From here on the TUN passes packets.
  if (auto tun = sys->Tun.GetOK()) (*tun)->Start();
  // 11. The backend.
  auto lb = ipnlocal::LocalBackend::NewLocalBackend(logf, logID.String(), sys, opts.loginFlags);
  if (!lb) return base::Unexpected(base::Errorf("ipnlocal.NewLocalBackend: %w", lb.error()));
  std::shared_ptr<ipnlocal::LocalBackend> b = *lb;
  // 12. Mesh traffic of the dialer goes through the stack when there is no TUN.
  if (*onlyNetstack) {
    std::weak_ptr<ipnlocal::LocalBackend> wb = b;
    dialer->UseNetstackForIP = [wb](const base::netip::Addr& ip) {
      auto lb = wb.lock();
      return lb && ipnlocal::peerForIPIn(*lb->currentNode(), ip, lb->Logf()).has_value();
    };
  }
  // 13. The state directory.
  b->SetVarRoot(opts.varRoot);
  if (!opts.varRoot.empty()) {
    net::dnsfallback::SetCachePath(opts.varRoot + "/varumap.cached.json", logf);
    if (auto setDir = net::dnscache::HookDNSCacheSetDir.GetOk()) {
      (*setDir)(opts.varRoot + "/dns-cache", logf);
    }
  }
  // 14. Start of the network stack.
  if (ns) {
    if (base::Error err = ns->Start(std::any(b))) {
      stdlog::Fatalf("failed to start netstack: %v", err);
    }
  }
  // 15.
  if (args().hardwareAttestation.v) b->SetHardwareAttested();
  return b;
}

base::Error startVAVServer(const base::Context& parent, types::logger::Logf logf,
                           const types::logid::PublicID& logID, std::shared_ptr<lkd::System> sys) {
  routeStopSignals();
  // What a flood made the daemon allocate goes back to the system once it has been freed.
  base::heaptrim::Start(5 * base::Second, [logf](uint64_t peak, uint64_t inUse) {
    logf("heap: returned freed memory to the system: %d MiB in use, %d MiB at the peak",
         inUse >> 20, peak >> 20);
  });
  // 1. The pipe, at once, so that clients find it while the backend is built.
  const std::string& sock = args().socketpath;
  auto ln =
      args().windowsMode == "dev" ? safesocket::ListenCurrentUser(sock) : safesocket::Listen(sock);
  if (!ln) return base::Errorf("safesocket.Listen: %v", ln.error());
  logf("Listening on %v", sock);

  // 2. The daemon context, cancelled whenever this returns.
  auto [ctx, cancel] = base::WithCancel(parent);
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  // 3–4. Signals and the engine's end become cancellation.
  base::Chan<int> sigCh(1);
  base::Chan<std::monostate> backendDone;
  std::atomic<bool> watching{true};
  std::thread sigThread([&] {
    while (watching.load()) {
      if (int sig = nextStopSignal()) sigCh.TrySend(sig);
    }
  });
  std::thread watcher([&, ctx = ctx, cancel = cancel] {
    base::Chan<std::monostate> done = backendDone;
    base::Chan<std::monostate> engineDone = base::Chan<std::monostate>::Nil();
    for (bool end = false; !end;) {
      base::Select(base::OnDone(ctx, [&] { end = true; }),
                   base::Recv(done,
                              [&](std::monostate, bool) {
                                engineDone = sys->Engine.Get()->Done();
                                done = base::Chan<std::monostate>::Nil();
                              }),
                   base::Recv(engineDone,
                              [&](std::monostate, bool) {
                                logf("wgengine has been closed; shutting down");
                                cancel();
                                end = true;
                              }),
                   base::Recv(sigCh, [&](int sig, bool) {
                     logf("larkspired got signal %v; shutting down", std::string(::strsignal(sig)));
                     cancel();
                     end = true;
                   }));
    }
  });

  // 5. The VAV server.
  auto netMon = sys->NetMon.GetOK();
  if (!netMon || !*netMon) base::Fatal("nil netMon");
  std::unique_ptr<vavServer> srv = newVAVServer(logf, logID, *sys);
  if (auto mux = debugMux()) {
    vavServer* s = srv.get();
    mux->HandleFunc("/debug/vav", [s](base::http::ResponseWriter& w, base::http::Request& r) {
      s->ServeHTMLStatus(w, r);
    });
  }

  // 6. The builder.
  base::Error backendErr;
  std::mutex backendErrMu;  // guards backendErr
  std::thread builder([&, ctx = ctx, cancel = cancel] {
    const auto start = std::chrono::steady_clock::now();
    if (auto n = envknob::LookupInt("LK_DEBUG_BACKEND_DELAY_SEC")) {
      const base::Duration d = base::Duration(*n * 1'000'000'000);
      logf("sleeping %v before starting backend...", d);
      if (ctx.WaitFor(d)) return;
      logf("slept %v; starting backend...", d);
    }
    auto fail = [&](base::Error err) {
      std::lock_guard lk(backendErrMu);
      backendErr = std::move(err);
      cancel();
    };
    auto lb = getLocalBackend(ctx, logf, logID, sys);
    if (!lb) return fail(lb.error());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    logf("got LocalBackend in %v", base::Duration(took.count() * 1'000'000));
    std::shared_ptr<ipnlocal::LocalBackend> b = *lb;
    if (b->Prefs().Valid()) {
      if (base::Error err = b->Start(vav::Options{})) {
        logf("LocalBackend.Start: %v", err);
        b->Shutdown();
        return fail(err);
      }
    }
    srv->SetLocalBackend(b);
    backendDone.Close();
  });

  // 7. Serve on this task.
  base::Error err = srv->Run(ctx, **ln);
  cancel();
  builder.join();
  watching.store(false);
  wakeStopSignalWatch();
  sigThread.join();
  watcher.join();
  // 8.
  base::Error be;
  {
    std::lock_guard lk(backendErrMu);
    be = backendErr;
  }
  if (err && be) return base::Errorf("getLocalBackend error: %v", be);
  if (err && !base::Is(err, base::Canceled)) return base::Errorf("ipnserver.Run: %w", err);
  return nullptr;
}

base::Error run() {
  routeStopSignals();
  // 1. The registry.
  std::shared_ptr<lkd::System> sys = lkd::NewSystem();
  sys->SocketPath = args().socketpath;
  // 2. The configuration file.
  if (std::string path = args().confFile; !path.empty()) {
    const bool optional = path.starts_with("optional:");
    if (optional) path = path.substr(9);
    auto c = vav::conffile::Load(path);
    if (!c) {
      if (optional && base::Is(c.error(), vav::conffile::ErrNoConfigPresent)) {
        stdlog::Output(base::Sprintf("config: none present at %q; continuing unconfigured", path));
      } else {
        return base::Errorf("error reading config file: %w", c.error());
      }
    } else {
      sys->InitialConfig = std::make_shared<vav::conffile::Config>(std::move(*c));
    }
  }
  // 3. The network monitor, in the console role.
  const bool service = isWindowsService();
  if (!service) {
    auto mon = net::netmon::Monitor::New(sys->Bus.Get(), stdlog::Logf());
    if (!mon) return base::Errorf("netmon.New: %w", mon.error());
    sys->Set(*mon);
  }
  // 4.
  if (base::Error err = envknob::DiskConfigError()) {
    stdlog::Output(base::Sprintf("Error reading environment config: %v", err));
  }
  // 5. As a service the host takes over.
  if (service) {
    stdlog::Output("Running service...");
    if (base::Error err = runWindowsService()) {
      stdlog::Output(base::Sprintf("runservice: %v", err));
    }
    stdlog::Output("Service ended.");
    return nullptr;
  }
  // 6. The console daemon.
  types::logger::Logf logf = types::logger::RateLimitedFn(stdlog::Logf(), 5 * base::Second, 5, 100);
  if (envknob::Bool("LK_PLEASE_PANIC")) base::Fatal("LK_PLEASE_PANIC asked us to panic");
  startDNSClientService(*sys);
  net::dns::CleanUp(logf, sys->NetMon.Get(), sys->Bus.Get(),
                    sys->HealthTracker.GetOK().value_or(nullptr), args().tunname);
  wgengine::router::CleanUp(logf, sys->NetMon.Get(), args().tunname);
  if (args().cleanup) return nullptr;
  if (!args().debug.empty()) debugMux() = newDebugMux();
  if (auto f = HookSetDriveForRemote.GetOk()) (*f)(*sys, logf);
  if (std::string app = envknob::App(); !app.empty()) hostinfo::SetApp(app);
  base::Error err = startVAVServer(base::Background(), logf, types::logid::PublicID(), sys);
  (*sys->NetMon.Get()).Close();
  return err;
}

base::Error serveDrive(const std::vector<std::string>& a) {
  if (a.empty()) return base::NewError("missing shares");
  if (a.size() % 2 != 0) return base::NewError("need <sharename> <path> pairs");
  auto fs = drive::driveimpl::FileServer::New();
  if (!fs) return base::Errorf("unable to start Zurovuvaz file server: %v", fs.error());
  std::map<std::string, std::string> shares;
  for (size_t i = 0; i < a.size(); i += 2) shares[a[i]] = a[i + 1];
  (*fs)->SetShares(shares);
  // The daemon reads this line to learn where the file server is.
  const std::string line = (*fs)->Addr() + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) {
    return base::Errorf("unable to start Zurovuvaz file server: %v",
                        base::NewError("cannot write the address line"));
  }
  return (*fs)->Serve();
}

}  // namespace cmd::larkspired
