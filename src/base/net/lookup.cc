/*
 * Resolves host names and service names through the C library. LookupIP answers literals itself
 * and hands other names to Resolve on a pool thread, then waits for the result or for cancellation
 * of the context. Both sides hold the Lookup state through a shared_ptr, so a late Resolve still
 * has somewhere to write after its caller has left. LookupHost formats what LookupIP returns,
 * while LookupPort works synchronously and takes no context.
 */
#include "base/net/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/net/net.h"
#include "base/workerpool.h"

namespace base::net {

const Error& ErrNotFound = Sentinel("no such host");

namespace {

// Unwrap exposes the cause, so a caller can still find ErrNotFound or the context's error beneath
// the "lookup name: " prefix.
class DNSError : public ErrorBase {
 public:
  DNSError(std::string name, Error err) : name_(std::move(name)), err_(std::move(err)) {}
  std::string Message() const override { return "lookup " + name_ + ": " + err_.String(); }
  Error Unwrap() const override { return err_; }

 private:
  std::string name_;
  Error err_;
};

// The outcome of one getaddrinfo call, shared between the resolving thread and the caller so
// that a cancelled caller can leave without waiting.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<netip::Addr> addrs;
};

void Resolve(const std::string& host, int family, const std::shared_ptr<Lookup>& st) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<netip::Addr> out;
  if (rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      netip::AddrPort ap = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
      if (!ap.IsValid()) continue;
      netip::Addr a = ap.Addr();
      bool dup = false;
      // Keeps the resolver's order and the first copy of each address; the linear scan suits short
      // lists.
      for (const auto& x : out) dup = dup || x == a;
      if (!dup) out.push_back(a);
    }
    freeaddrinfo(res);
  }
  // Taken only after the slow call, so a cancelled caller can get the mutex meanwhile. The results
  // and done change together under it.
  std::lock_guard lock(st->mu);
  st->rc = rc;
  st->addrs = std::move(out);
  st->done = true;
  st->cv.notify_all();
}

}  // namespace

Result<std::vector<netip::Addr>> LookupIP(const Context& ctx, std::string_view network,
                                          std::string_view host) {
  std::string name(host);
  auto fail = [&](Error e) { return Unexpected(MakeError<DNSError>(name, e)); };
  int family = AF_UNSPEC;
  if (network == "ip4") {
    family = AF_INET;
  } else if (network == "ip6") {
    family = AF_INET6;
  } else if (network != "ip") {
    return fail(Errorf("unknown network %s", network));
  }
  // A literal needs no resolver, so it is returned even when ctx is already cancelled.
  if (auto a = netip::ParseAddr(host)) return std::vector<netip::Addr>{*a};
  if (host.empty() || host.size() > 253) return fail(ErrNotFound);
  if (Error e = ctx.Err()) return fail(e);

  auto st = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted; it runs on the shared pool (which grows while workers
  // are blocked) so that a cancelled caller returns at once and the lookup finishes later.
  SharedPool().Submit([name, family, st] { Resolve(name, family, st); });
  auto stop = AfterFunc(ctx, [st] {
    // Holding mu keeps the wakeup from falling between the waiter's check of ctx.Err() and its
    // sleep, where it would be lost.
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.Err(); });
  // The callback locks mu, so stop is called without it; otherwise a stop that waited for a
  // running callback would deadlock.
  lock.unlock();
  stop();
  lock.lock();
  // A finished lookup wins over a cancellation that arrives at the same time.
  if (!st->done) return fail(ctx.Err());
  if (st->rc == EAI_NONAME || st->rc == EAI_NODATA || (st->rc == 0 && st->addrs.empty())) {
    return fail(ErrNotFound);
  }
  if (st->rc != 0) return fail(NewError(gai_strerror(st->rc)));
  return st->addrs;
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) {
  auto ips = LookupIP(ctx, "ip", host);
  if (!ips) return Unexpected(ips.error());
  std::vector<std::string> out;
  for (const auto& a : *ips) out.push_back(a.String());
  return out;
}

Result<uint16_t> LookupPort(std::string_view network, std::string_view service) {
  if (service.empty()) return uint16_t(0);
  bool digits = true;
  uint32_t v = 0;
  for (char c : service) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    v = v * 10 + uint32_t(c - '0');
    // Checked after every digit, so v never exceeds 655359 and cannot overflow: "65536" fails on
    // its last digit.
    if (v > 65535) return Unexpected(Errorf("address %s: invalid port", service));
  }
  if (digits) return uint16_t(v);
  std::string name(service);
  // The services database knows only the bare protocol, so "tcp4" and "tcp6" become "tcp".
  std::string proto(network.substr(0, 3));
  servent se;
  servent* res = nullptr;
  char buf[1024];
  // A zero return with a null res means no entry matched, hence both tests. The port comes back in
  // network byte order.
  if (getservbyname_r(name.c_str(), proto.c_str(), &se, buf, sizeof buf, &res) == 0 && res) {
    return uint16_t(ntohs(uint16_t(res->s_port)));
  }
  return Unexpected(Errorf("lookup %s/%s: unknown port", network, service));
}

}  // namespace base::net
