// The peer API's DNS endpoints: DNS over HTTP at "/dns-query" for peers that use this node as
// exit node or app connector (with a readable JSON form), who may use it and for which names,
// and the forwarder's debug page.

#include <cctype>
#include <map>

#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/json/json.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/peerapi_handlers.h"
#include "wgengine/filter/filter.h"

namespace ipnlocal {

namespace {

namespace dm = net::dns::dnsmessage;
using base::netip::Addr;

// A query request passes in turn through the resolver check, the access decision, extraction of
// the query bytes, the resolver call and the formatting of the reply; a failure at one step ends
// it with an HTTP error. The access decision yields more than yes or no: it hands handleDNSQuery
// one name filter for the normal resolver path and one that picks names for upstream forwarding,
// and the first question's name settles which path runs. The hook list is shared between requests
// and read without a lock, so it has to be complete before requests arrive.
const base::Duration kDNSQueryTimeout = 5 * base::Second;

// The text reaches the client unchanged, since handleDNSQuery sends a failed dohQuery's error as
// the body of its 400 response.
std::unexpected<base::Error> clientText(std::string_view text) {
  return base::Unexpected(base::NewError(std::string(text)));
}

std::string dnsTypeLower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 127: where char is signed they are negative, and tolower is
  // undefined for such values.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The DNS codec's name of a response code.
std::string rcodeName(uint8_t rc) {
  switch (rc) {
    case dm::kRCodeSuccess:
      return "RCodeSuccess";
    case dm::kRCodeFormatError:
      return "RCodeFormatError";
    case dm::kRCodeServerFailure:
      return "RCodeServerFailure";
    case dm::kRCodeNameError:
      return "RCodeNameError";
    case dm::kRCodeNotImplemented:
      return "RCodeNotImplemented";
    case dm::kRCodeRefused:
      return "RCodeRefused";
    default:
      // A code without a name here is shown as its number, so 9 reads "DNS RCode = 9".
      return std::to_string(rc);
  }
}

// The strings of the class-IN A, AAAA and TXT answers of reply.
base::Result<std::vector<std::string>> prettyAnswers(std::span<const uint8_t> reply) {
  dm::Parser p;
  dm::Header h;
  if (base::Error err = p.Start(reply, h)) return base::Unexpected(err);
  if (h.RCode != dm::kRCodeSuccess) {
    return base::Unexpected(base::Errorf("DNS RCode = %v", rcodeName(h.RCode)));
  }
  if (base::Error err = p.SkipQuestions()) return base::Unexpected(err);
  std::vector<std::string> out;
  for (;;) {
    dm::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    // The end of the answers arrives as an error value, so it is tested before err is treated as a
    // failure. The section test also stops the walk before records of the later sections are
    // listed.
    if (base::Is(err, dm::ErrSectionDone) || p.RecordSection() != dm::Section::Answers) break;
    if (err) return base::Unexpected(err);
    const bool wanted = rh.Class == dm::kClassINET &&
                        (rh.Type == dm::kTypeA || rh.Type == dm::kTypeAAAA || rh.Type == dm::kTypeTXT);
    if (!wanted) {
      // An unwanted record, such as a CNAME, still has to have its body skipped, or the parser
      // could not move on to the next record.
      if (base::Error e = p.SkipBody()) return base::Unexpected(e);
      continue;
    }
    dm::ResourceBody b;
    if (base::Error e = p.Body(rh, b)) return base::Unexpected(e);
    if (rh.Type == dm::kTypeA) {
      std::array<uint8_t, 4> a4;
      // The codec uses one 16-byte field for both address types; an A record's address is in the
      // first 4 bytes.
      std::copy_n(b.Addr.begin(), 4, a4.begin());
      out.push_back(base::netip::AddrFrom4(a4).String());
    } else if (rh.Type == dm::kTypeAAAA) {
      const Addr a = base::netip::AddrFrom16(b.Addr);
      out.push_back(a.Is4In6() ? a.Unmap().String() : a.String());
    } else {
      for (size_t i = 0; i < b.Data.size();) {
        // TXT data is a run of strings, each led by a length byte: 3 a b c 2 d e gives "abc" and
        // "de". A length that points past the end is cut to the bytes left, so the loop stays
        // inside the data.
        const size_t n = b.Data[i++];
        const size_t take = std::min(n, b.Data.size() - i);
        out.emplace_back(reinterpret_cast<const char*>(b.Data.data() + i), take);
        i += take;
      }
    }
  }
  return out;
}

// The first question's name of a query (received case, final dot); empty when none parses.
std::string questionName(std::span<const uint8_t> query) {
  dm::Parser p;
  dm::Header h;
  dm::Question q;
  if (p.Start(query, h) || p.NextQuestion(q)) return "";
  return q.Name.String();
}

// The first hook: this node offers an exit node or an app connector, and its packet filter lets
// the peer reach the internet through it (a TCP connection to port 53 of a probe address).
PeerAPIDNSAccess offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet(PeerAPIHandler& h,
                                                                         base::http::Request&) {
  LocalBackend& b = h.LocalBackend();
  if (!b.OfferingExitNode() && !b.OfferingAppConnector()) return {};
  std::shared_ptr<nodeBackend> nb = b.currentNode();
  auto f = nb ? nb->filter() : nullptr;
  if (!f) return {};
  const Addr src = h.RemoteAddr().Addr();
  const Addr probe = base::netip::MustParseAddr(src.Is4() ? "0.0.0.0" : "2000::");
  return {f->CheckTCP(src, probe, 53) == wgengine::filter::Response::Accept, nullptr};
}

std::vector<PeerAPIDNSQueryHook>& dnsQueryHooks() {
  // Built on first use and not destroyed, so hooks added by static initializers of other source
  // files find a live list whatever the order of initialization.
  static auto* hooks = new std::vector<PeerAPIDNSQueryHook>{
      offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet};
  return *hooks;
}

}  // namespace

const std::vector<PeerAPIDNSQueryHook>& PeerAPIDNSQueryHooks() { return dnsQueryHooks(); }

void AddPeerAPIDNSQueryHook(PeerAPIDNSQueryHook hook) {
  // Calling an empty std::function throws, so it is refused here rather than during a peer's
  // request.
  if (!hook) base::Fatal("nil PeerAPI DNS query hook");
  dnsQueryHooks().push_back(std::move(hook));
}

base::Result<std::string> dohQuery(base::http::Request& r) {
  if (r.Method == "GET") {
    const base::http::Values q = r.URL.Query();
    if (!q.Has("dns")) {
      return clientText(
          "missing \u2018dns\u2019 parameter; try '?dns=' (DoH standard) or use '?q=<name>' for "
          "JSON debug mode");
    }
    const std::string v = q.Get("dns");
    // The size is worked out from the text before decoding. Four characters carry three bytes, so
    // 349526 characters (262144 bytes) pass and 349527 do not.
    if (base::Base64::RawURL.DecodedLen(v.size()) > kMaxDNSQuerySize) {
      return clientText("query too large");
    }
    std::string out;
    if (base::Base64::RawURL.AppendDecode(out, v)) {
      return clientText("invalid 'dns' base64 encoding");
    }
    return out;
  }
  if (r.Method == "POST") {
    if (r.Header.Get("Content-Type") != "application/dns-message") {
      return clientText("unexpected Content-Type");
    }
    // The one byte over the limit tells a body of exactly 262144 bytes, which passes, from a
    // longer one, which is refused below without reading the rest.
    auto lr = base::io::LimitReader(*r.Body, kMaxDNSQuerySize + 1);
    auto body = base::io::ReadAll(lr);
    if (!body) return clientText("error reading post body with DNS query");
    if (body->size() > kMaxDNSQuerySize) return clientText("query too large");
    return std::move(*body);
  }
  return clientText("bad HTTP method");
}

base::Result<std::string> dnsQueryForName(std::string_view name, std::string_view typ) {
  uint16_t t = dm::kTypeA;
  const std::string lt = dnsTypeLower(typ);
  if (lt == "txt") {
    t = dm::kTypeTXT;
  } else if (lt == "aaaa") {
    t = dm::kTypeAAAA;
  }
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  // The final dot counts: a 255-character name given without one grows to 256 and fails.
  if (fqdn.size() > 255) return base::Unexpected(base::NewError("name too long"));
  auto n = dm::Name::FromText(fqdn);
  if (!n) return base::Unexpected(n.error());
  dm::Header h;
  h.ID = 1;
  h.RecursionDesired = true;
  std::string buf;
  dm::Builder b(buf, h, false);
  if (base::Error err = b.StartQuestions()) return base::Unexpected(err);
  if (base::Error err = b.AddQuestion(dm::Question{*n, t, dm::kClassINET})) {
    return base::Unexpected(err);
  }
  if (base::Error err = b.Finish()) return base::Unexpected(err);
  return buf;
}

base::Error writePrettyDNSReply(base::io::Writer& w, std::span<const uint8_t> reply) {
  auto answers = prettyAnswers(reply);
  base::Result<std::string> out;
  if (!answers) {
    out = base::json::Marshal(std::map<std::string, std::string>{{"Error", answers.error().String()}});
  } else if (answers->empty()) {
    out = std::string("null");
  } else {
    out = base::json::Marshal(*answers);
  }
  if (!out) return out.error();
  *out += '\n';
  return w.WriteString(*out).err;
}

bool peerAPIHandler::allowExitNodeDNSProxyToServeName(std::string_view name) const {
  return ps->b.allowExitNodeDNSProxyToServeName(name);
}

peerAPIHandler::dnsAccess peerAPIHandler::isPeerAPIDNSAllowed(base::http::Request& r) {
  DNSNameFilter exitNodeFilter = [this](std::string_view name) {
    return allowExitNodeDNSProxyToServeName(name);
  };
  // A name passes when the exit-node filter and at least one of fs (in order) accept it.
  auto anyOf = [&exitNodeFilter](std::vector<DNSNameFilter> fs) -> DNSNameFilter {
    // An empty list gives an empty function, which handleDNSQuery reads as having no upstream
    // path.
    if (fs.empty()) return nullptr;
    // The filter owns copies of both captures because it outlives this call. The exit-node filter
    // holds this, so the result must not outlive the handler.
    return [exitNodeFilter, fs = std::move(fs)](std::string_view name) {
      if (!exitNodeFilter(name)) return false;
      for (const DNSNameFilter& f : fs) {
        if (f(name)) return true;
      }
      return false;
    };
  };
  bool open = IsSelfUntagged();
  if (!open && !remoteAddr.Addr().IsValid()) return {};
  // Every hook is asked, also after one opened every name, for the names it wants answered
  // upstream.
  std::vector<DNSNameFilter> kept, upstream;
  for (const PeerAPIDNSQueryHook& hook : PeerAPIDNSQueryHooks()) {
    PeerAPIDNSAccess a = hook(*this, r);
    if (!a.Allow) continue;
    // Copied, not moved, because the same filter may still go into kept below.
    if (a.Upstream && a.Filter) upstream.push_back(a.Filter);
    if (open) continue;
    // A grant without a filter overrides narrower ones: if one hook allows just "a.example." and
    // another sets no filter, the exit-node filter alone limits the names, and kept is ignored.
    if (!a.Filter) {
      open = true;
      continue;
    }
    kept.push_back(std::move(a.Filter));
  }
  if (open) return {true, exitNodeFilter, anyOf(std::move(upstream))};
  if (kept.empty()) return {};
  return {true, anyOf(std::move(kept)), anyOf(std::move(upstream))};
}

void peerAPIHandler::handleDNSQuery(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!ps->resolver) {
    base::http::Error(w, "DNS not wired up", base::http::StatusNotImplemented);
    return;
  }
  // Access is settled before the query is read, so a refused peer's POST body is not buffered
  // here.
  const dnsAccess access = isPeerAPIDNSAllowed(r);
  if (!access.allowed) {
    base::http::Error(w, "DNS access denied", base::http::StatusForbidden);
    return;
  }
  auto q = dohQuery(r);
  bool pretty = false;
  // The "q" form is tried when "dns" is missing or was rejected; a "dns" value that decodes takes
  // precedence over it.
  if (!q && r.Method == "GET") {
    const std::string name = r.URL.Query().Get("q");
    if (!name.empty()) {
      q = dnsQueryForName(name, r.URL.Query().Get("t"));
      if (q) {
        pretty = true;
      } else {
        q = clientText("invalid name in \u2018q\u2019 parameter");
      }
    }
  }
  if (!q) {
    base::http::Error(w, q.error().String(), base::http::StatusBadRequest);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kDNSQueryTimeout);
  const std::span query(reinterpret_cast<const uint8_t*>(q->data()), q->size());
  // For a query that does not parse, the upstream filter is asked about an empty name, and a no
  // sends the query down the normal path.
  const bool upstream = access.upstream && access.upstream(questionName(query));
  auto res = upstream ? ps->resolver->ForwardPeerDNSQuery(ctx, query, remoteAddr, access.upstream)
                      : ps->resolver->HandlePeerDNSQuery(ctx, query, remoteAddr, access.filter);
  if (!res) {
    Logf()("handleDNS fwd error: %v", res.error());
    // The context must be examined before cancel() runs; afterwards it would report an error even
    // when the deadline had not passed.
    if (base::Error err = ctx.Err()) {
      base::http::Error(w, err.String(), base::http::StatusInternalServerError);
    } else {
      base::http::Error(w, "DNS forwarding error", base::http::StatusInternalServerError);
    }
    cancel();
    return;
  }
  cancel();
  // Replies from both paths are observed here, before the client gets them. A failure is logged
  // and the reply still goes out.
  if (ps->b.OfferingAppConnector()) {
    if (base::Error err = ps->b.ObserveDNSResponse(*res)) {
      Logf()("ObserveDNSResponse error: %v", err);
    }
  }
  const std::span<const uint8_t> reply(reinterpret_cast<const uint8_t*>(res->data()), res->size());
  if (pretty) {
    w.Header().Set("Content-Type", "application/json");
    (void)writePrettyDNSReply(w, reply);
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(res->size()));
  w.Write(reply);
}

}  // namespace ipnlocal
