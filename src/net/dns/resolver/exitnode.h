// DNS for peers that use this node as their exit node: their queries are answered by the host
// operating system's resolver, as the internet answers them from here, never from the mesh's
// own tables or the forwarder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "net/dns/resolver/reply.h"
#include "types/logger/logger.h"

namespace net::dns::resolver {

// Decides from a question name (received case, final dot) whether a peer may ask for it.
using DNSNameFilter = std::function<bool(std::string_view name)>;

// A failed host lookup. notFound: the name does not exist or has no record of the type.
class hostLookupError final : public base::ErrorBase {
 public:
  hostLookupError(std::string msg, bool notFound) : msg_(std::move(msg)), notFound_(notFound) {}
  std::string Message() const override { return msg_; }
  bool NotFound() const { return notFound_; }

 private:
  std::string msg_;
  bool notFound_;
};

// Whether err is a host lookup's "not found".
bool isNotFound(const base::Error& err);

// The host operating system's name resolution; every lookup ends when ctx does.
class hostResolver {
 public:
  virtual ~hostResolver() = default;
  // Addresses of name; network is "ip4" or "ip6".
  virtual base::Result<std::vector<base::netip::Addr>> LookupIP(const base::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> LookupNS(const base::Context& ctx,
                                                          std::string_view name) = 0;
  virtual base::Result<std::string> LookupCNAME(const base::Context& ctx,
                                                std::string_view name) = 0;
  // The names of the address in text form.
  virtual base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                            std::string_view addr) = 0;
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           std::string_view name) = 0;
  virtual base::Result<std::vector<srvEntry>> LookupSRV(const base::Context& ctx,
                                                        std::string_view name) = 0;
};

// The system's resolver: getaddrinfo per family for addresses, res_nquery for the rest.
hostResolver& defaultHostResolver();

namespace detail {

// A counting semaphore over the threads that run blocking host lookups. A lookup keeps its slot
// until it returns, even after its caller gave up, so slow upstream resolvers cannot make the
// daemon start threads without end.
class lookupSlots {
 public:
  explicit lookupSlots(size_t n) : cap_(n), free_(n) {}
  // Takes a slot, waiting while none is free; ctx's error when ctx ends first.
  base::Error Acquire(const base::Context& ctx);
  void Release();
  // The slots taken now.
  size_t InUse() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  size_t free_;
};

// The slots of the system resolver's lookups: at most this many run at once.
inline constexpr size_t kMaxHostLookups = 64;
lookupSlots& hostLookupSlots();

// Runs fn on a thread of its own, once a slot of slots is free, and waits for it or for ctx,
// whichever ends first. A lookup that outlives ctx finishes in the background, still holding
// its slot, and its result is dropped.
template <class T>
base::Result<T> bounded(const base::Context& ctx, lookupSlots& slots,
                        std::function<base::Result<T>()> fn) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (auto err = slots.Acquire(ctx)) return std::unexpected(err);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
  };
  auto st = std::make_shared<State>();
  std::thread([st, &slots, fn = std::move(fn)] {
    auto r = fn();
    slots.Release();
    std::lock_guard lk(st->mu);
    st->result = std::move(r);
    st->cv.notify_all();
  }).detach();
  auto stop = base::AfterFunc(ctx, [st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->result.has_value() || ctx.Err(); });
  std::optional<base::Result<T>> r = std::move(st->result);
  lk.unlock();
  stop();
  if (r) return std::move(*r);
  return std::unexpected(ctx.Err());
}

}  // namespace detail

// Sends a DNS message to the host's own name servers as it is and returns their reply as it
// is; the call ends when ctx does.
class rawHostResolver {
 public:
  virtual ~rawHostResolver() = default;
  virtual base::Result<std::string> Send(const base::Context& ctx,
                                         std::span<const uint8_t> query) = 0;
};

// The system's stub resolver (res_nsend: UDP, TCP when the answer is truncated), over the name
// servers of the system's configuration or, when servers is not empty, over those IPv4 servers.
// Lookups share the slots of the host lookups.
std::unique_ptr<rawHostResolver> newSystemRawResolver(std::vector<base::netip::AddrPort> servers);

// Answers a peer's query from this node's upstream name servers (r; null: the system's): the
// query goes out as it came and the reply comes back unchanged, with the upstream's TTLs and
// records of every type. A name allowName rejects gets REFUSED; a query that does not parse, or
// is not a plain query (opcode 0) of one question with no answer or authority records, fails
// with "bad query".
base::Result<std::string> forwardPeerDNSQuery(const base::Context& ctx,
                                              std::span<const uint8_t> query,
                                              const DNSNameFilter& allowName,
                                              rawHostResolver* r = nullptr);

// The reply record for query (header and first question, no answer); none when the query does
// not parse, is a response or has no question.
std::optional<response> parseExitNodeQuery(std::span<const uint8_t> query);

// Answers resp's question through r (null: the system's resolver) and writes the reply.
base::Result<std::string> handleExitNodeDNSQueryWithNetPkg(const base::Context& ctx,
                                                           const types::logger::Logf& logf,
                                                           hostResolver* r, response& resp);

// The address text that a reverse name (".in-addr.arpa." or the 73-byte ".ip6.arpa." form)
// names, and whether name is one.
std::pair<std::string, bool> unARPA(std::string_view name);

}  // namespace net::dns::resolver
