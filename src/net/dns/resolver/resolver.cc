/*
 * Answers queries for local names and passes the others to the forwarder. Query calls respond,
 * which parses and normalizes the name, then looks it up through resolveLocal, or through
 * respondReverse for PTR; the outcome is a marshalled reply or errNotOurName, on which Query
 * forwards. SetConfig builds new tables and swaps the pointer under mu_. Forward lookups copy that
 * pointer and read without the lock, while reverse lookups hold mu_ throughout. The writers at the
 * end print a configuration in short form for logs.
 */
#include "net/dns/resolver/resolver.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/net/conn.h"
#include "net/dns/resolver/edns.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lkdial/lkdial.h"
#include "util/clientmetric/clientmetric.h"
#include "util/cloudenv/cloudenv.h"

namespace net::dns::resolver {

namespace dm = dnsmessage;
using util::clientmetric::NewCounter;

// A signal more than a failure: respond returns it for names it does not answer, and Query reacts
// by forwarding.
const base::Error& errNotOurName = base::Sentinel("not a Larkspire DNS name");

namespace {
auto* metricDNSQueryLocal = NewCounter("dns_query_local");
auto* metricDNSQueryErrorClosed = NewCounter("dns_query_local_error_closed");
auto* metricDNSQueryErrorNoQuestion = NewCounter("dns_query_respond_error_no_question");
auto* metricDNSQueryErrorParse = NewCounter("dns_query_respond_error_parse");
auto* metricDNSQueryErrorNotFQDN = NewCounter("dns_query_respond_error_not_fqdn");
auto* metricDNSMagicSuccessName = NewCounter("dns_query_magic_success_name");
auto* metricDNSMagicSuccessReverse = NewCounter("dns_query_magic_success_reverse");
auto* metricDNSResolveLocal = NewCounter("dns_resolve_local");
auto* metricDNSResolveLocalErrorOnion = NewCounter("dns_resolve_local_error_onion");
auto* metricDNSResolveLocalOKA = NewCounter("dns_resolve_local_ok_a");
auto* metricDNSResolveLocalNoA = NewCounter("dns_resolve_local_no_a");
auto* metricDNSResolveLocalOKAAAA = NewCounter("dns_resolve_local_ok_aaaa");
auto* metricDNSResolveLocalNoAAAA = NewCounter("dns_resolve_local_no_aaaa");
auto* metricDNSResolveLocalOKAll = NewCounter("dns_resolve_local_ok_all");
auto* metricDNSResolveLocalNoAll = NewCounter("dns_resolve_local_no_all");
auto* metricDNSResolveNotImplType = NewCounter("dns_resolve_local_not_impl_type");
auto* metricDNSResolveNoRecordType = NewCounter("dns_resolve_local_no_record_type");
auto* metricDNSResolveLocalErrorMissing = NewCounter("dns_resolve_local_error_missing");
auto* metricDNSResolveLocalErrorRefused = NewCounter("dns_resolve_local_error_refused");
auto* metricDNSReverseMissBonjour = NewCounter("dns_reverse_miss_bonjour");
auto* metricDNSReverseMissOther = NewCounter("dns_reverse_miss_other");

// Heterogeneous lookup by string_view, so the query path builds no key strings.
struct strHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// A suffix S contains N when N equals S, S is the root, or N ends in "." + S.
bool suffixContains(std::string_view s, std::string_view n) {
  if (s == "." || s == n) return true;
  // The byte before the suffix must be a dot: "a.mesh.test." is inside "mesh.test.", "xmesh.test."
  // is not. The size test comes first because it keeps the index from wrapping below zero.
  return n.size() > s.size() && n.ends_with(s) && n[n.size() - s.size() - 1] == '.';
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Go's ParseUint(s, 0, 32) prefixes: 0x hex, 0o or a leading 0 octal, 0b binary.
std::optional<uint32_t> parseUint32(std::string_view s) {
  // The size tests leave a lone "0" decimal. "0x" without digits falls to the octal case, where
  // the "x" is then rejected; "010" gives 8 and "0x10" gives 16.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // value cannot overflow.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The tables of one configuration. Never changed once published, so readers need no lock.
struct Resolver::tables {
  std::vector<FQDN> localDomains;
  std::unordered_map<std::string, std::vector<Addr>, strHash, std::equal_to<>> hostToIP;
  // Holds one name per address, unlike hostToIP, which keeps the full address list of a name.
  std::map<Addr, FQDN> ipToHost;
  // Names that also answer for the names below them; resolveLocal consults this set while it walks
  // up the parents.
  std::unordered_set<std::string, strHash, std::equal_to<>> subdomainHosts;
};

// Matches DNS-SD browsing names such as "lb._dns-sd._udp.0.0.10.in-addr.arpa.": one of five first
// labels, followed directly by the service labels.
bool hasRDNSBonjourPrefix(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view first = name.substr(0, dot), rest = name.substr(dot + 1);
  if (first != "b" && first != "db" && first != "r" && first != "dr" && first != "lb") return false;
  return rest.starts_with("_dns-sd._udp.");
}

// Resolves names that spell an IPv4 address and a site number, such as "10-1-2-3-via-7", to the
// address MapVia makes of them. There are three outcomes: nullopt means the name has another form
// and the lookup should go on; an invalid address means the name matched but has no address to
// give; a valid address is the answer.
std::optional<Addr> resolveViaDomain(std::string_view name, uint16_t type) {
  if (type != dm::kTypeA && type != dm::kTypeAAAA && type != dm::kTypeALL) return std::nullopt;
  std::string_view d = name;
  if (d.ends_with('.')) d.remove_suffix(1);
  // The shortest IPv4 form, "1-2-3-4-via-7", has 13 characters.
  if (d.size() < 13 || d.find("-via-") == std::string_view::npos) return std::nullopt;
  size_t dot = d.find('.');
  std::string_view label = d.substr(0, dot);
  // A single label is accepted as it is; a longer name must lie under one of the two node domains.
  if (dot != std::string_view::npos) {
    std::string_view rest = d.substr(dot + 1);
    auto below = [&](std::string_view dom) {
      // Asks for at least one more label between the first label and the domain, and keeps the
      // index on the next line in range.
      return rest.size() > dom.size() + 1 && rest.ends_with(dom) &&
             rest[rest.size() - dom.size() - 1] == '.';
    };
    if (!below(kNodeNameDomain) && !below(kOlderNodeNameDomain)) return std::nullopt;
  }
  size_t via = label.find("-via-");
  // The earlier search covered the whole name, so the marker may sit in a later label only.
  if (via == std::string_view::npos) return std::nullopt;
  std::string ipText(label.substr(0, via));
  std::replace(ipText.begin(), ipText.end(), '-', '.');
  auto ip = base::netip::ParseAddr(ipText);
  if (!ip) return std::nullopt;
  // Skips the five characters of "-via-". The site may carry a base prefix, so "0x10" means 16.
  auto site = parseUint32(label.substr(via + 5));
  if (!site) return std::nullopt;
  // The mapped address is IPv6, so an A query gets an empty success. The test comes after the
  // parsing, so that a malformed name still goes on to the other lookups.
  if (type == dm::kTypeA) return Addr();
  // Maps the single address as a prefix of full length, a /32 for IPv4.
  auto pfx = ip->Prefix(ip->BitLen());
  if (!pfx) return Addr();
  auto mapped = net::lkaddr::MapVia(*site, *pfx);
  if (!mapped) return Addr();
  return mapped->Addr();
}

std::optional<Addr> rdnsNameToIPv4(std::string_view name) {
  auto ip = base::netip::ParseAddr(name);
  if (!ip || !ip->Is4()) return std::nullopt;
  auto b = ip->As4();
  return base::netip::AddrFrom4({b[3], b[2], b[1], b[0]});
}

std::optional<Addr> rdnsNameToIPv6(std::string_view name) {
  // 32 hex digits with 31 dots between them.
  if (name.size() != 63) return std::nullopt;
  std::array<uint8_t, 16> b{};
  // Nibble i counted from the end is the i-th hex digit of the address.
  for (size_t i = 0; i < 32; i++) {
    // Digit 0 is at position 62 and digit 31 at position 0, which has no dot before it.
    size_t pos = 62 - 2 * i;
    int v = hexNibble(name[pos]);
    if (v < 0) return std::nullopt;
    if (pos > 0 && name[pos - 1] != '.') return std::nullopt;
    // An even i fills the high half of its byte and the following odd one the low half.
    b[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return base::netip::AddrFrom16(b);
}

std::shared_ptr<Resolver> Resolver::New(types::logger::Logf logf,
                                        std::shared_ptr<ForwardLinkSelector> linkSel,
                                        std::shared_ptr<net::lkdial::Dialer> dialer,
                                        std::shared_ptr<health::Tracker> health,
                                        control::controlknobs::Knobs* knobs) {
  // A dialer and a health tracker are required and their absence is fatal; a missing network
  // monitor is only logged.
  if (!dialer) base::Fatal("nil Dialer");
  if (!health) base::Fatal("nil health");
  std::shared_ptr<Resolver> r(new Resolver());
  r->logf_ = types::logger::WithPrefix(logf, "resolver: ");
  r->netMon_ = dialer->NetMon();
  if (!r->netMon_) logf("nil netMon");
  // Moved only after NetMon() was read. The parameters are empty from here on, so the forwarder is
  // given the members.
  r->dialer_ = std::move(dialer);
  r->health_ = std::move(health);
  // Starts with empty tables, so tables_ is never null and lookups work before the first
  // SetConfig.
  r->tables_ = std::make_shared<const tables>();
  r->forwarder_ = std::make_unique<forwarder>(r->logf_, r->netMon_, std::move(linkSel), r->dialer_,
                                              r->health_, knobs);
  return r;
}

Resolver::~Resolver() = default;

// Fills the new tables before taking mu_, so lookups wait only for the pointer swap. A lookup
// already running keeps the old tables alive through its own shared_ptr.
base::Error Resolver::SetConfig(const Config& cfg) {
  auto t = std::make_shared<tables>();
  for (const auto& [name, ips] : cfg.Hosts) {
    // When hosts share an address, the one visited last gets the reverse entry.
    for (const auto& ip : ips) t->ipToHost[ip] = name;
    t->hostToIP.emplace(name.String(), ips);
  }
  t->localDomains = cfg.LocalDomains;
  for (const auto& s : cfg.SubdomainHosts) t->subdomainHosts.insert(s.String());
  forwarder_->setRoutes(cfg.Routes, cfg.AcceptDNS);
  std::lock_guard lk(mu_);
  tables_ = std::move(t);
  return nullptr;
}

// A null h switches these lookups off, as each use tests the pointer first.
void Resolver::SetRurerUZOHosts(std::shared_ptr<RurerUZOHosts> h) {
  std::lock_guard lk(mu_);
  magicHosts_ = std::move(h);
}

std::shared_ptr<const Resolver::tables> Resolver::snapshot() {
  std::lock_guard lk(mu_);
  return tables_;
}

void Resolver::Close() {
  // The exchange lets one caller through, so the forwarder is closed once even if Close is called
  // again or from several threads.
  if (closed_.exchange(true)) return;
  forwarder_->Close();
}

void Resolver::ProbeLocks() {
  { std::lock_guard lk(mu_); }
  // mu_ is already released here, so the probe never holds it while it waits for the forwarder's
  // locks.
  forwarder_->probeLocks();
}

base::Error Resolver::RegisterCustomScheme(const std::string& scheme, CustomSchemeHandler h) {
  return forwarder_->RegisterCustomScheme(scheme, std::move(h));
}

std::vector<types::dnstype::Resolver> Resolver::GetUpstreamResolvers(const FQDN& name) {
  return forwarder_->GetUpstreamResolvers(name);
}

base::Result<std::string> Resolver::Query(const base::Context& ctx, std::span<const uint8_t> bs,
                                          std::string_view family,
                                          const base::netip::AddrPort& from) {
  metricDNSQueryLocal->Add(1);
  if (closed_.load()) {
    metricDNSQueryErrorClosed->Add(1);
    return base::Unexpected(base::net::ErrClosed);
  }
  std::string out;
  base::Error err = respond(bs, out);
  if (err == errNotOurName) {
    // The channel is read only after forwardWithDestChan has returned, so it needs room for a
    // reply delivered before that.
    base::Chan<packet> responses(1);
    auto [fctx, cancel] = base::WithTimeout(ctx, base::Second * 10);
    packet q{std::string(reinterpret_cast<const char*>(bs.data()), bs.size()), std::string(family),
             from};
    err = forwarder_->forwardWithDestChan(fctx, responses, q);
    std::optional<packet> p;
    // Receives only when forwarding succeeded, and before cancel(), because the reply may still
    // depend on fctx.
    if (!err) p = responses.Recv();
    cancel();
    responses.Close();
    if (err) return base::Unexpected(err);
    if (!p) return base::Unexpected(base::NewError("forwarder delivered no response"));
    return std::move(p->bs);
  }
  if (err) return base::Unexpected(err);
  // Applies to local replies only; a forwarded reply was returned above as it came.
  checkResponseSizeAndSetTC(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), bs,
                            family);
  return out;
}

// Writes a local reply into out, or returns errNotOurName and leaves the query to the forwarder. A
// malformed query is no error to the caller: it gets a format-error reply, and the returned error
// then tells only whether that reply could be written.
base::Error Resolver::respond(std::span<const uint8_t> query, std::string& out) {
  pooledParser p;
  if (base::Error err = p->parseQuery(query)) {
    std::string_view raw(reinterpret_cast<const char*>(query.data()), query.size());
    if (err == dm::ErrSectionDone) {
      metricDNSQueryErrorNoQuestion->Add(1);
      logf_("parseQuery(%02x): no DNS questions", raw);
    } else {
      metricDNSQueryErrorParse->Add(1);
      logf_("parseQuery(%02x): %v", raw, err);
    }
    response resp;
    // parseQuery leaves what it managed to read, so the reply carries the query's ID if the header
    // parsed.
    resp.Header = p->Header;
    resp.Question = p->Question;
    resp.Header.RCode = dm::kRCodeFormatError;
    return marshalResponse(resp, out);
  }
  response resp;
  resp.Header = p->Header;
  resp.Question = p->Question;

  // The name's text, lower-cased, then made fully qualified, in the parser's reused buffers.
  p->fqdnText.clear();
  p->Question.Name.AppendText(p->fqdnText);
  // The text goes from fqdnText to nameText in lower case and back into fqdnText with its form
  // checked. resp.Question keeps the received spelling, so the reply echoes it.
  rawNameToLowerInto(p->fqdnText, p->nameText);
  if (util::dnsname::ToFQDNInto(p->nameText, p->fqdnText)) {
    metricDNSQueryErrorNotFQDN->Add(1);
    resp.Header.RCode = dm::kRCodeFormatError;
    return marshalResponse(resp, out);
  }
  // A view into the pooled parser's buffer, valid only while p is held and fqdnText is left alone.
  std::string_view name = p->fqdnText;
  const uint16_t qtype = p->Question.Type;
  if (qtype == dm::kTypePTR) return respondReverse(name, resp, out);

  auto [ip, rcode] = resolveLocal(name, qtype);
  // Refused is never sent to the client from here; it means that no local source knows the name.
  if (rcode == dm::kRCodeRefused) return errNotOurName;
  resp.Header.RCode = rcode;
  resp.IP = ip;
  // Declared outside the if because resp.SOAZone is a view into these tables and must stay valid
  // until marshalResponse has run.
  std::shared_ptr<const tables> t;
  // A name error gets an SOA, and so does an address query that succeeds without an address. An
  // empty success for another type, such as TXT, gets none.
  if (rcode == dm::kRCodeNameError ||
      (rcode == dm::kRCodeSuccess && !ip.IsValid() &&
       (qtype == dm::kTypeA || qtype == dm::kTypeAAAA || qtype == dm::kTypeALL))) {
    t = snapshot();
    resp.SOAZone = authoritativeZoneFor(*t, name);
  }
  metricDNSMagicSuccessName->Add(1);
  return marshalResponse(resp, out);
}

// Tries the sources in a fixed order: .onion names, the service name, "-via-" names, configured
// hosts, magicHosts_, then parents that answer for their subdomains. The result is at most one
// address with a reply code. A known name without a fitting address is a success with an invalid
// address, an unknown name under a local domain is a name error, and the rest is refused.
std::pair<Addr, uint8_t> Resolver::resolveLocal(std::string_view name, uint16_t type) {
  metricDNSResolveLocal->Add(1);
  {
    std::string_view d = name;
    if (d.ends_with('.')) d.remove_suffix(1);
    // Answered here with a name error, so that .onion names are not forwarded to upstream servers.
    if (d.size() > 6 && d.ends_with(".onion")) {
      metricDNSResolveLocalErrorOnion->Add(1);
      return {Addr(), dm::kRCodeNameError};
    }
  }
  // Types other than A and AAAA fall through to the ordinary lookups.
  if (name == kLarkspireDaemonName) {
    if (type == dm::kTypeA) return {net::lkaddr::LarkspireServiceIP(), dm::kRCodeSuccess};
    if (type == dm::kTypeAAAA) return {net::lkaddr::LarkspireServiceIPv6(), dm::kRCodeSuccess};
  }
  if (auto via = resolveViaDomain(name, type)) return {*via, dm::kRCodeSuccess};

  std::shared_ptr<const tables> t;
  std::shared_ptr<RurerUZOHosts> magic;
  {
    // Copies both pointers under one lock and releases it before LookupHost is called.
    std::lock_guard lk(mu_);
    t = tables_;
    magic = magicHosts_;
  }
  const std::vector<Addr>* addrs = nullptr;
  // Owns the list that addrs may point to, so it has to live as long as addrs does.
  std::optional<std::vector<Addr>> fromMagic;
  // A configured host wins over magicHosts_ for the same name.
  if (auto it = t->hostToIP.find(name); it != t->hostToIP.end()) {
    addrs = &it->second;
  } else if (magic && (fromMagic = magic->LookupHost(FQDN(std::string(name))))) {
    addrs = &*fromMagic;
  }
  if (!addrs) {
    // Walk the parents, never the root.
    for (size_t dot = name.find('.'); dot != std::string_view::npos && dot + 1 < name.size();
         dot = name.find('.', dot + 1)) {
      // For "a.b.host.test." this tries "b.host.test.", "host.test." and "test.", nearest first.
      std::string_view parent = name.substr(dot + 1);
      if (t->subdomainHosts.contains(parent)) {
        if (auto it = t->hostToIP.find(parent); it != t->hostToIP.end()) addrs = &it->second;
        // The nearest parent that covers subdomains ends the walk even if it has no addresses; the
        // name then goes on to the local domain check.
        break;
      }
      if (magic) {
        FQDN pf{std::string(parent)};
        if (magic->SubdomainHost(pf)) {
          if ((fromMagic = magic->LookupHost(pf))) addrs = &*fromMagic;
          break;
        }
      }
    }
  }
  if (addrs) {
    auto first = [&](auto pred) {
      for (const auto& a : *addrs) {
        if (pred(a)) return a;
      }
      // No match gives the invalid address, which becomes a reply without an answer, not a name
      // error.
      return Addr();
    };
    switch (type) {
      case dm::kTypeA: {
        Addr a = first([](const Addr& x) { return x.Is4(); });
        (a.IsValid() ? metricDNSResolveLocalOKA : metricDNSResolveLocalNoA)->Add(1);
        return {a, dm::kRCodeSuccess};
      }
      case dm::kTypeAAAA: {
        Addr a = first([](const Addr& x) { return x.Is6(); });
        (a.IsValid() ? metricDNSResolveLocalOKAAAA : metricDNSResolveLocalNoAAAA)->Add(1);
        return {a, dm::kRCodeSuccess};
      }
      case dm::kTypeALL: {
        // Takes the first address of either family, in the host's own order.
        Addr a = addrs->empty() ? Addr() : addrs->front();
        (a.IsValid() ? metricDNSResolveLocalOKAll : metricDNSResolveLocalNoAll)->Add(1);
        return {a, dm::kRCodeSuccess};
      }
      case dm::kTypeNS:
      case dm::kTypeSOA:
      case dm::kTypeHINFO:
      case dm::kTypeAXFR:
        metricDNSResolveNotImplType->Add(1);
        return {Addr(), dm::kRCodeNotImplemented};
      default:
        metricDNSResolveNoRecordType->Add(1);
        return {Addr(), dm::kRCodeSuccess};
    }
  }
  for (const auto& dom : t->localDomains) {
    // Names under a local domain end here with a name error and are not forwarded.
    if (suffixContains(dom.String(), name)) {
      metricDNSResolveLocalErrorMissing->Add(1);
      return {Addr(), dm::kRCodeNameError};
    }
  }
  metricDNSResolveLocalErrorRefused->Add(1);
  return {Addr(), dm::kRCodeRefused};
}

base::Error Resolver::respondReverse(std::string_view name, response& resp, std::string& out) {
  // Comes before the lookup, so browsing names go to the forwarder even when they fall in a local
  // reverse zone.
  if (hasRDNSBonjourPrefix(name)) {
    metricDNSReverseMissBonjour->Add(1);
    return errNotOurName;
  }
  auto [host, rcode] = resolveLocalReverse(name);
  if (rcode == dm::kRCodeRefused) {
    metricDNSReverseMissOther->Add(1);
    return errNotOurName;
  }
  resp.Header.RCode = rcode;
  // A view into host, which lives until the reply is written. For a name error it is empty, which
  // does no harm because answers are written only on success.
  resp.Name = host.String();
  std::shared_ptr<const tables> t;
  if (rcode == dm::kRCodeNameError) {
    t = snapshot();
    resp.SOAZone = authoritativeZoneFor(*t, name);
  }
  metricDNSMagicSuccessReverse->Add(1);
  return marshalResponse(resp, out);
}

// Turns the reverse name back into an address and looks up its host. A name with neither suffix,
// or with a malformed address part, is refused and so goes to the forwarder.
std::pair<FQDN, uint8_t> Resolver::resolveLocalReverse(std::string_view name) {
  std::optional<Addr> ip;
  if (name.ends_with(".in-addr.arpa.")) {
    // 14 is the length of ".in-addr.arpa."; the 10 below is that of ".ip6.arpa.".
    ip = rdnsNameToIPv4(name.substr(0, name.size() - 14));
  } else if (name.ends_with(".ip6.arpa.")) {
    ip = rdnsNameToIPv6(name.substr(0, name.size() - 10));
  }
  if (!ip) return {FQDN(), dm::kRCodeRefused};
  // Held across both lookups, as fqdnForIPLocked requires. LookupPTR therefore runs under mu_ and
  // must not call back into methods that take it.
  std::lock_guard lk(mu_);
  if (auto v4 = net::lkaddr::Larkspire6to4(*ip)) {
    auto r = fqdnForIPLocked(*v4, name);
    // Only a hit on the embedded IPv4 address counts; otherwise the lookup of the full address
    // decides the reply code.
    if (r.second == dm::kRCodeSuccess) return r;
  }
  return fqdnForIPLocked(*ip, name);
}

// Needs mu_ held by the caller, since it reads tables_ and magicHosts_ directly. The service
// addresses come first, then the configured hosts, then magicHosts_.
std::pair<FQDN, uint8_t> Resolver::fqdnForIPLocked(const Addr& ip, std::string_view qname) {
  if (ip == net::lkaddr::LarkspireServiceIP() || ip == net::lkaddr::LarkspireServiceIPv6()) {
    return {FQDN(std::string(kLarkspireDaemonName)), dm::kRCodeSuccess};
  }
  if (auto it = tables_->ipToHost.find(ip); it != tables_->ipToHost.end()) {
    return {it->second, dm::kRCodeSuccess};
  }
  if (magicHosts_) {
    if (auto n = magicHosts_->LookupPTR(ip)) return {*n, dm::kRCodeSuccess};
  }
  for (const auto& dom : tables_->localDomains) {
    // Compares the reverse name itself, so a miss is a name error only when a local domain covers
    // it, such as "100.in-addr.arpa.".
    if (suffixContains(dom.String(), qname)) return {FQDN(), dm::kRCodeNameError};
  }
  return {FQDN(), dm::kRCodeRefused};
}

// Returns the first local domain in configured order that contains the name, not the longest. The
// result points into t, so the caller must keep t alive; an empty result means no SOA is written.
std::string_view Resolver::authoritativeZoneFor(const tables& t, std::string_view name) const {
  for (const auto& dom : t.localDomains) {
    if (suffixContains(dom.String(), name)) return dom.String();
  }
  return {};
}

// Log forms.

namespace {
void put(base::io::Writer& w, std::string_view s) { w.Write(asBytes(s)); }
bool isArpa(const FQDN& f) { return f.String().ends_with(".arpa."); }
}  // namespace

// Prints the address, followed by any bootstrap addresses in parentheses, separated by spaces.
void WriteDNSResolver(base::io::Writer& w, const types::dnstype::Resolver& r) {
  put(w, r.Addr);
  if (!r.BootstrapResolution.empty()) {
    put(w, "(");
    for (size_t i = 0; i < r.BootstrapResolution.size(); i++) {
      if (i > 0) put(w, " ");
      put(w, r.BootstrapResolution[i].String());
    }
    put(w, ")");
  }
}

void WriteDNSResolvers(base::io::Writer& w, std::span<const types::dnstype::Resolver> rs) {
  put(w, "[");
  for (size_t i = 0; i < rs.size(); i++) {
    if (i > 0) put(w, " ");
    WriteDNSResolver(w, rs[i]);
  }
  put(w, "]");
}

// Prints the routes in braces but only counts the reverse zones, so a configuration with many of
// them stays short. Three such zones and no other route give "{}+3arpa".
void WriteRoutes(base::io::Writer& w,
                 const std::map<FQDN, std::vector<types::dnstype::Resolver>>& routes) {
  int arpa = 0;
  put(w, "{");
  bool first = true;
  // std::map orders its keys by byte.
  for (const auto& [suffix, rs] : routes) {
    if (isArpa(suffix)) {
      arpa++;
      continue;
    }
    // A flag and not an index, because skipped reverse zones must not leave a leading space.
    if (!first) put(w, " ");
    first = false;
    put(w, suffix.String());
    put(w, ":");
    WriteDNSResolvers(w, rs);
  }
  put(w, "}");
  if (arpa > 0) put(w, base::Sprintf("+%darpa", arpa));
}

void Config::WriteToBufioWriter(base::io::Writer& w) const {
  put(w, "{Routes:");
  WriteRoutes(w, Routes);
  // Hosts appear only as a count, while the local domains are listed like the routes, with reverse
  // zones counted at the end.
  put(w, base::Sprintf(" Hosts:%v LocalDomains:[", Hosts.size()));
  int arpa = 0;
  bool first = true;
  for (const auto& d : LocalDomains) {
    if (isArpa(d)) {
      arpa++;
      continue;
    }
    if (!first) put(w, " ");
    first = false;
    put(w, d.String());
  }
  put(w, "]");
  if (arpa > 0) put(w, base::Sprintf("+%darpa", arpa));
  if (auto cloud = util::cloudenv::Get(); !cloud.empty()) put(w, base::Sprintf(", cloud=%q", cloud));
  put(w, "}");
}

}  // namespace net::dns::resolver
