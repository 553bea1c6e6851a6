#include "net/dns/resolver/forwarder.h"

#include <algorithm>

#include "base/format.h"
#include "net/dns/resolver/edns.h"
#include "net/dns/resolver/reply.h"
#include "util/clientmetric/clientmetric.h"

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

const base::Error errNoTransport = base::NewError("no DNS transport");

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

forwarder::forwarder(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
                     std::shared_ptr<ForwardLinkSelector> linkSel,
                     std::shared_ptr<net::lkdial::Dialer> dialer,
                     std::shared_ptr<health::Tracker> health, control::controlknobs::Knobs* knobs)
    : logf_(types::logger::WithPrefix(std::move(logf), "forward: ")),
      netMon_(std::move(netMon)),
      linkSel_(std::move(linkSel)),
      dialer_(std::move(dialer)),
      health_(std::move(health)),
      knobs_(knobs) {
  if (!netMon_) base::Fatal("nil netMon");
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  send_ = [](const base::Context&, const packet&, const resolverAndDelay& r) {
    return base::Result<std::string>(
        base::Unexpected(base::Errorf("%s: %w", r.name.Addr, errNoTransport)));
  };
}

void forwarder::setRoutes(const std::map<FQDN, std::vector<types::dnstype::Resolver>>& routes,
                          bool acceptDNS) {
  std::vector<route> rs;
  rs.reserve(routes.size());
  for (const auto& [suffix, list] : routes) {
    route r{suffix, {}};
    for (const auto& res : list) r.Resolvers.push_back({res, base::Duration()});
    rs.push_back(std::move(r));
  }
  std::stable_sort(rs.begin(), rs.end(),
                   [](const route& a, const route& b) { return dots(a.Suffix) > dots(b.Suffix); });
  std::lock_guard lk(mu_);
  acceptDNS_ = acceptDNS;
  routes_ = std::move(rs);
}

std::vector<resolverAndDelay> forwarder::resolvers(const FQDN& name) {
  std::vector<route> rs;
  {
    std::lock_guard lk(mu_);
    rs = routes_;
  }
  for (const auto& r : rs) {
    if (r.Suffix.String() == "." || r.Suffix.Contains(name)) return r.Resolvers;
  }
  return {};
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
  return nullptr;
}

base::Error forwarder::handOver(const base::Context& ctx, const base::Chan<packet>& ch, packet p,
                                const char* what) {
  bool sent = false;
  base::Select(base::Send(ch, std::move(p), [&] { sent = true; }), base::OnDone(ctx, [] {}));
  if (!sent) {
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
  auto done = [&] { cancel(); };
  struct guard {
    decltype(done)& f;
    ~guard() { f(); }
  } g{done};

  if (hasRDNSBonjourPrefix(name.String())) {
    metricFwdDropBonjour->Add(1);
    auto res = nxDomainResponse(query);
    if (!res) return res.error();
    return handOver(cctx, responseChan, {std::move(*res), query.family, query.addr}, "NXDOMAIN");
  }

  packet fq = query;
  clampEDNSSize(std::span(reinterpret_cast<uint8_t*>(fq.bs.data()), fq.bs.size()), 4095);

  std::vector<resolverAndDelay> ups(rr.begin(), rr.end());
  if (ups.empty()) ups = resolvers(name);
  if (ups.empty()) {
    metricFwdErrorNoUpstream->Add(1);
    logf_("no upstream resolvers set, returning SERVFAIL");
    auto res = servfailResponse(query);
    if (!res) return res.error();
    return handOver(cctx, responseChan, {std::move(*res), query.family, query.addr}, "SERVFAIL");
  }

  base::Error firstErr;
  for (const auto& up : ups) {
    auto ans = send_(cctx, fq, up);
    if (ans) {
      if (auto err = handOver(cctx, responseChan, {std::move(*ans), query.family, query.addr},
                              "response")) {
        return err;
      }
      metricFwdSuccess->Add(1);
      return nullptr;
    }
    if (!firstErr) firstErr = base::Errorf("resolving using %q: %w", up.name.Addr, ans.error());
  }
  auto res = servfailResponse(query);
  if (!res) {
    logf_("building servfail response: %v", res.error());
    return firstErr;
  }
  if (handOver(cctx, responseChan, {std::move(*res), query.family, query.addr}, "SERVFAIL")) {
    return firstErr;
  }
  return nullptr;
}

base::Error forwarder::Close() {
  cancel_();
  return nullptr;
}

}  // namespace net::dns::resolver
