/*
 * Answers the data path's address questions and rewrites DNS answers, always against one published
 * configuration. reconfig stores a new immutable config, and readers either take a reference
 * through cfg() or look at it in place. A DNS answer for an app's domain goes through
 * mapDNSResponse, which collects the real addresses and hands them to client_ to be replaced by
 * magic ones. A packet's magic or transit address is later looked up in client_ or connector_,
 * with the configured ranges telling an unmapped address from a foreign one.
 */
#include "feature/conn25/conn25.h"

#include <unordered_map>

#include "base/format.h"
#include "util/clientmetric/clientmetric.h"

namespace feature::conn25 {

namespace {

constexpr uint16_t kClassIN = 1;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeHTTPS = 65;
constexpr uint16_t kSvcParamIPv4Hint = 4;
constexpr uint16_t kSvcParamIPv6Hint = 6;

util::clientmetric::Metric& metricServFail() {
  static auto* m = util::clientmetric::NewCounter("conn25_map_dns_response_rewrite_error_servfail");
  return *m;
}
util::clientmetric::Metric& metricUnsupportedServFail() {
  static auto* m = util::clientmetric::NewCounter(
      "conn25_map_dns_response_rewrite_unsupported_question_type_error_servfail");
  return *m;
}
util::clientmetric::Metric& metricSkipped4in6() {
  static auto* m = util::clientmetric::NewCounter("conn25_map_dns_response_skipped_aaaa_4in6");
  return *m;
}
// Touches each counter during static initialisation, so all three are registered before the first
// failure instead of appearing with it.
[[maybe_unused]] const bool kMetricsMade = [] {
  metricServFail();
  metricUnsupportedServFail();
  metricSkipped4in6();
  return true;
}();

// The span borrows the string's storage, so the string must stay alive and unmodified while a
// parser reads through it.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length of the uncompressed wire name at the front of data.
std::optional<size_t> wireNameLen(std::span<const uint8_t> data) {
  // For the bytes 3 'f' 'o' 'o' 0, off goes 0, 4 and the result is 5; the root name, a lone 0,
  // gives 1. A label that runs past the end leaves the loop and gives nullopt.
  size_t off = 0;
  while (off < data.size()) {
    uint8_t n = data[off];
    if (n == 0) return off + 1;
    if (n > 63) return std::nullopt;  // compression is not allowed in service bindings
    off += 1 + n;
  }
  return std::nullopt;
}

}  // namespace

// Both callbacks capture this and read config_, which is declared after client_ and connector_ and
// so constructed after them. They may run only once construction is complete.
Conn25::Conn25(types::logger::Logf lf, base::Clock& clock)
    : logf(types::logger::WithPrefix(std::move(lf), "conn25: ")),
      client_(logf, clock, [this] { return getIPSets(); }),
      connector_(logf, clock, [this](const Addr& a) {
        return config_.Read([&](const std::shared_ptr<const config>& c) {
          return c && c->isConfigured &&
                 (c->ipSets.v4Transit.Contains(a) || c->ipSets.v6Transit.Contains(a));
        });
      }) {}

std::shared_ptr<const config> Conn25::cfg() const {
  // Allocated once and never freed, so callers get a non-null config even before the first
  // reconfig.
  static const auto* unconfigured = new std::shared_ptr<const config>(new config());
  std::shared_ptr<const config> c =
      config_.Read([](const std::shared_ptr<const config>& c) { return c; });
  return c ? c : *unconfigured;
}

void Conn25::reconfig(config c) {
  // Stored before client_.reconfig() because the client's getIPSets callback reads config_; the
  // other order would show it the previous sets.
  config_.Store(std::make_shared<const config>(std::move(c)));
  client_.reconfig();
}

ipSets Conn25::getIPSets() const {
  std::shared_ptr<const config> c = cfg();
  if (!c->isConfigured) return {};
  return c->ipSets;
}

std::vector<Prefix> Conn25::getMagicRange() const {
  std::shared_ptr<const config> c = cfg();
  if (!c->isConfigured) return {};
  std::vector<Prefix> out = c->ipSets.v4Magic.Prefixes();
  for (const Prefix& p : c->ipSets.v6Magic.Prefixes()) out.push_back(p);
  return out;
}

base::Result<Addr> Conn25::ClientTransitIPForMagicIP(const Addr& magic) {
  // There are three outcomes: the mapped transit address, errUnmappedMagicIP for an address in a
  // magic range without an assignment, and a zero Addr for one that is not ours. The ranges are
  // checked only after a miss.
  if (auto t = client_.transitIPForMagicIP(magic)) return *t;
  std::shared_ptr<const config> c = cfg();
  if (c->isConfigured && (c->ipSets.v4Magic.Contains(magic) || c->ipSets.v6Magic.Contains(magic))) {
    return std::unexpected(errUnmappedMagicIP);
  }
  return Addr{};
}

base::Result<Addr> Conn25::ConnectorRealIPForTransitIPConnection(const Addr& src,
                                                                 const Addr& transit) {
  // The mapping belongs to the pair, so a transit address registered by one peer is a miss for
  // another src and gives the error, not the first peer's destination.
  if (auto r = connector_.realIPForTransitIPConnection(src, transit)) return *r;
  std::shared_ptr<const config> c = cfg();
  if (c->isConfigured &&
      (c->ipSets.v4Transit.Contains(transit) || c->ipSets.v6Transit.Contains(transit))) {
    return std::unexpected(errUnmappedSrcAndTransitIP);
  }
  return Addr{};
}

std::string makeServFail(const types::logger::Logf& logf, dnsmessage::Header h,
                         const dnsmessage::Question& q) {
  // h is a copy, so the caller's header keeps its values while the reply carries over the fields
  // not set here.
  h.Response = true;
  h.Authoritative = true;
  h.RCode = 2;
  std::string buf;
  dnsmessage::Builder b(buf, h, false);
  (void)b.StartQuestions();
  (void)b.AddQuestion(q);
  if (base::Error err = b.Finish()) {
    logf("error making servfail: %v", err);
    return {};
  }
  return buf;
}

// Expects p to have read all the questions already, since it goes straight on to the answers. Any
// malformed record fails the whole rewrite.
base::Result<std::string> rewriteHTTPSResponse(std::span<const dnsmessage::Question> questions,
                                               dnsmessage::Parser& p, const dnsmessage::Header& h) {
  std::string buf;
  dnsmessage::Builder b(buf, h, true);
  (void)b.StartQuestions();
  for (const dnsmessage::Question& q : questions) (void)b.AddQuestion(q);
  (void)b.StartAnswers();
  // Shared by the iterations to reuse its storage; the assign below discards the previous record's
  // bytes.
  std::string data;
  for (;;) {
    dnsmessage::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dnsmessage::ErrSectionDone) break;
    if (err) return std::unexpected(err);
    if (p.RecordSection() != dnsmessage::Section::Answers) break;
    if (rh.Type != kTypeHTTPS) {
      if (base::Error e = p.SkipBody()) return std::unexpected(e);
      continue;
    }
    dnsmessage::ResourceBody body;
    if (base::Error e = p.Body(rh, body)) return std::unexpected(e);
    // The body is a two-byte priority, the target name, then parameters of two-byte key, two-byte
    // length and value.
    std::span<const uint8_t> raw = body.Data;
    if (raw.size() < 2) return std::unexpected(dnsmessage::ErrShortMessage);
    auto nameLen = wireNameLen(raw.subspan(2));
    if (!nameLen) return std::unexpected(base::NewError("invalid HTTPS target name"));
    size_t off = 2 + *nameLen;
    data.assign(reinterpret_cast<const char*>(raw.data()), off);
    while (off < raw.size()) {
      // off is below raw.size() here, so the subtraction cannot wrap; this check in turn makes the
      // "- 4" below sound.
      if (raw.size() - off < 4) return std::unexpected(dnsmessage::ErrShortMessage);
      uint16_t key = uint16_t(raw[off] << 8 | raw[off + 1]);
      size_t len = size_t(raw[off + 2] << 8 | raw[off + 3]);
      if (raw.size() - off - 4 < len) return std::unexpected(dnsmessage::ErrShortMessage);
      // A hint would let the application connect to the real address without ever using a magic
      // one. For key 4 with length 4, off moves on by 8 and nothing is copied.
      if (key != kSvcParamIPv4Hint && key != kSvcParamIPv6Hint) {
        data.append(reinterpret_cast<const char*>(raw.data() + off), 4 + len);
      }
      off += 4 + len;
    }
    if (base::Error e = b.UnknownResource(rh, bytesOf(data))) return std::unexpected(e);
  }
  if (base::Error err = b.Finish()) return std::unexpected(err);
  return buf;
}

// Messages that are not for an app's domain come back unchanged. Once an app matches, failures
// give SERVFAIL instead of the original, which would reveal the real addresses.
std::string Conn25::mapDNSResponse(std::string msg) {
  dnsmessage::Parser p;
  dnsmessage::Header h;
  if (p.Start(bytesOf(msg), h)) return msg;
  std::vector<dnsmessage::Question> qs;
  for (;;) {
    dnsmessage::Question q;
    base::Error err = p.NextQuestion(q);
    if (err == dnsmessage::ErrSectionDone) break;
    // A second question also ends here, so just single-question messages are rewritten.
    if (err || qs.size() == 1) return msg;
    qs.push_back(q);
  }
  if (qs.size() != 1 || qs[0].Class != kClassIN) return msg;
  const dnsmessage::Question& q = qs[0];
  auto qname = normalizeDNSName(q.Name.String());
  if (!qname) return msg;
  std::shared_ptr<const config> c = cfg();
  if (!c->isConfigured) return msg;
  std::vector<std::string> apps =
      c->getAppsForConnectorDomain(*qname, prefsAdvertiseConnector.load());
  if (apps.empty()) return msg;
  const std::string& app = apps[0];

  if (q.Type == kTypeHTTPS) {
    auto out = rewriteHTTPSResponse(qs, p, h);
    if (!out) {
      metricServFail().Add(1);
      logf("error rewriting HTTPS dns response: %v", out.error());
      return makeServFail(logf, h, q);
    }
    return std::move(*out);
  }
  // Other types go on with no rewrites, so none of the upstream records are passed along.
  if (q.Type != kTypeA && q.Type != kTypeAAAA) {
    auto out = client_.rewriteDNSResponse(app, h, qs, {});
    if (!out) {
      metricUnsupportedServFail().Add(1);
      logf("error writing empty response for unsupported type: %v", out.error());
      return makeServFail(logf, h, q);
    }
    return std::move(*out);
  }

  std::unordered_map<std::string, std::string> links;  // CNAME owner -> target
  std::vector<dnsResponseRewrite> rewrites;
  // Whether owner is the question name or reached from it through the links seen so far.
  auto belongs = [&](const std::string& owner) {
    if (owner == qname->String()) return true;
    // Stops on a CNAME loop: with a -> b and b -> a, the second step finds a already in seen and
    // gives false.
    std::unordered_set<std::string> seen{qname->String()};
    std::string cur = qname->String();
    for (;;) {
      auto it = links.find(cur);
      if (it == links.end()) return false;
      if (it->second == owner) return true;
      if (!seen.insert(it->second).second) return false;
      cur = it->second;
    }
  };
  for (;;) {
    dnsmessage::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dnsmessage::ErrSectionDone) break;
    if (err) return makeServFail(logf, h, q);
    if (p.RecordSection() != dnsmessage::Section::Answers) break;
    if (rh.Class != kClassIN) {
      // The parser must get past the body before it can read the next header, so each skipped
      // record needs this.
      if (p.SkipBody()) return makeServFail(logf, h, q);
      continue;
    }
    if (rh.Type == kTypeA || rh.Type == kTypeAAAA) {
      if (rh.Type != q.Type) {
        if (p.SkipBody()) return makeServFail(logf, h, q);
        continue;
      }
      auto owner = normalizeDNSName(rh.Name.String());
      if (!owner) return makeServFail(logf, h, q);
      if (!belongs(owner->String())) {
        if (p.SkipBody()) return makeServFail(logf, h, q);
        continue;
      }
      dnsmessage::ResourceBody body;
      if (p.Body(rh, body)) return makeServFail(logf, h, q);
      Addr a;
      if (rh.Type == kTypeA) {
        a = base::netip::AddrFrom4({body.Addr[0], body.Addr[1], body.Addr[2], body.Addr[3]});
      } else {
        a = base::netip::AddrFrom16(body.Addr);
        if (a.Is4In6()) {
          metricSkipped4in6().Add(1);
          continue;
        }
      }
      // Filed under the question name, not the record's owner. For a -> b with an address at b,
      // the assignment is made for a, the name that was asked.
      rewrites.push_back({*qname, a, rh.TTL});
    } else if (rh.Type == kTypeCNAME) {
      dnsmessage::ResourceBody body;
      if (p.Body(rh, body)) return makeServFail(logf, h, q);
      auto owner = normalizeDNSName(rh.Name.String());
      auto target = normalizeDNSName(body.Target.String());
      if (!owner || !target) return makeServFail(logf, h, q);
      // A repeated owner overwrites the earlier target, so each name has one link to follow.
      links[owner->String()] = target->String();
    } else if (p.SkipBody()) {
      return makeServFail(logf, h, q);
    }
  }
  // rewrites may be empty here, when no address record was kept.
  auto out = client_.rewriteDNSResponse(app, h, qs, rewrites);
  if (!out) {
    metricServFail().Add(1);
    logf("error rewriting dns response: %v", out.error());
    return makeServFail(logf, h, q);
  }
  return std::move(*out);
}

std::function<bool(std::string_view)> makeNameChecker(const Conn25Attr& app) {
  std::vector<FQDN> domains;
  for (std::string_view d : app.Domains) {
    // "*.w.example" is stored as w.example, so the checker treats wildcard and plain listings
    // alike. Domains that fail to normalise are left out, and with none left every name is
    // refused.
    if (d.starts_with("*.")) d.remove_prefix(2);
    if (auto fq = normalizeDNSName(d)) domains.push_back(std::move(*fq));
  }
  return [domains = std::move(domains)](std::string_view name) {
    auto fq = normalizeDNSName(name);
    if (!fq) return false;
    for (const FQDN& d : domains) {
      if (d.Contains(*fq)) return true;
    }
    return false;
  };
}

}  // namespace feature::conn25
