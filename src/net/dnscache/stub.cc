// The stub resolver: A and AAAA queries straight to the configured servers.
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dnscache/dnscache.h"

namespace net::dnscache {

namespace {

namespace dm = net::dns::dnsmessage;

constexpr size_t kMaxUDP = 1232;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Error WriteAll(base::net::Conn& c, std::string_view b) {
  auto r = c.Write(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  return r.err;
}

// Loops because a stream may deliver fewer bytes than asked for. An error that comes with the last
// missing bytes is ignored, since the result is complete; n of 0 returns an empty string without
// reading.
base::Result<std::string> ReadFull(base::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    got += r.n;
    if (r.err && got < n) return base::Unexpected(r.err);
  }
  return out;
}

}  // namespace

// Each server is an address and port in one string, as FromResolvConf joins them; without the Dial
// hook, Query parses it with ParseAddrPort.
StubResolver::StubResolver(std::vector<std::string> servers, std::vector<std::string> search)
    : servers_(std::move(servers)), search_(std::move(search)) {}

// Takes nameserver, search and domain lines and passes over the rest, including nameserver values
// that do not parse as addresses. A file that cannot be opened yields no lines, so it gives the
// same result as an empty one: the local server on port 53 and no search list.
std::shared_ptr<StubResolver> StubResolver::FromResolvConf(const std::string& path) {
  std::vector<std::string> servers, search;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "nameserver") {
      std::string a;
      ls >> a;
      if (auto addr = base::netip::ParseAddr(a)) {
        servers.push_back(base::net::JoinHostPort(addr->String(), "53"));
      }
    } else if (word == "search" || word == "domain") {
      // A later search or domain line replaces the earlier list instead of adding to it.
      search.clear();
      for (std::string d; ls >> d;) search.push_back(d);
    }
  }
  if (servers.empty()) servers.push_back("127.0.0.1:53");
  return std::make_shared<StubResolver>(std::move(servers), std::move(search));
}

// Asks one server for one record type, over UDP first and again over TCP if the answer is
// truncated. A nonexistent name gives ErrNotFound and an existing name without such records an
// empty vector; LookupNetIP relies on both being distinct from other errors.
base::Result<std::vector<Addr>> StubResolver::Query(const base::Context& ctx,
                                                    const std::string& server,
                                                    const std::string& name, uint16_t qtype) {
  std::string q;
  uint16_t id = static_cast<uint16_t>(base::RandUint32());
  auto qname = dm::Name::FromText(name);
  if (!qname) return base::Unexpected(qname.error());
  dm::Builder b(q, dm::Header{.ID = id, .RecursionDesired = true}, false);
  (void)b.StartQuestions();
  (void)b.AddQuestion({*qname, qtype, dm::kClassINET});
  if (base::Error e = b.Finish()) return base::Unexpected(e);

  auto dial = [&](std::string_view network) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (Dial) return Dial(ctx, network, server);
    return base::net::Dial(ctx, network, server);
  };
  // Each exchange gives up at the context's deadline, and after 5 s at most.
  base::Time deadline = base::Now().Add(5 * base::Second);
  // One absolute time covers both transports: if UDP took 2 s of the 5, the TCP retry has 3 left.
  if (auto d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
  dm::Parser p;
  dm::Header h;
  // Starts p on m; whether m is the answer to q.
  auto isAnswer = [&](std::string_view m) {
    // Each call overwrites p and h, so after a successful one they belong to the accepted message
    // and the code below can read on from them.
    return !p.Start(AsBytes(m), h) && h.ID == id && h.Response;
  };
  std::string resp;
  if (Dial) {
    auto c = dial("udp");
    if (!c) return base::Unexpected(c.error());
    (*c)->SetDeadline(deadline);
    if (base::Error e = WriteAll(**c, q)) return base::Unexpected(e);
    do {  // skip datagrams that are not the answer
      // Restores the full length, because the previous round cut resp to the size of a skipped
      // datagram.
      resp.assign(kMaxUDP, '\0');
      auto r = (*c)->Read(std::span(reinterpret_cast<uint8_t*>(resp.data()), resp.size()));
      if (r.err && r.n == 0) return base::Unexpected(ctx.Err() ? ctx.Err() : r.err);
      resp.resize(r.n);
    } while (!isAnswer(resp));
  } else {
    auto dst = base::netip::ParseAddrPort(server);
    if (!dst) return base::Unexpected(dst.error());
    // This socket is not connected and can receive from any sender, so the loop below compares the
    // sender with dst and otherwise keeps waiting until the deadline.
    auto pc = base::net::ListenPacket(dst->Addr().Is4() ? "udp4" : "udp6",
                                      dst->Addr().Is4() ? "0.0.0.0:0" : "[::]:0");
    if (!pc) return base::Unexpected(pc.error());
    (*pc)->SetDeadline(deadline);
    auto w = (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), *dst);
    if (!w) return base::Unexpected(w.error());
    for (;;) {
      resp.assign(kMaxUDP, '\0');
      auto r = (*pc)->ReadFrom(std::span(reinterpret_cast<uint8_t*>(resp.data()), resp.size()));
      if (!r) return base::Unexpected(ctx.Err() ? ctx.Err() : r.error());
      resp.resize(r->first);
      if (r->second == *dst && isAnswer(resp)) break;
    }
  }
  if (h.Truncated) {
    auto c = dial("tcp");
    if (!c) return base::Unexpected(c.error());
    (*c)->SetDeadline(deadline);
    std::string framed;
    // DNS over TCP puts a two-byte big-endian length before each message: a 29-byte query is
    // preceded by 0x00 0x1D.
    framed.push_back(static_cast<char>(q.size() >> 8));
    framed.push_back(static_cast<char>(q.size() & 0xFF));
    framed += q;
    if (base::Error e = WriteAll(**c, framed)) return base::Unexpected(e);
    auto len = ReadFull(**c, 2);
    if (!len) return base::Unexpected(len.error());
    size_t n = (static_cast<uint8_t>((*len)[0]) << 8) | static_cast<uint8_t>((*len)[1]);
    auto body = ReadFull(**c, n);
    if (!body) return base::Unexpected(body.error());
    resp = std::move(*body);
    // A mismatch is final here, unlike over UDP, where the loop goes on to the next datagram.
    if (!isAnswer(resp)) return base::Unexpected(base::NewError("dns: bad response over tcp"));
  }
  if (h.RCode == dm::kRCodeNameError) return base::Unexpected(base::net::ErrNotFound);
  if (h.RCode != dm::kRCodeSuccess) {
    return base::Unexpected(base::Errorf("dns: server %s answered rcode %d", server, h.RCode));
  }
  std::vector<Addr> out;
  dm::ResourceHeader rh;
  dm::ResourceBody body;
  for (;;) {
    base::Error e = p.NextResource(rh);
    if (base::Is(e, dm::ErrSectionDone) || (!e && p.RecordSection() != dm::Section::Answers)) break;
    if (e) return base::Unexpected(base::Errorf("dns: malformed answer: %w", e));
    if (base::Error be = p.Body(rh, body)) {
      return base::Unexpected(base::Errorf("dns: malformed answer: %w", be));
    }
    // CNAME records on the way to an address are skipped; the addresses they lead to are picked up
    // if the same section holds them.
    if (rh.Class != dm::kClassINET || rh.Type != qtype) continue;
    if (qtype == dm::kTypeA) {
      out.push_back(
          base::netip::AddrFrom4({body.Addr[0], body.Addr[1], body.Addr[2], body.Addr[3]}));
    } else if (qtype == dm::kTypeAAAA) {
      out.push_back(base::netip::AddrFrom16(body.Addr));
    }
  }
  return out;
}

base::Result<std::vector<Addr>> StubResolver::LookupNetIP(const base::Context& ctx,
                                                          std::string_view host) {
  std::string name(host);
  if (name.empty()) return base::Unexpected(base::net::ErrNotFound);
  std::vector<std::string> names;
  if (name.back() == '.') {
    names.push_back(name);
  } else {
    // Only a name without a dot goes through the search list, and before being tried as it stands:
    // db with search domains a.example and b.example. gives db.a.example., db.b.example. and db.,
    // in that order.
    if (name.find('.') == std::string::npos) {
      for (const auto& d : search_) names.push_back(name + "." + d + (d.ends_with('.') ? "" : "."));
    }
    names.push_back(name + ".");
  }
  base::Error last = base::net::ErrNotFound;
  for (const auto& n : names) {
    for (const auto& server : servers_) {
      std::vector<Addr> all;
      base::Error err;
      bool notFound = false;
      // A failure for one type does not hide addresses found for the other, since err is looked at
      // only when all is empty.
      for (uint16_t t : {dm::kTypeA, dm::kTypeAAAA}) {
        auto r = Query(ctx, server, n, t);
        if (r) {
          all.insert(all.end(), r->begin(), r->end());
        } else if (base::Is(r.error(), base::net::ErrNotFound)) {
          notFound = true;
        } else {
          err = r.error();
        }
      }
      if (!all.empty()) return all;
      if (ctx.Err()) return base::Unexpected(ctx.Err());
      // Either type reporting a missing name, or both answering without records, ends the server
      // loop and moves on to the next name. If A comes back empty and AAAA times out, notFound is
      // false and err is set, so the next server is asked.
      if (notFound || !err) {
        last = base::Errorf("lookup %s: %w", host, base::net::ErrNotFound);
        break;  // the server answered: the name has no address there
      }
      last = base::Errorf("lookup %s on %s: %w", host, server, err);
    }
  }
  return base::Unexpected(last);
}

}  // namespace net::dnscache
