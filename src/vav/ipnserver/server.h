// The VAV server: the daemon's HTTP/1.1 server on the LocalAPI pipe. It identifies the caller of
// each connection, admits one Windows user at a time (LocalSystem beside anyone), tells the
// backend who its current user is, and hands LocalAPI requests to the LocalAPI frame. Beside the
// LocalAPI it answers a readiness probe, an HTML status page and a CONNECT tunnel to the log host,
// and it stops listening when the LocalAPI publishes a `Shutdown` event.
//
//   auto srv = ipnserver::New(logf, logID, bus, netMon);
//   std::thread run([&] { srv->Run(ctx, *listener); });
//   ...build the backend...
//   srv->SetLocalBackend(lb);
//
// Lock order: the server's mu_, then the backend's lock. The backend never calls into the server
// while holding its own lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"
#include "vav/ipnauth/ipnauth.h"

namespace base::http {
class Server;
}
namespace ipnlocal {
class LocalBackend;
}
namespace net::netmon {
class Monitor;
}
namespace util::eventbus {
class Bus;
}

namespace ipnserver {

class actor;

// A set of tasks waiting for one condition; each waiter has a private cancellable context whose
// end is its ready signal.
class waiterSet {
 public:
  // Registers a waiter on a child of ctx under mu. Returns the ready signal (the child context,
  // which ends when the waiter is woken or ctx ends) and the clean-up that forgets the waiter
  // (taking mu) and cancels the child.
  std::pair<base::Context, std::function<void()>> add(base::Mutex& mu, const base::Context& ctx);
  // Wakes every registered waiter; mu held. Waiters remove themselves through their clean-up.
  void wakeAll();

 private:
  friend struct ServerTestPeer;
  // Handle -> cancel function; guarded by the mutex handed to add (the server's mu_).
  std::map<uint64_t, base::CancelFunc> waiters_;
  uint64_t next_ = 0;
};

class Server {
 public:
  // Use New.
  Server(types::logger::Logf logf, types::logid::PublicID backendLogID,
         std::shared_ptr<util::eventbus::Bus> bus, std::shared_ptr<net::netmon::Monitor> netMon);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTP/1.1 on ln until ln is closed: by a `Shutdown` event, by the end of ctx, or by
  // Run returning. Returns ctx's error when ctx has ended, else the serving error; on the way out
  // shuts the backend (if set) down. Connections already open are left to end by themselves.
  base::Error Run(const base::Context& ctx, base::net::Listener& ln);

  // Publishes the backend and wakes every request waiting for it. A null backend ("nil
  // LocalBackend") or a second call ("already set") stops the process.
  void SetLocalBackend(std::shared_ptr<ipnlocal::LocalBackend> lb);

  // The HTML status page of the backend's full status; also mounted on the debug server.
  void ServeHTMLStatus(base::http::ResponseWriter& w, base::http::Request& r);

  // The HTTP handler of every request on the pipe (exposed for the debug server and tests).
  void serveHTTP(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  friend struct ServerTestPeer;

  // Builds the per-connection context holding the caller's actor (or the identity error).
  base::Context contextWithActor(const base::Context& ctx, base::net::Conn& c);
  // The backend, or null when the context ends first.
  std::shared_ptr<ipnlocal::LocalBackend> awaitBackend(const base::Context& ctx);
  // The backend; stops the process when it is not set yet.
  ipnlocal::LocalBackend& mustBackend();
  // Admits a request for a; returns the release function to run when the request ends, or the
  // refusal (an inUseOtherUser error for another user holding the daemon).
  base::Result<std::function<void()>> addActiveHTTPRequest(
      const base::http::Request* req, const std::shared_ptr<vav::ipnauth::Actor>& a);
  // The identity check of admission, mu_ held: null admits a's requests now. The refusal names
  // no account, so that no user-name look-up runs under the lock every request takes; *holder
  // (when given) is set to the actor whose requests hold the daemon, or left null when the
  // backend refuses.
  base::Error checkConnIdentityLocked(vav::ipnauth::Actor& a,
                                      std::shared_ptr<vav::ipnauth::Actor>* holder = nullptr);
  // The text of checkConnIdentityLocked's refusal for a's caller, naming who holds the daemon;
  // mu_ not held.
  base::Error describeRefusal(vav::ipnauth::Actor& a,
                              const std::shared_ptr<vav::ipnauth::Actor>& holder,
                              const base::Error& refusal);
  // Holds a refused watcher until a would be admitted or ctx ends.
  base::Error blockWhileIdentityInUse(const base::Context& ctx, vav::ipnauth::Actor& a);
  // GET /server-status.
  void serveServerStatus(base::http::ResponseWriter& w, base::http::Request& r);
  // CONNECT to the log host on port 443.
  void handleProxyConnectConn(base::http::ResponseWriter& w, base::http::Request& r);

  // Field order as documented: lb_ is set once by SetLocalBackend, then read without a lock.
  syncs::AtomicValue<std::shared_ptr<ipnlocal::LocalBackend>> lb_;
  types::logger::Logf logf_;
  std::shared_ptr<util::eventbus::Bus> bus_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  types::logid::PublicID backendLogID_;

  // Bounds of the connections Run serves, so that one local user cannot use up the daemon's
  // descriptors and threads. They never cut a request that is being served (a VAV-bus watch
  // runs for hours): the timeouts end a connection that sends no complete request header in
  // time, or none at all after its last request; the count refuses a user's connections beyond
  // it at accept. LocalSystem's connections are not counted. Tests shorten them before Run.
  struct connBounds {
    base::Duration readHeader = 10 * base::Second;  // from a request's first byte to its header
    base::Duration idle = 120 * base::Second;       // between requests of a kept connection
    int perUser = 64;                               // open connections of one user
  } bounds_;

  base::Mutex mu_;  // guards activeReqs_, backendWaiter_ and zeroReqWaiter_
  // One entry per admitted request still in flight: the actor admitted for it.
  std::map<const base::http::Request*, std::shared_ptr<vav::ipnauth::Actor>> activeReqs_;
  waiterSet backendWaiter_;  // tasks waiting for SetLocalBackend
  waiterSet zeroReqWaiter_;  // tasks waiting for activeReqs_ to empty
  // The HTTP servers of Run's calls, kept past Run for the connections still open; guarded by
  // mu_. Declared last: they go first, while what their handlers use is still there.
  std::vector<std::shared_ptr<base::http::Server>> servers_;
};

// A server with the daemon's logger, public log id, bus and network monitor; a null monitor
// stops the process with "nil netMon".
std::unique_ptr<Server> New(types::logger::Logf logf, types::logid::PublicID backendLogID,
                            std::shared_ptr<util::eventbus::Bus> bus,
                            std::shared_ptr<net::netmon::Monitor> netMon);

// Whether err (or an error it wraps) is an admission refusal because another user holds the
// daemon.
bool IsInUseOtherUserError(const base::Error& err);

}  // namespace ipnserver
