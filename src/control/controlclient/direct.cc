/*
 * Builds a Direct client from its options and keeps the state its requests draw on. NewDirect
 * settles the defaults, wires up the plain HTTPS client and seeds the host description; the Noise
 * client is made later, on the first getNoiseClient call that finds a server key.
 * loadServerPubKeys only returns the keys it fetched, so storing them is up to its caller, and
 * getNoiseClient fails until serverNoiseKey_ is set. Setters and getters share mu_, which is not
 * held while keys are fetched or a Noise client is built. Close cancels closedCtx_ before it
 * closes connections.
 */
#include "control/controlclient/direct.h"

#include <atomic>
#include <utility>

#include <mutex>
#include "base/format.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/direct_internal.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "feature/hooks_http.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "hostinfo/hostinfo.h"
#include "net/dnscache/dnscache.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/lkdial/lkdial.h"
#include "net/tlsdial/tlsdial.h"
#include "util/eventbus/eventbus.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace control::controlclient {

namespace {

// The host of the built-in default coordination server.
constexpr std::string_view kDefaultControlHost = "controlplane.larkspire.invalid";

// Holds the last number handed out. NewDirect increments before reading, so the first client gets
// 1 and 0 stays free as the "not set" default of controlClientID_.
std::atomic<int64_t> nextControlClientID{0};

}  // namespace

// Registered once per process during static initialisation, so every client shares this one
// warnable.
const health::Warnable* const macOSScreenTime = health::Register(new health::Warnable{
    .Code = "macos-screen-time-controlclient",
    .Title = "Larkspire blocked by Screen Time",
    .Text = health::StaticMessage(
        "macOS Screen Time seems to be blocking Larkspire. Try disabling Screen Time in System "
        "Settings > Screen Time > Content & Privacy > Access to Web Content."),
    .Severity = health::kSeverityHigh,
    .ImpactsConnectivity = true,
});

// The environment is read on the first call and the result kept for the life of the process.
// LK_DEBUG_MAP is a level: 1 sets DumpNetMaps alone, 2 or more also sets DumpNetMapsVerbose, and
// an unset value counts as 0.
const devKnobs& DevKnobs() {
  static const devKnobs k = [] {
    devKnobs d;
    d.DumpRegister = envknob::Bool("LK_DEBUG_REGISTER");
    int64_t m = envknob::LookupInt("LK_DEBUG_MAP").value_or(0);
    d.DumpNetMaps = m > 0;
    d.DumpNetMapsVerbose = m > 1;
    return d;
  }();
  return k;
}

Direct::Direct() = default;

Direct::~Direct() {
  if (closeCtx_) closeCtx_();
}

// Required options are checked before anything is built, so a failure leaves nothing to undo. The
// defaults are written into a local copy, and the caller's Options stay unchanged.
base::Result<std::unique_ptr<Direct>> Direct::NewDirect(const Options& optsIn) {
  Options opts = optsIn;
  if (opts.ServerURL.empty()) {
    return base::Unexpected(base::NewError("controlclient.New: no server URL specified"));
  }
  if (!opts.GetMachinePrivateKey) {
    return base::Unexpected(base::NewError("controlclient.New: no GetMachinePrivateKey specified"));
  }
  if (!opts.Dialer) {
    return base::Unexpected(base::NewError("controlclient.New: no Dialer specified"));
  }
  std::shared_ptr<net::netmon::Monitor> netMon = opts.Dialer->NetMon();
  if (!netMon) return base::Unexpected(base::NewError("controlclient.New: Dialer has nil NetMon"));

  std::unique_ptr<Direct> c(new Direct());
  // Knobs made here are owned by the client through ownKnobs_; knobs passed in are merely borrowed
  // and must outlive it.
  if (!opts.ControlKnobs) {
    c->ownKnobs_ = std::make_unique<controlknobs::Knobs>();
    opts.ControlKnobs = c->ownKnobs_.get();
  }
  while (!opts.ServerURL.empty() && opts.ServerURL.back() == '/') opts.ServerURL.pop_back();
  if (!opts.Clock) opts.Clock = &base::RealClock();
  if (!opts.Logf) opts.Logf = types::logger::StderrLogf();

  // One resolver serves both paths: the plain client dials through it below, and getNoiseClient
  // hands the same one to the Noise client.
  auto dnsCache = std::make_shared<net::dnscache::Resolver>();
  dnsCache->Forward = net::dnscache::Get()->Forward;
  dnsCache->UseLastGood = true;
  dnsCache->Logf = opts.Logf;
  {
    auto fallback = net::dnsfallback::MakeLookupFunc(opts.Logf, netMon);
    dnsCache->LookupIPFallback = [fallback](const base::Context& ctx, const std::string& host) {
      return fallback(ctx, host);
    };
  }

  // A test client is used as it stands, so the proxy hooks, TLS settings and cached dialling set
  // up below do not apply to it.
  if (opts.HTTPTestClient) {
    c->httpc_ = opts.HTTPTestClient;
  } else {
    auto tr = std::make_shared<base::http::Transport>();
    if (auto proxy = feature::HookProxyFromEnvironment.GetOk()) {
      tr->Proxy = *proxy;
    }
    if (auto set = feature::HookProxySetTransportGetProxyConnectHeader.GetOk()) (*set)(*tr);
    base::tls::Config tlsBase;
    if (opts.ExtraRootCAs) tlsBase.RootCAs = opts.ExtraRootCAs;
    tr->TLSClientConfig = net::tlsdial::Config(opts.HealthTracker, &tlsBase);
    net::lkdial::Dialer* d = opts.Dialer;
    tr->Dial = net::dnscache::Dialer(
        [d](const base::Context& ctx, std::string_view network, std::string_view addr) {
          return d->SystemDial(ctx, network, addr);
        },
        dnsCache);
    tr->DisableCompression = true;
    c->httpc_ = std::make_shared<base::http::Client>();
    c->httpc_->Transport = tr;
  }

  // Static because polc_ keeps a raw pointer to it; clients without a policy client share this one
  // object.
  static util::syspolicy::policyclient::NoPolicyClient noPolicy;
  c->polc_ = opts.PolicyClient ? opts.PolicyClient : &noPolicy;
  c->dialer_ = opts.Dialer;
  c->dnsCache_ = dnsCache;
  c->controlKnobs_ = opts.ControlKnobs;
  c->serverURL_ = opts.ServerURL;
  c->clock_ = opts.Clock;
  c->logf_ = opts.Logf;
  c->netMon_ = netMon;
  c->health_ = opts.HealthTracker;
  c->extraRootCAs_ = opts.ExtraRootCAs;
  c->getMachinePrivKey_ = opts.GetMachinePrivateKey;
  c->debugFlags_ = opts.DebugFlags;
  c->pinger_ = opts.Pinger;
  c->popBrowser_ = opts.PopBrowserURL;
  c->c2nHandler_ = opts.C2NHandler;
  c->dialPlan_ = opts.DialPlan;
  c->persist_ = opts.Persist.Clone();
  c->authKey_ = opts.AuthKey;
  c->discoPubKey_ = opts.DiscoPublicKey;
  std::tie(c->closedCtx_, c->closeCtx_) = base::WithCancel(base::Background());
  c->controlClientID_ = ++nextControlClientID;

  // Must come after logf_ is set, since both setters log what they store. SetHostinfo drops
  // NetInfo from its copy, which is why the network conditions are passed on separately.
  if (opts.Hostinfo) {
    c->SetHostinfo(&*opts.Hostinfo);
    if (opts.Hostinfo->NetInfo) c->SetNetInfo(&*opts.Hostinfo->NetInfo);
  } else {
    larkcfg::Hostinfo hi = hostinfo::New();
    c->SetHostinfo(&hi);
  }
  // getNoiseClient rejects a zero server key before it looks at noiseClient_, so the test client
  // needs some non-zero key to be reachable at all.
  if (opts.NoiseTestClient) {
    c->noiseClient_ = WrapTestNoiseClient(opts.NoiseTestClient, c->serverURL_);
    c->serverNoiseKey_ = types::key::NewMachine().Public();
  }
  // Construction still succeeds here; the flag takes effect when checkTainted runs.
  if (opts.ServerURL.find(kDefaultControlHost) != std::string::npos &&
      envknob::Bool("LK_PANIC_IF_HIT_MAIN_CONTROL")) {
    c->panicOnUse_ = true;
  }
  // Without a bus, busClient_ and the three publishers stay null.
  if (opts.Bus) {
    c->busClient_ = opts.Bus->Client("controlClient.direct");
    c->clientVersionPub_ = util::eventbus::Publish<larkcfg::ClientVersion>(c->busClient_);
    c->autoUpdatePub_ = util::eventbus::Publish<AutoUpdate>(c->busClient_);
    c->controlTimePub_ = util::eventbus::Publish<ControlTime>(c->busClient_);
  }
  return c;
}

void Direct::checkTainted() const {
  if (panicOnUse_) base::Fatal("tainted client");
}

base::Error Direct::Close() {
  closeCtx_();
  std::shared_ptr<NoiseClient> nc;
  {
    std::lock_guard l(mu_);
    if (busClient_) busClient_->Close();
    // Copied out so that the Noise client is closed without holding mu_, which the setters and
    // getNoiseClient also take.
    nc = noiseClient_;
  }
  if (nc) {
    if (base::Error err = nc->Close()) return err;
  }
  std::lock_guard l(mu_);
  noiseClient_.reset();
  httpc_->CloseIdleConnections();
  return nullptr;
}

bool Direct::SetHostinfo(const larkcfg::Hostinfo* hi) {
  if (!hi) base::Fatal("nil Hostinfo");
  larkcfg::Hostinfo copy = *hi;
  // NetInfo is kept apart in netinfo_, so a change in network conditions alone does not count as a
  // new host description. hostInfoLocked joins the two again.
  copy.NetInfo.reset();
  std::lock_guard l(mu_);
  if (copy.Equal(hostinfo_)) return false;
  hostinfo_ = std::move(copy);
  auto js = base::json::Marshal(hostinfo_);
  logf_("[v1] HostInfo: %s", js ? *js : std::string());
  return true;
}

// The first call reports a change whatever it carries, because netinfo_ starts out absent rather
// than default-valued.
bool Direct::SetNetInfo(const larkcfg::NetInfo* ni) {
  if (!ni) base::Fatal("nil NetInfo");
  std::lock_guard l(mu_);
  if (netinfo_ && base::reflect::Equal(*netinfo_, *ni)) return false;
  netinfo_ = *ni;
  logf_("NetInfo: %v", ni->String());
  return true;
}

bool Direct::SetLKAHead(const std::string& head) {
  std::lock_guard l(mu_);
  if (head == lkaHead_) return false;
  lkaHead_ = head;
  logf_("lkaHead: %v", head);
  return true;
}

void Direct::SetDiscoPublicKey(const types::key::DiscoPublic& key) {
  std::lock_guard l(mu_);
  discoPubKey_ = key;
}

bool Direct::SetIPForwardingBroken(bool broken) {
  std::lock_guard l(mu_);
  if (broken == ipForwardBroken_) return false;
  ipForwardBroken_ = broken;
  return true;
}

// The comparison is by position: going from [A, B] to [B, A] counts as a change and replaces the
// list. An empty list on a new client reports false, as endpoints_ starts empty.
bool Direct::newEndpoints(const std::vector<larkcfg::Endpoint>& endpoints) {
  std::lock_guard l(mu_);
  if (endpoints.size() == endpoints_.size()) {
    bool same = true;
    for (size_t i = 0; i < endpoints.size() && same; i++) {
      same = endpoints[i].Addr == endpoints_[i].Addr && endpoints[i].Type == endpoints_[i].Type;
    }
    if (same) return false;
  }
  logf_("[v2] client.newEndpoints(%v)", base::json::Marshal(endpoints).value_or(""));
  endpoints_ = endpoints;
  return true;
}

// The returned handle shares ownership of a const object, so it stays valid after mu_ is released,
// even if persist_ is later replaced.
PersistView Direct::GetPersist() {
  std::lock_guard l(mu_);
  return persist_;
}

// The caller must hold mu_, so that the description and the network conditions come from the same
// moment.
larkcfg::Hostinfo Direct::hostInfoLocked() const {
  mu_.AssertHeld();
  larkcfg::Hostinfo hi = hostinfo_;
  hi.NetInfo = netinfo_;
  return hi;
}

base::Result<larkcfg::OverTLSPublicKeyResponse> Direct::loadServerPubKeys(
    const base::Context& ctx, base::http::Client& httpc, const std::string& serverURL) {
  std::string keyURL = base::Sprintf("%v/key?v=%d", serverURL, kCapabilityVersion);
  auto req = base::http::NewRequest(ctx, "GET", keyURL);
  if (!req) return base::Unexpected(base::Errorf("create control key request: %v", req.error()));
  auto res = httpc.Do(*req);
  if (!res) return base::Unexpected(base::Errorf("fetch control key: %v", res.error()));
  // The body is read, up to kMaxKeyAnswer, and closed before the status is checked, so a non-200
  // answer also releases its body.
  auto body = base::io::ReadAll(*res->Body, kMaxKeyAnswer);
  res->Body->Close();
  if (!body) return base::Unexpected(base::Errorf("fetch control key response: %v", body.error()));
  if (res->StatusCode != 200) {
    return base::Unexpected(base::Errorf("fetch control key: %v", res->Status));
  }
  return parseServerKeyAnswer(*body);
}

// Accepts two forms of answer: a JSON object, or failing that a bare machine key as text, which
// fills only LegacyPublicKey and leaves the other fields at their defaults. If neither parses,
// both errors are returned joined.
base::Result<larkcfg::OverTLSPublicKeyResponse> parseServerKeyAnswer(std::string_view body) {
  larkcfg::OverTLSPublicKeyResponse out;
  base::Error jsonErr = base::json::Unmarshal(body, out);
  if (!jsonErr) return out;
  auto legacy = types::key::ParseMachinePublicUntyped(trimSpace(body));
  if (legacy) {
    larkcfg::OverTLSPublicKeyResponse old;
    old.LegacyPublicKey = *legacy;
    return old;
  }
  return base::Unexpected(base::Join(jsonErr, legacy.error()));
}

// Returns the existing Noise client or creates it. Concurrent callers share one creation, and its
// error if it fails; a failure stores nothing, so a later call tries again.
base::Result<std::shared_ptr<NoiseClient>> Direct::getNoiseClient() {
  types::key::MachinePublic serverNoiseKey;
  {
    std::lock_guard l(mu_);
    serverNoiseKey = serverNoiseKey_;
    if (serverNoiseKey.IsZero()) return base::Unexpected(base::NewError("zero serverNoiseKey"));
    if (noiseClient_) return noiseClient_;
  }
  auto r = sfGroup_.Do(0, [&]() -> base::Result<std::shared_ptr<NoiseClient>> {
    {
      // Checked again because a caller may have seen no client above, then arrived here after
      // another creation had finished. Without this, a second client would replace the one already
      // handed out.
      std::lock_guard l(mu_);
      if (noiseClient_) return noiseClient_;
    }
    auto mk = getMachinePrivKey_();
    if (!mk) return base::Unexpected(mk.error());
    logf_("[v1] creating new noise client");
    NoiseClientOpts o;
    o.ServerURL = serverURL_;
    o.PrivKey = *mk;
    o.ServerPubKey = serverNoiseKey;
    o.Dialer = dialer_;
    o.Logf = logf_;
    o.NetMon = netMon_;
    o.DNSCache = dnsCache_;
    o.HealthTracker = health_;
    o.ExtraRootCAs = extraRootCAs_;
    // The callback loads the plan when it is called, so a plan stored after this point is seen
    // too. It holds a raw pointer, so the planner must outlive the Noise client.
    if (dialPlan_) {
      ControlDialPlanner* dp = dialPlan_;
      o.DialPlan = [dp] { return dp->Load(); };
    }
    auto nc = NewNoiseClient(o);
    if (!nc) return base::Unexpected(nc.error());
    std::lock_guard l(mu_);
    noiseClient_ = *nc;
    return *nc;
  });
  if (r.Err) return base::Unexpected(r.Err);
  return r.Val;
}

std::string httpsURL(std::string url) {
  size_t i = url.find("http:");
  if (i != std::string::npos) url.replace(i, 5, "https:");
  return url;
}

// Consumes and closes the body whatever the outcome. The status is checked after reading so that
// the error can quote the server's text: status 403 with body "denied" gives "403: denied".
base::Result<std::string> decodeBody(base::http::Response& res) {
  auto lr = base::io::LimitReader(*res.Body, util::httpbody::kDefaultMaxSize);
  auto body = base::io::ReadAll(lr);
  res.Body->Close();
  if (!body) return base::Unexpected(body.error());
  if (res.StatusCode != 200) {
    return base::Unexpected(base::Errorf("%d: %v", res.StatusCode, *body));
  }
  return body;
}

}  // namespace control::controlclient
