/*
 * Answers DNS queries that peers send, in one of two ways: by doing host lookups and building a
 * reply from their results, or by passing the query's bytes to the upstream name servers and
 * returning their reply. On both ways admitPeerQuery counts and parses the query and applies the
 * name filter before anything is looked up. The blocking C library calls go through bounded, which
 * hands them all the same pool of slots. Failed lookups carry a not-found flag that decides
 * between an NXDOMAIN reply and a returned error.
 */
#include "net/dns/resolver/exitnode.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "envknob/envknob.h"
#include "net/dns/resolver/resolver.h"
#include "util/clientmetric/clientmetric.h"

namespace net::dns::resolver {

namespace dm = dnsmessage;
using base::netip::Addr;

namespace {

// Counts each peer query once, including those that are malformed or refused.
auto* metricExitNodeQuery = util::clientmetric::NewCounter("dns_exit_node_query");
auto* metricExitNodeErrorName = util::clientmetric::NewCounter("dns_exit_node_error_name");

// Returned both for a query that does not parse and for one whose shape forwardPeerDNSQuery does
// not pass on.
const base::Error& errBadQuery = base::Sentinel("bad query");

// The codec's name of a record type ("TypeMX"), or its number.
std::string typeName(uint16_t t) {
  switch (t) {
    case dm::kTypeA:
      return "TypeA";
    case dm::kTypeNS:
      return "TypeNS";
    case dm::kTypeCNAME:
      return "TypeCNAME";
    case dm::kTypeSOA:
      return "TypeSOA";
    case dm::kTypePTR:
      return "TypePTR";
    case dm::kTypeHINFO:
      return "TypeHINFO";
    case dm::kTypeMX:
      return "TypeMX";
    case dm::kTypeTXT:
      return "TypeTXT";
    case dm::kTypeAAAA:
      return "TypeAAAA";
    case dm::kTypeSRV:
      return "TypeSRV";
    case dm::kTypeOPT:
      return "TypeOPT";
    case dm::kTypeAXFR:
      return "TypeAXFR";
    case dm::kTypeALL:
      return "TypeALL";
    default:
      // A type without a case above prints as its number, so 257 gives "257".
      return std::to_string(t);
  }
}

// notFound is what isNotFound later reads: true leads to an NXDOMAIN reply, false to an error for
// the caller.
base::Error lookupError(std::string msg, bool notFound) {
  return base::MakeError<hostLookupError>(std::move(msg), notFound);
}

// A name with a zero byte would reach the C resolver cut short, as another name than the one
// the peer's filter approved; no such host name exists.
base::Error checkName(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return nullptr;
  return lookupError("lookup: invalid name", true);
}

// The functions handed to this copy their inputs into the closure, so none of them reads through
// the caller's views or spans.
template <class T>
base::Result<T> bounded(const base::Context& ctx, std::function<base::Result<T>()> fn) {
  return detail::bounded<T>(ctx, detail::hostLookupSlots(), std::move(fn));
}

// One query of type t for name through the system's stub resolver; the answers of type t.
base::Result<std::vector<std::pair<dm::ResourceHeader, dm::ResourceBody>>> resQuery(
    std::string_view name, uint16_t t, std::vector<uint8_t>& buf) {
  // The resolver state is local to the call, so lookups running at the same time do not share any.
  // Each successful res_ninit is paired with a res_nclose.
  struct __res_state st {};
  if (auto err = checkName(name)) return std::unexpected(err);
  // The C call needs a terminating zero, which a string_view does not promise.
  const std::string n(name);
  if (res_ninit(&st) != 0) return std::unexpected(base::NewError("res_ninit failed"));
  // The largest size a DNS message can have, so no answer is cut for lack of room.
  buf.resize(65535);
  const int len = res_nquery(&st, n.c_str(), ns_c_in, t, buf.data(), static_cast<int>(buf.size()));
  // Read from the state before it is closed; it tells a missing name from a failed exchange.
  const int herr = st.res_h_errno;
  res_nclose(&st);
  if (len < 0) {
    // NO_DATA, where the name exists but has no record of this type, counts as not found too.
    // Others, such as TRY_AGAIN, stay real errors.
    const bool notFound = herr == HOST_NOT_FOUND || herr == NO_DATA;
    return std::unexpected(
        lookupError(base::Sprintf("lookup %s: %s", n, hstrerror(herr)), notFound));
  }
  buf.resize(static_cast<size_t>(len));
  dm::Parser p;
  dm::Header h;
  if (auto err = p.Start(buf, h)) return std::unexpected(err);
  if (auto err = p.SkipQuestions()) return std::unexpected(err);
  std::vector<std::pair<dm::ResourceHeader, dm::ResourceBody>> out;
  dm::ResourceHeader rh;
  // Ends at the first record past the answer section or when NextResource gives an error, so
  // authority and additional records are never collected.
  while (!p.NextResource(rh) && p.RecordSection() == dm::Section::Answers) {
    // An alias puts CNAME records ahead of the wanted ones. A TXT query may bring a CNAME and then
    // a TXT record, and only the latter is kept. The body must still be skipped to reach the next
    // record.
    if (rh.Type != t) {
      if (auto err = p.SkipBody()) return std::unexpected(err);
      continue;
    }
    dm::ResourceBody body;
    if (auto err = p.Body(rh, body)) return std::unexpected(err);
    out.emplace_back(rh, body);
  }
  // Makes a successful result never empty, which LookupCNAME relies on when it takes the first
  // element.
  if (out.empty()) {
    return std::unexpected(lookupError(base::Sprintf("lookup %s: no such record", n), true));
  }
  return out;
}

// Each record's answers mapped by fn; buf keeps the message alive while fn reads it.
template <class T, class F>
base::Result<std::vector<T>> resLookup(const base::Context& ctx, std::string_view name, uint16_t t,
                                       F fn) {
  return bounded<std::vector<T>>(
      ctx, [name = std::string(name), t, fn]() -> base::Result<std::vector<T>> {
        std::vector<uint8_t> buf;
        auto rrs = resQuery(name, t, buf);
        if (!rrs) return std::unexpected(rrs.error());
        std::vector<T> out;
        for (const auto& [h, b] : *rrs) out.push_back(fn(b));
        return out;
      });
}

// Serves the record types whose data is a single name: NS, CNAME and PTR.
std::string targetText(const dm::ResourceBody& b) { return b.Target.String(); }

// Addresses come from getaddrinfo, which follows the host's own name service settings, and the
// other record types from a DNS query through resLookup. The class has no fields, so one instance
// can serve all callers.
class systemResolver final : public hostResolver {
 public:
  base::Result<std::vector<Addr>> LookupIP(const base::Context& ctx, std::string_view network,
                                           std::string_view name) override {
    // Any network other than "ip4" is taken as IPv6.
    const int family = network == "ip4" ? AF_INET : AF_INET6;
    return bounded<std::vector<Addr>>(
        ctx, [family, name = std::string(name)]() -> base::Result<std::vector<Addr>> {
          if (auto err = checkName(name)) return std::unexpected(err);
          addrinfo hints{};
          hints.ai_family = family;
          // Without a socket type getaddrinfo lists the same address once for each type.
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* res = nullptr;
          const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
          if (rc != 0) {
            // EAI_NODATA and EAI_ADDRFAMILY mean the name has no address, or none of this family.
            // They are treated like an unknown name.
            const bool notFound = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
            return std::unexpected(
                lookupError(base::Sprintf("lookup %s: %s", name, gai_strerror(rc)), notFound));
          }
          std::vector<Addr> out;
          for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
              std::array<uint8_t, 4> b;
              // The socket address holds its bytes in network order, the order of the array, so
              // nothing is swapped.
              memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
              out.push_back(base::netip::AddrFrom4(b));
            } else if (ai->ai_family == AF_INET6) {
              std::array<uint8_t, 16> b;
              memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
              out.push_back(base::netip::AddrFrom16(b));
            }
          }
          // Every address has been copied into out by now, so the list can go.
          freeaddrinfo(res);
          return out;
        });
  }
  base::Result<std::vector<std::string>> LookupNS(const base::Context& ctx,
                                                  std::string_view name) override {
    return resLookup<std::string>(ctx, name, dm::kTypeNS, targetText);
  }
  base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view name) override {
    auto r = resLookup<std::string>(ctx, name, dm::kTypeCNAME, targetText);
    if (!r) return std::unexpected(r.error());
    // Only the first record is used; resQuery reports an empty answer as an error, so there is
    // one.
    return r->front();
  }
  base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                    std::string_view addr) override {
    auto ip = base::netip::ParseAddr(addr);
    if (!ip) return std::unexpected(ip.error());
    std::string rev;
    const auto b = ip->Unmap().As16();
    if (ip->Unmap().Is4()) {
      rev = base::Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[15], b[14], b[13], b[12]);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // Goes from the last byte to the first, low half before high half, so a last byte of 0x01
      // starts the name with "1.0.".
      for (int i = 15; i >= 0; i--) {
        rev += kHex[b[i] & 0xf];
        rev += '.';
        rev += kHex[b[i] >> 4];
        rev += '.';
      }
      rev += "ip6.arpa.";
    }
    return resLookup<std::string>(ctx, rev, dm::kTypePTR, targetText);
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) override {
    // A record's character-strings form one text.
    return resLookup<std::string>(ctx, name, dm::kTypeTXT, [](const dm::ResourceBody& b) {
      std::string s;
      // The data is a run of strings, each led by a length byte: 3 "abc" 2 "de" becomes "abcde". A
      // length reaching past the end is cut to the bytes that remain.
      for (size_t i = 0; i < b.Data.size();) {
        const size_t n = b.Data[i++];
        const size_t take = std::min(n, b.Data.size() - i);
        s.append(reinterpret_cast<const char*>(b.Data.data() + i), take);
        i += take;
      }
      return s;
    });
  }
  base::Result<std::vector<srvEntry>> LookupSRV(const base::Context& ctx,
                                                std::string_view name) override {
    return resLookup<srvEntry>(ctx, name, dm::kTypeSRV, [](const dm::ResourceBody& b) {
      return srvEntry{b.SRV.Priority, b.SRV.Weight, b.SRV.Port, b.SRV.Target.String()};
    });
  }
};

}  // namespace

namespace detail {

// Waits until a slot is free or ctx ends. A null error means the caller holds a slot and must give
// it back with Release; on an error there is nothing to give back.
base::Error lookupSlots::Acquire(const base::Context& ctx) {
  // A condition variable does not notice the end of a context, so this callback wakes the waiters.
  // Taking mu_ first keeps the wake-up from falling between a waiter's test and its sleep.
  auto stop = base::AfterFunc(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || ctx.Err(); });
  base::Error err;
  // A free slot wins over an ended context: when both hold, the slot is taken and no error is
  // returned.
  if (free_ > 0) {
    --free_;
  } else {
    err = ctx.Err();
  }
  // Unlocked before stop so that stop does not run with mu_ held, which the callback needs as
  // well.
  lk.unlock();
  stop();
  return err;
}

void lookupSlots::Release() {
  // Notified under the lock: once a waiter sees the slot free, Release is done with the object.
  std::lock_guard lk(mu_);
  ++free_;
  // One freed slot can serve just one waiter.
  cv_.notify_one();
}

size_t lookupSlots::InUse() const {
  std::lock_guard lk(mu_);
  return cap_ - free_;
}

lookupSlots& hostLookupSlots() {
  // Never destroyed, so a lookup still running while the process exits finds the slots in place.
  static auto* s = new lookupSlots(kMaxHostLookups);
  return *s;
}

}  // namespace detail

// Errors of another kind, such as an ended context, are not "not found" and so do not turn into
// NXDOMAIN.
bool isNotFound(const base::Error& err) {
  const auto* e = base::As<hostLookupError>(err);
  return e != nullptr && e->NotFound();
}

hostResolver& defaultHostResolver() {
  static auto* r = new systemResolver();
  return *r;
}

std::pair<std::string, bool> unARPA(std::string_view name) {
  constexpr std::string_view kV4 = ".in-addr.arpa.";
  constexpr std::string_view kV6 = ".ip6.arpa.";
  std::optional<Addr> ip;
  if (name.ends_with(kV4)) {
    ip = rdnsNameToIPv4(name.substr(0, name.size() - kV4.size()));
  } else if (name.size() == 73 && name.ends_with(kV6)) {
    // An IPv6 reverse name has a fixed length: 32 hex digits with 31 dots between them make 63
    // characters, and the suffix adds 10.
    ip = rdnsNameToIPv6(name.substr(0, 63));
  }
  if (!ip) return {"", false};
  return {ip->Unmap().String(), true};
}

// Takes the header and question out of a pooled parser, which is zeroed on both ways out so that
// nothing of this query stays in it for the next user.
std::optional<response> parseExitNodeQuery(std::span<const uint8_t> query) {
  pooledParser p;
  if (p->parseQuery(query)) {
    p->zeroParser();
    return std::nullopt;
  }
  response r;
  r.Header = p->Header;
  r.Question = p->Question;
  p->zeroParser();
  return r;
}

// Looks up resp's question through r, or through the system resolver when r is null, and builds
// the reply. An unsupported class or type, a bad PTR name and a failed lookup are returned as
// errors without reply bytes; a missing name is a normal reply with NXDOMAIN.
base::Result<std::string> handleExitNodeDNSQueryWithNetPkg(const base::Context& ctx,
                                                           const types::logger::Logf& baseLogf,
                                                           hostResolver* r, response& resp) {
  static const envknob::Knob<bool> verboseKnob =
      envknob::RegisterBool("LK_DEBUG_EXIT_NODE_DNS_NET_PKG");
  const auto logf = types::logger::WithPrefix(baseLogf, "exitNodeDNSQueryWithNetPkg: ");
  const bool verbose = verboseKnob();
  if (r == nullptr) r = &defaultHostResolver();
  if (resp.Question.Class != dm::kClassINET) {
    return std::unexpected(base::NewError("unsupported class"));
  }
  // resp still has the header of the query; the result code is set here and changed only when a
  // name is not found.
  resp.Header.RCode = dm::kRCodeSuccess;
  const std::string name = resp.Question.Name.String();
  // Declared outside the switch so that the text is still there when marshalResponse runs, whether
  // or not resp.Name keeps its own copy.
  std::string ptrName;
  // Lookup errors are gathered here and judged in one place after the switch.
  base::Error err;
  // Moves a lookup's result into field, or keeps its error.
  auto take = [&](auto result, auto& field) {
    if (result) {
      field = std::move(*result);
    } else {
      err = result.error();
    }
  };
  auto takeIPs = [&](base::Result<std::vector<Addr>> ips) {
    if (!ips) {
      err = ips.error();
      return;
    }
    for (const auto& ip : *ips) {
      const Addr u = ip.Unmap();
      if (u.Is4() || u.Is6()) resp.IPs.push_back(u);
    }
  };
  switch (resp.Question.Type) {
    case dm::kTypeA:
    case dm::kTypeAAAA: {
      const char* net = resp.Question.Type == dm::kTypeA ? "ip4" : "ip6";
      if (verbose) logf("resolving %s %q", net, name);
      takeIPs(r->LookupIP(ctx, net, name));
      break;
    }
    case dm::kTypeNS: {
      if (verbose) logf("resolving NS %q", name);
      take(r->LookupNS(ctx, name), resp.NSs);
      break;
    }
    case dm::kTypeCNAME: {
      if (verbose) logf("resolving CNAME %q", name);
      take(r->LookupCNAME(ctx, name), resp.CNAME);
      break;
    }
    case dm::kTypePTR: {
      auto [ip, ok] = unARPA(name);
      if (!ok) return std::unexpected(base::NewError("bogus PTR name"));
      if (verbose) logf("resolving PTR %q", ip);
      auto v = r->LookupAddr(ctx, ip);
      if (!v) {
        err = v.error();
      } else if (!v->empty()) {
        // Only the first name is answered, with a final dot added if needed. When the list is
        // empty or the text is not a valid DNS name, resp.Name stays unset and the reply is still
        // a success.
        ptrName = v->front();
        if (!ptrName.ends_with('.')) ptrName += '.';
        if (dm::Name::FromText(ptrName)) resp.Name = ptrName;
      }
      break;
    }
    case dm::kTypeTXT: {
      if (verbose) logf("resolving TXT %q", name);
      take(r->LookupTXT(ctx, name), resp.TXT);
      break;
    }
    case dm::kTypeSRV: {
      if (verbose) logf("resolving SRV %q", name);
      take(r->LookupSRV(ctx, name), resp.SRVs);
      break;
    }
    default:
      // An MX question ends here with "unsupported record type TypeMX".
      return std::unexpected(base::NewError(
          base::Sprintf("unsupported record type %s", typeName(resp.Question.Type))));
  }
  if (err) {
    if (isNotFound(err)) {
      if (verbose) logf("returning NXDOMAIN for not-found error: %v", err);
      resp.Header.RCode = dm::kRCodeNameError;
      // Clears the address and name fields so that the NXDOMAIN reply carries no such records.
      resp.IPs.clear();
      resp.Name = {};
      return marshalResponse(resp);
    }
    if (verbose) logf("returning error: %v", err);
    return std::unexpected(err);
  }
  return marshalResponse(resp);
}

namespace {

// Counts a peer's query and parses it into resp. The final answer when the query ends here: a
// query that does not parse, or REFUSED for a name allowName rejects (counted too).
std::optional<base::Result<std::string>> admitPeerQuery(std::span<const uint8_t> query,
                                                        const DNSNameFilter& allowName,
                                                        response& resp) {
  // Counted before parsing, so malformed queries are included.
  metricExitNodeQuery->Add(1);
  auto parsed = parseExitNodeQuery(query);
  if (!parsed) return std::unexpected(errBadQuery);
  resp = std::move(*parsed);
  // An empty filter lets every name through.
  if (allowName && !allowName(resp.Question.Name.String())) {
    metricExitNodeErrorName->Add(1);
    resp.Header.RCode = dm::kRCodeRefused;
    return marshalResponse(resp);
  }
  // No final answer yet: resp is filled in and the caller goes on with the query.
  return std::nullopt;
}

// The largest reply a name server can send (over TCP).
constexpr size_t kMaxReplySize = 65535;

// Sends a query's bytes as they are and returns the reply's bytes unparsed. An empty server list
// means the servers of the system configuration.
class systemRawResolver final : public rawHostResolver {
 public:
  explicit systemRawResolver(std::vector<base::netip::AddrPort> servers)
      : servers_(std::move(servers)) {}

  base::Result<std::string> Send(const base::Context& ctx,
                                 std::span<const uint8_t> query) override {
    return bounded<std::string>(
        ctx,
        [q = std::string(reinterpret_cast<const char*>(query.data()), query.size()),
         servers = servers_]() -> base::Result<std::string> {
          struct __res_state st {};
          if (res_ninit(&st) != 0) return std::unexpected(base::NewError("res_ninit failed"));
          if (!servers.empty()) useServers(st, servers);
          std::string buf(kMaxReplySize, '\0');
          // Cleared so that an old value is not reported as the cause, and saved below before
          // res_nclose can change it. If it is still 0 after a failure, the message just says
          // "failed".
          errno = 0;
          const int len = res_nsend(
              &st, reinterpret_cast<const unsigned char*>(q.data()), static_cast<int>(q.size()),
              reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()));
          const int e = errno;
          res_nclose(&st);
          if (len < 0) {
            return std::unexpected(base::NewError(
                base::Sprintf("no answer from the upstream name servers: %s",
                              e != 0 ? std::system_category().message(e) : "failed")));
          }
          // The reported length is capped at the buffer's size, so this can only shorten buf.
          buf.resize(std::min(static_cast<size_t>(len), buf.size()));
          return buf;
        });
  }

 private:
  // Replaces the configured name servers of st by the IPv4 ones of servers.
  static void useServers(struct __res_state& st,
                         const std::vector<base::netip::AddrPort>& servers) {
    for (int i = 0; i < MAXNS; i++) {
      // res_ninit keeps IPv6 servers from the system configuration as heap blocks here. Setting
      // the pointers to null keeps res_nclose from freeing them a second time and stops the old
      // servers from being used.
      free(st._u._ext.nsaddrs[i]);
      st._u._ext.nsaddrs[i] = nullptr;
    }
    int n = 0;
    for (const auto& s : servers) {
      const Addr a = s.Addr().Unmap();
      if (!a.Is4() || n == MAXNS) continue;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(s.Port());
      const auto b = a.As4();
      memcpy(&sa.sin_addr, b.data(), 4);
      st.nsaddr_list[n++] = sa;
    }
    st.nscount = n;
  }

  const std::vector<base::netip::AddrPort> servers_;
};

}  // namespace

std::unique_ptr<rawHostResolver> newSystemRawResolver(std::vector<base::netip::AddrPort> servers) {
  return std::make_unique<systemRawResolver>(std::move(servers));
}

// Passes the peer's original bytes upstream once the filter accepts the name; the parsed form
// serves the filter and a REFUSED reply only. A null r selects one shared system resolver, made on
// first use.
base::Result<std::string> forwardPeerDNSQuery(const base::Context& ctx,
                                              std::span<const uint8_t> query,
                                              const DNSNameFilter& allowName, rawHostResolver* r) {
  // The filter judges the first question only, so only a plain query with that one question
  // (and no records but additional ones, such as EDNS) may go upstream as it is.
  auto count = [&](size_t at) { return query[at] << 8 | query[at + 1]; };
  // The four bits above the lowest three of byte 2 are the opcode, and 0 is a standard query. A
  // byte of 0x01, recursion desired, passes; 0x28 gives opcode 5 and is rejected. Offsets 4, 6 and
  // 8 hold the question, answer and authority counts.
  if (query.size() < 12 || (query[2] >> 3 & 0xf) != 0 || count(4) != 1 || count(6) != 0 ||
      count(8) != 0) {
    // admitPeerQuery is not reached on this way out, so the query is counted here.
    metricExitNodeQuery->Add(1);
    return std::unexpected(errBadQuery);
  }
  response resp;
  if (auto done = admitPeerQuery(query, allowName, resp)) return std::move(*done);
  static const std::unique_ptr<rawHostResolver> system = newSystemRawResolver({});
  if (r == nullptr) r = system.get();
  return r->Send(ctx, query);
}

// The lookup way for a peer's query, always with the system resolver. The peer's address is not
// used; what may be asked rests on allowName alone.
base::Result<std::string> Resolver::HandlePeerDNSQuery(const base::Context& ctx,
                                                       std::span<const uint8_t> query,
                                                       const base::netip::AddrPort&,
                                                       const DNSNameFilter& allowName) {
  response resp;
  if (auto done = admitPeerQuery(query, allowName, resp)) return std::move(*done);
  return handleExitNodeDNSQueryWithNetPkg(ctx, logf_, nullptr, resp);
}

}  // namespace net::dns::resolver
