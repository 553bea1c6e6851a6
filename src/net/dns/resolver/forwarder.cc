#include "net/dns/resolver/forwarder.h"

#include <algorithm>
#include <set>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/edns.h"
#include "net/dns/resolver/fwdlog/fwdlog.h"
#include "net/dns/resolver/reply.h"
#include "util/clientmetric/clientmetric.h"
#include "util/cloudenv/cloudenv.h"

namespace net::dns::resolver {

namespace dm = dnsmessage;
using util::dnsname::FQDN;

bool hasRDNSBonjourPrefix(std::string_view name);

namespace {
auto* metricFwd = util::clientmetric::NewCounter("dns_query_fwd");
auto* metricFwdErrorName = util::clientmetric::NewCounter("dns_query_fwd_error_name");
auto* metricFwdDropBonjour = util::clientmetric::NewCounter("dns_query_fwd_drop_bonjour");
auto* metricFwdErrorNoUpstream = util::clientmetric::NewCounter("dns_query_fwd_error_no_upstream");
auto* metricFwdErrorContext = util::clientmetric::NewCounter("dns_query_fwd_error_context");
auto* metricFwdSuccess = util::clientmetric::NewCounter("dns_query_fwd_success");
auto* metricFwdErrorContextGotError =
    util::clientmetric::NewCounter("dns_query_fwd_error_context_got_error");

const auto knobVerboseFwd = envknob::RegisterBool("LK_DEBUG_DNS_FORWARD_SEND");
const auto knobUseRoutes = envknob::RegisterOptBool("LK_DEBUG_DNS_FORWARD_USE_ROUTES");

}  // namespace

const health::Warnable* const dnsForwarderFailing = health::Register(new health::Warnable{
    .Code = "dns-forward-failing",
    .Title = "DNS unavailable",
    .Text = health::StaticMessage("Larkspire can't reach the configured DNS servers. Internet "
                                  "connectivity may be affected."),
    .Severity = health::kSeverityMedium,
    .DependsOn = {&health::NetworkStatusWarnable},
    .ImpactsConnectivity = true,
    .TimeToVisible = 15 * base::Second,
});

namespace {

// A 4-character tag of a name for verbose logs, so names themselves stay out of them.
std::string nameTag(const FQDN& name) {
  base::crypto::Sha256 h;
  h.Write(std::span(reinterpret_cast<const uint8_t*>(name.String().data()), name.String().size()));
  auto d = h.Sum();
  return base::Base64::RawStd.Encode(std::span<const uint8_t>(d.data(), 3));
}

std::string upstreamList(const std::vector<resolverAndDelay>& ups, const char* sep) {
  std::string out;
  for (const auto& u : ups) {
    if (!out.empty()) out += sep;
    out += u.name.Addr;
  }
  return out;
}

// The cloud's own resolver, computed once per process; empty outside a known cloud.
const std::vector<types::dnstype::Resolver>& cloudResolverList() {
  static const auto* list = [] {
    auto* l = new std::vector<types::dnstype::Resolver>;
    auto ip = util::cloudenv::ResolverIP(util::cloudenv::Get());
    if (!ip.empty()) {
      l->emplace_back();
      l->back().Addr = ip;
    }
    return l;
  }();
  return *list;
}

int dots(const FQDN& f) {
  if (f.String() == ".") return 0;
  return static_cast<int>(std::count(f.String().begin(), f.String().end(), '.'));
}

// A local answer to req: its header with the given changes and its first question only.
base::Result<std::string> localAnswer(const packet& req, uint8_t rcode, bool servfail) {
  pooledParser p;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(req.bs.data()), req.bs.size());
  if (auto err = p->parseQuery(bytes)) return base::Unexpected(err);
  dm::Header h = p->Header;
  h.Response = true;
  h.RCode = rcode;
  if (servfail) {
    h.Authoritative = true;
    h.RecursionAvailable = false;
  } else {
    h.RecursionAvailable = h.RecursionDesired;
  }
  std::string out;
  dm::Builder b(out, h, false);
  if (auto err = b.StartQuestions()) return base::Unexpected(err);
  if (auto err = b.AddQuestion(p->Question)) return base::Unexpected(err);
  if (auto err = b.Finish()) return base::Unexpected(err);
  return out;
}
}  // namespace

base::Error nameFromQuery(std::span<const uint8_t> msg, FQDN& name, uint16_t& type) {
  pooledParser p;
  if (auto err = p->parseQuery(msg)) return err;
  p->nameText.clear();
  p->Question.Name.AppendText(p->nameText);
  rawNameToLowerInto(p->nameText, p->fqdnText);
  auto f = util::dnsname::ToFQDN(p->fqdnText);
  if (!f) return f.error();
  name = std::move(*f);
  type = p->Question.Type;
  return nullptr;
}

base::Result<std::string> nxDomainResponse(const packet& req) {
  return localAnswer(req, dm::kRCodeNameError, false);
}
base::Result<std::string> servfailResponse(const packet& req) {
  return localAnswer(req, dm::kRCodeServerFailure, true);
}

bool ShouldUseRoutes(control::controlknobs::Knobs*) {
  if (auto v = knobUseRoutes().Get()) return *v;
  return true;
}

forwarder::forwarder(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
                     std::shared_ptr<ForwardLinkSelector> linkSel,
                     std::shared_ptr<net::lkdial::Dialer> dialer,
                     std::shared_ptr<health::Tracker> health, control::controlknobs::Knobs* knobs)
    : logf_(types::logger::WithPrefix(std::move(logf), "forward: ")),
      netMon_(std::move(netMon)),
      linkSel_(std::move(linkSel)),
      dialer_(std::move(dialer)),
      health_(std::move(health)),
      knobs_(knobs),
      verboseFwd_(knobVerboseFwd()),
      clock_(&base::RealClock()) {
  if (!netMon_) base::Fatal("nil netMon");
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

forwarder::~forwarder() {
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [&] { return tasks_ == 0; });
}

void forwarder::taskStarted() {
  std::lock_guard lk(tasksMu_);
  tasks_++;
}

void forwarder::taskDone() {
  std::lock_guard lk(tasksMu_);
  if (--tasks_ == 0) tasksCv_.notify_all();
}

std::vector<resolverAndDelay> forwarder::resolversWithDelays(
    const std::vector<types::dnstype::Resolver>& list) {
  std::vector<resolverAndDelay> rr;
  rr.reserve(list.size() + 2);
  enum dohState { notSeen, withFallback, dohOnly };
  std::map<std::string, dohState> done;
  for (const auto& r : list) {
    auto ipp = r.IPPort();
    if (!ipp) continue;
    auto ep = net::dns::publicdns::DoHEndpointFromIP(ipp->Addr());
    if (ep.Base.empty() || done[ep.Base] != notSeen) continue;
    done[ep.Base] = ep.DoHOnly ? dohOnly : withFallback;
    resolverAndDelay doh;
    doh.name.Addr = ep.Base;
    rr.push_back(std::move(doh));
  }
  std::set<std::pair<std::string, int>> firstOfFamily;  // (base URL, address bits)
  for (const auto& r : list) {
    auto ipp = r.IPPort();
    if (!ipp) {
      rr.push_back({r, base::Duration()});
      continue;
    }
    auto ep = net::dns::publicdns::DoHEndpointFromIP(ipp->Addr());
    auto st = ep.Base.empty() ? notSeen : done[ep.Base];
    if (st == dohOnly) continue;
    if (st == withFallback) {
      int bits = ipp->Addr().Is4() || ipp->Addr().Is4In6() ? 32 : 128;
      bool first = firstOfFamily.insert({ep.Base, bits}).second;
      rr.push_back({r, (first ? 500 : 700) * base::Millisecond});
      continue;
    }
    rr.push_back({r, base::Duration()});
  }
  return rr;
}

void forwarder::setRoutes(const std::map<FQDN, std::vector<types::dnstype::Resolver>>& routesBySuffix,
                          bool acceptDNS) {
  auto cloud = resolversWithDelays(cloudResolverList());
  std::vector<route> rs;
  rs.reserve(routesBySuffix.size() + 1);
  for (const auto& [suffix, list] : routesBySuffix) {
    if (suffix.String() == "." && list.empty() && !cloud.empty()) {
      rs.push_back({suffix, cloud});
    } else {
      rs.push_back({suffix, resolversWithDelays(list)});
    }
  }
  auto c = util::cloudenv::Get();
  if ((c == util::cloudenv::AWS || c == util::cloudenv::GCP) && !cloud.empty()) {
    auto internal = util::dnsname::ToFQDN("internal.");
    if (internal && !routesBySuffix.contains(*internal)) rs.push_back({*internal, cloud});
  }
  std::stable_sort(rs.begin(), rs.end(),
                   [](const route& a, const route& b) { return dots(a.Suffix) > dots(b.Suffix); });
  std::lock_guard lk(mu_);
  acceptDNS_ = acceptDNS;
  routes_ = std::make_shared<const std::vector<route>>(std::move(rs));
  cloudHostFallback_ = std::make_shared<const std::vector<resolverAndDelay>>(std::move(cloud));
}

std::shared_ptr<const forwarder::schemeMap> forwarder::schemeCacheLocked() {
  if (schemes_.empty()) return nullptr;
  if (!schemeCache_) schemeCache_ = std::make_shared<const schemeMap>(schemes_);
  return schemeCache_;
}

std::vector<resolverAndDelay> forwarder::applySchemes(
    const std::vector<resolverAndDelay>& list, const std::shared_ptr<const schemeMap>& schemes) {
  if (!schemes) return list;
  std::vector<resolverAndDelay> out;
  bool copied = false;
  for (size_t i = 0; i < list.size(); i++) {
    const auto& r = list[i];
    auto colon = r.name.Addr.find(':');
    auto it = colon == std::string::npos ? schemes->end()
                                         : schemes->find(r.name.Addr.substr(0, colon));
    if (it == schemes->end()) {
      if (copied) out.push_back(r);
      continue;
    }
    if (!copied) {
      out.assign(list.begin(), list.begin() + static_cast<ptrdiff_t>(i));
      copied = true;
    }
    auto addr = it->second(r.name.Addr);
    if (!addr) {
      logf_("error from custom scheme handler, skipping resolver : %v", addr.error());
      continue;
    }
    if (addr->empty()) continue;
    resolverAndDelay nr = r;
    nr.name.Addr = std::move(*addr);
    out.push_back(std::move(nr));
  }
  return copied ? out : list;
}

std::vector<resolverAndDelay> forwarder::resolvers(const FQDN& name) {
  std::shared_ptr<const std::vector<route>> rs;
  std::shared_ptr<const std::vector<resolverAndDelay>> cloud;
  std::shared_ptr<const schemeMap> schemes;
  {
    std::lock_guard lk(mu_);
    rs = routes_;
    cloud = cloudHostFallback_;
    schemes = schemeCacheLocked();
  }
  if (!rs) return {};
  const std::string& n = name.String();
  for (const auto& r : *rs) {
    const std::string& suf = r.Suffix.String();
    bool match = suf == "." || n == suf ||
                 (n.size() > suf.size() && n.ends_with(suf) && n[n.size() - suf.size() - 1] == '.');
    if (!match) continue;
    auto out = applySchemes(r.Resolvers, schemes);
    if (!out.empty() || r.Resolvers.empty()) return out;
  }
  return *cloud;
}

std::vector<types::dnstype::Resolver> forwarder::GetUpstreamResolvers(const FQDN& name) {
  std::vector<types::dnstype::Resolver> out;
  for (auto& r : resolvers(name)) out.push_back(std::move(r.name));
  return out;
}

base::Error forwarder::RegisterCustomScheme(const std::string& scheme, CustomSchemeHandler h) {
  std::lock_guard lk(mu_);
  if (schemes_.contains(scheme)) return base::Errorf("scheme %q already registered", scheme);
  schemes_[scheme] = std::move(h);
  schemeCache_ = nullptr;
  return nullptr;
}

void forwarder::raiseFailing(const std::vector<resolverAndDelay>& ups) {
  bool accept;
  {
    std::lock_guard lk(mu_);
    accept = acceptDNS_;
  }
  if (!accept || !health_) return;
  health_->SetUnhealthy(dnsForwarderFailing, health::Args{{"dns-servers", upstreamList(ups, ",")}});
}

void forwarder::clearFailing() {
  if (health_) health_->SetHealthy(dnsForwarderFailing);
}

namespace {
// Offers p on ch until it is taken (true) or ctx ends (false).
bool offer(const base::Context& ctx, const base::Chan<packet>& ch, packet p) {
  bool sent = false;
  base::Select(base::Send(ch, std::move(p), [&] { sent = true; }), base::OnDone(ctx, [] {}));
  return sent;
}
}  // namespace

base::Error forwarder::handOver(const base::Context& ctx, const base::Chan<packet>& ch, packet p,
                                const char* what) {
  if (!offer(ctx, ch, std::move(p))) {
    metricFwdErrorContext->Add(1);
    return base::Errorf("waiting to send %s: %w", what, ctx.Err());
  }
  return nullptr;
}

base::Error forwarder::forwardWithDestChan(const base::Context& ctx,
                                           const base::Chan<packet>& responseChan,
                                           const packet& query,
                                           std::span<const resolverAndDelay> rr) {
  metricFwd->Add(1);
  FQDN name;
  uint16_t qtype = 0;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(query.bs.data()), query.bs.size());
  if (auto err = nameFromQuery(bytes, name, qtype)) {
    metricFwdErrorName->Add(1);
    return err;
  }
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto pool = std::make_shared<closePool>();
  struct guard {
    base::CancelFunc& cancel;
    std::shared_ptr<closePool>& pool;
    ~guard() {
      cancel();
      pool->Close();
    }
  } g{cancel, pool};

  if (hasRDNSBonjourPrefix(name.String())) {
    metricFwdDropBonjour->Add(1);
    auto res = nxDomainResponse(query);
    if (!res) return res.error();
    return handOver(cctx, responseChan, {std::move(*res), query.family, query.addr}, "NXDOMAIN");
  }

  if (auto l = fwdlog::activeForwardLog.Load()) l->addName(name.String());

  auto fq = std::make_shared<forwardQuery>();
  fq->packet = query.bs;
  clampEDNSSize(std::span(reinterpret_cast<uint8_t*>(fq->packet.data()), fq->packet.size()), 4095);

  std::vector<resolverAndDelay> ups(rr.begin(), rr.end());
  if (ups.empty()) {
    ups = resolvers(name);
    if (ups.empty()) {
      metricFwdErrorNoUpstream->Add(1);
      logf_("no upstream resolvers set, returning SERVFAIL");
      auto res = servfailResponse(query);
      if (!res) return res.error();
      return handOver(cctx, responseChan, {std::move(*res), query.family, query.addr},
                      "SERVFAIL");
    }
    clearFailing();
  }

  if (query.bs.size() >= 12) {
    fq->txid = (static_cast<uint64_t>(static_cast<uint8_t>(query.bs[0])) << 8) |
               static_cast<uint8_t>(query.bs[1]);
  }
  fq->family = query.family;
  fq->src = query.addr;
  fq->closeOnCtxDone = pool;

  std::string tag;
  if (verboseFwd_) {
    tag = nameTag(name);
    logf_("request(%d, %v, %d, %s) %d...", fq->txid, qtype, name.String().size(), tag,
          fq->packet.size());
  }

  std::shared_ptr<const forwardQuery> cfq = fq;
  // Tasks hold their own copy of sendTo, and with it the query.
  auto sendTo = [this, cfq](const base::Context& c,
                            const resolverAndDelay& up) -> base::Result<std::string> {
    auto res =
        send_ ? send_(c, packet{cfq->packet, cfq->family, cfq->src}, up) : send(c, cfq, up);
    if (!res) {
      return base::Unexpected(base::Errorf("resolving using %q: %w", up.name.Addr, res.error()));
    }
    return res;
  };
  // A lone upstream without a start delay is asked on this thread, which would only wait for it
  // otherwise: its attempts end with the context, so the outcome is the same.
  const bool inlineOne = ups.size() == 1 && ups[0].startDelay <= base::Duration();
  std::optional<base::Chan<std::string>> resc;
  std::optional<base::Chan<base::Error>> errc;
  if (!inlineOne) {
    resc.emplace(1);
    errc.emplace(1);
  }
  for (size_t i = 0; !inlineOne && i < ups.size(); i++) {
    taskStarted();
    base::SharedPool().Submit([this, cctx = cctx, up = ups[i], resc = *resc, errc = *errc,
                               sendTo] {
      struct done {
        forwarder* f;
        ~done() { f->taskDone(); }
      } d{this};
      if (up.startDelay > base::Duration()) {
        auto t = clock_->NewTimer(up.startDelay);
        bool fired = false;
        base::Select(base::Recv(t.C(), [&](base::Time, bool) { fired = true; }),
                     base::OnDone(cctx, [] {}));
        t.Stop();
        if (!fired) return;
      }
      auto res = sendTo(cctx, up);
      if (res) {
        base::Select(base::Send(resc, std::move(*res), [] {}), base::OnDone(cctx, [] {}));
      } else {
        base::Select(base::Send(errc, res.error(), [] {}), base::OnDone(cctx, [] {}));
      }
    });
  }

  base::Error firstErr;
  size_t nerr = 0;
  bool nonRefused = false;
  for (;;) {
    enum { none, ctxDone, gotAnswer, gotError } what = none;
    std::string ans;
    base::Error err;
    if (inlineOne) {
      auto res = sendTo(cctx, ups[0]);
      if (cctx.Err()) {
        what = ctxDone;
      } else if (res) {
        ans = std::move(*res);
        what = gotAnswer;
      } else {
        err = res.error();
        what = gotError;
      }
    } else {
      base::Select(base::OnDone(cctx, [&] { what = ctxDone; }),
                   base::Recv(*resc, [&](std::string v, bool) {
                     ans = std::move(v);
                     what = gotAnswer;
                   }),
                   base::Recv(*errc, [&](base::Error e, bool) {
                     err = std::move(e);
                     what = gotError;
                   }));
    }
    if (what == ctxDone) {
      metricFwdErrorContext->Add(1);
      if (firstErr) {
        metricFwdErrorContextGotError->Add(1);
        return firstErr;
      }
      raiseFailing(ups);
      return base::Errorf("waiting for response or error from [%s]: %w", upstreamList(ups, " "),
                          cctx.Err());
    }
    if (what == gotAnswer) {
      size_t n = ans.size();
      if (auto err = handOver(cctx, responseChan, {std::move(ans), query.family, query.addr},
                              "response")) {
        return err;
      }
      if (verboseFwd_) {
        logf_("response(%d, %v, %d) = %d, nil", fq->txid, qtype, name.String().size(), n);
      }
      metricFwdSuccess->Add(1);
      clearFailing();
      return nullptr;
    }
    if (!firstErr) firstErr = err;
    if (!base::Is(err, errRefused)) nonRefused = true;
    if (++nerr < ups.size()) continue;

    std::string res;
    const auto* rcErr = base::As<rcodeResponseError>(firstErr);
    if (nonRefused) {
      if (rcErr && rcErr->rcode == dm::kRCodeServerFailure) {
        res = rcErr->res;
      } else {
        auto built = servfailResponse(query);
        if (!built) {
          logf_("building servfail response: %v", built.error());
          return firstErr;
        }
        res = std::move(*built);
      }
    } else if (rcErr) {
      res = rcErr->res;
    } else {
      logf_("unexpected: all errors were REFUSED but firstErr is not rcodeResponseError: %v",
            firstErr);
      return firstErr;
    }
    size_t n = res.size();
    if (!offer(cctx, responseChan, {std::move(res), query.family, query.addr})) {
      metricFwdErrorContext->Add(1);
      metricFwdErrorContextGotError->Add(1);
      raiseFailing(ups);
      return firstErr;
    }
    if (verboseFwd_) {
      logf_("forwarder response(%d, %v, %d) = %d, %v", fq->txid, qtype, name.String().size(), n,
            firstErr);
    }
    return nullptr;
  }
}

base::Error forwarder::Close() {
  cancel_();
  return nullptr;
}

}  // namespace net::dns::resolver
