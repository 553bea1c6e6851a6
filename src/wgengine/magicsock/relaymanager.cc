// The relay manager's run loop, its candidate servers, endpoint allocation, the arbitration of
// new server endpoints, the bind handshake and the registry of relay servers' disco state.
#include "wgengine/magicsock/relaymanager.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/workerpool.h"

namespace wgengine::magicsock {

namespace {

using types::key::DiscoPublic;
using types::key::NodePublic;

// An allocation is given up after this; its request is sent again once, at the resend time.
constexpr base::Duration allocGiveUp = 10 * base::Second;
// Falls early in the ten seconds, which leaves seven for an answer to the second request.
constexpr base::Duration allocResend = 3 * base::Second;
// A bind handshake runs at most this long (or the endpoint's bind lifetime when shorter).
constexpr base::Duration maxHandshakeDuration = 30 * base::Second;
// Pings sent per handshake.
constexpr size_t maxHandshakePings = 10;
// The wire MTU recorded for a relay path.
constexpr uint32_t relayPathWireMTU = 1360;

// Two records are the same only if all three fields match. A server with a new disco key or home
// region therefore counts as a different entry in the containers that use this order.
struct serverLess {
  bool operator()(const candidatePeerRelay& a, const candidatePeerRelay& b) const {
    if (a.nodeKey != b.nodeKey) return a.nodeKey < b.nodeKey;
    if (a.discoKey != b.discoKey) return a.discoKey < b.discoKey;
    return a.varuHomeRegionID < b.varuHomeRegionID;
  }
};

// Gives the same array whichever way round the keys come, so pairs can be compared directly: (a,
// b) and (b, a) both yield the smaller key first.
std::array<DiscoPublic, 2> sortedKeys(const DiscoPublic& a, const DiscoPublic& b) {
  if (b < a) return {b, a};
  return {a, b};
}

}  // namespace

// The peer endpoint with its best address when the request was made.
struct endpointWithLastBest {
  std::shared_ptr<endpoint> ep;
  // A snapshot from the time of the request. It is not read again, so the endpoint may have moved
  // to another address by the time an allocation ends.
  addrQuality lastBest;
  bool lastBestIsTrusted = false;
};

struct relayEndpointAllocWork;
struct relayHandshakeWork;

// The event holds a reference to its work, and the work's doneCh may hold the event. The two keep
// each other alive until the event is taken out of doneCh.
struct relayEndpointAllocWorkDoneEvent {
  std::shared_ptr<relayEndpointAllocWork> work;
  disco::UDPRelayEndpoint allocated;  // all zero when nothing was allocated
};

// One request to one server on behalf of one endpoint. The run loop fills it in before the worker
// starts, and from then on the two meet only through the channels and the context.
struct relayEndpointAllocWork {
  endpointWithLastBest wlb;
  std::array<DiscoPublic, 2> discoKeys;  // smaller first
  // The same keys as discoKeys, in the form that indexes the routing map, so the entry can be
  // found again on removal.
  types::key::SortedPairOfDiscoPublic pair;
  candidatePeerRelay server;
  // Goes out in the request and must come back in the response; a response with another value is
  // dropped.
  uint32_t allocGen = 0;
  // Unbuffered, so a send completes only while the worker is in its Select. A sender must watch
  // doneCh as well, or it would block on a worker that has finished.
  base::Chan<disco::AllocateUDPRelayEndpointResponse> rxDiscoMsgCh;
  // Has room for one event, so the worker can leave its result without waiting. The run loop takes
  // it from here while it is busy with this very work and not receiving from its queues.
  base::Chan<relayEndpointAllocWorkDoneEvent> doneCh{1};
  base::Context ctx;
  base::CancelFunc cancel;
};

struct relayDiscoMsgEvent {
  disco::Message msg;
  // Used to match allocation responses only. The other messages are matched by disco key, address
  // and VNI.
  NodePublic relayServerNodeKey;
  DiscoPublic disco;
  base::netip::AddrPort from;
  uint32_t vni = 0;  // 24-bit value; 0 when not relayed
};

struct relayEndpointHandshakeWorkDoneEvent {
  std::shared_ptr<relayHandshakeWork> work;
  // Set only when a pong to one of this handshake's own pings came back. Left empty on timeout, on
  // cancellation or if the handshake could not start; latency has no meaning then.
  std::optional<base::netip::AddrPort> pongReceivedFrom;
  base::Duration latency;
};

// One bind handshake with one server for one endpoint. As with allocation work, the run loop keeps
// the indexes and the worker reports through doneCh and the shared queue.
struct relayHandshakeWork {
  endpointWithLastBest wlb;
  disco::UDPRelayEndpoint se;
  candidatePeerRelay server;  // zero when the endpoint came from a peer
  uint32_t handshakeGen = 0;
  base::Chan<relayDiscoMsgEvent> rxDiscoMsgCh;
  base::Chan<relayEndpointHandshakeWorkDoneEvent> doneCh{1};
  base::Context ctx;
  base::CancelFunc cancel;
};

// Comes either from a finished allocation, with server set, or from a peer's message, with server
// left zero. The handler uses that difference to decide whether the peer still has to be told.
struct newRelayServerEndpointEvent {
  endpointWithLastBest wlb;
  disco::UDPRelayEndpoint se;
  candidatePeerRelay server;
};

struct varuHomeChangeEvent {
  NodePublic nodeKey;
  uint16_t regionID = 0;
};

using serverDiscoVNI = std::pair<DiscoPublic, uint32_t>;
using addrPortVNI = std::pair<base::netip::AddrPort, uint32_t>;

// A relay server's disco state while handshakes with it are active.
struct relayHandshakeDiscoInfo {
  // The pointers serve only as identities to count users by and are not followed. Being a set, it
  // counts the same work once.
  std::set<relayHandshakeWork*> work;
  // Null while no shared key could be computed, even though handshakes are registered.
  std::shared_ptr<const relayDiscoInfo> di;
  DiscoPublic ownKey;  // this node's disco key the shared key was made with
};

// A single run loop owns the maps below and changes them without a lock; other threads reach them
// by handing an event to an input queue. The loop starts on demand and ends when no allocation or
// handshake is left, but the maps stay for the next one. The object is held by shared_ptr because
// its tasks keep a reference to it.
struct relayManager::state : std::enable_shared_from_this<relayManager::state> {
  // Puts in the token that stands for "no loop running", so the first event can start one.
  explicit state(EndpointHost* c) : c(c) { runLoopStoppedCh.TrySend(std::monostate{}); }

  EndpointHost* const c;
  // A copy of the run loop's knowledge for other threads. It may lag, because a hand-in returns
  // once its event is taken, not once it is handled.
  std::atomic<bool> hasPeerRelayServers{false};

  // Owned by the run loop.
  std::map<NodePublic, candidatePeerRelay> serversByNodeKey;
  // Allocation work is indexed twice: by endpoint and server for cancelling, and by server and key
  // pair for routing responses. Both entries are removed together. Inner maps that become empty
  // must go too, because a present endpoint is read as work in progress.
  std::map<endpoint*,
           std::map<candidatePeerRelay, std::shared_ptr<relayEndpointAllocWork>, serverLess>>
      allocWorkByCandidatePeerRelayByEndpoint;
  std::map<NodePublic, std::unordered_map<types::key::SortedPairOfDiscoPublic,
                                          std::shared_ptr<relayEndpointAllocWork>>>
      allocWorkByDiscoKeysByServerNodeKey;
  // Holds at most one handshake per endpoint and server disco key.
  std::map<endpoint*, std::map<DiscoPublic, std::shared_ptr<relayHandshakeWork>>>
      handshakeWorkByServerDiscoByEndpoint;
  std::map<serverDiscoVNI, std::shared_ptr<relayHandshakeWork>> handshakeWorkByServerDiscoVNI;
  // The address and VNI a handshake's challenge came from. The entry and its mirror in
  // addrPortVNIToHandshakeWork are made together and erased together. The raw pointer stays valid
  // because the mirror holds a shared one.
  std::map<relayHandshakeWork*, addrPortVNI> handshakeWorkAwaitingPong;
  std::map<addrPortVNI, std::shared_ptr<relayHandshakeWork>> addrPortVNIToHandshakeWork;
  uint32_t handshakeGeneration = 0;
  uint32_t allocGeneration = 0;

  // The eleven input queues, all unbuffered.
  base::Chan<endpointWithLastBest> startDiscoveryCh;
  base::Chan<relayEndpointAllocWorkDoneEvent> allocateWorkDoneCh;
  base::Chan<relayEndpointHandshakeWorkDoneEvent> handshakeWorkDoneCh;
  base::Chan<std::shared_ptr<endpoint>> cancelWorkCh;
  base::Chan<newRelayServerEndpointEvent> newServerEndpointCh;
  base::Chan<relayDiscoMsgEvent> rxDiscoMsgCh;
  // An absent value clears the set of servers, while a present vector replaces it.
  base::Chan<std::optional<std::vector<candidatePeerRelay>>> serversCh;
  base::Chan<candidatePeerRelay> serverUpsertCh;
  base::Chan<NodePublic> serverRemoveCh;
  base::Chan<base::Chan<std::vector<candidatePeerRelay>>> getServersCh;
  base::Chan<varuHomeChangeEvent> varuHomeChangeCh;

  // A lock instead of run loop ownership, because handshake workers and callers of discoInfo use
  // the map from their own threads.
  base::Mutex discoInfoMu;  // guards discoInfoByServerDisco
  std::unordered_map<DiscoPublic, relayHandshakeDiscoInfo> discoInfoByServerDisco;

  // Holds one token while no run loop is running.
  base::Chan<std::monostate> runLoopStoppedCh{1};

  // Tasks started and not yet ended, so the owner can wait for them before it goes.
  std::mutex tasksMu;  // guards tasks
  std::condition_variable tasksDone;
  int tasks = 0;

  // Runs fn on the shared pool (blocking tasks: the run loop, allocation and handshake work).
  void goBlocking(std::function<void()> fn) {
    // Counted before it is submitted, so a waiter cannot see zero while a task is still queued.
    // The self reference lets fn use a plain this for as long as it runs.
    begin();
    base::SharedPool().Submit([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->end();
    });
  }
  // Runs fn as a short host task (sends, calls into endpoints).
  void goShort(std::function<void()> fn) {
    // Keeps the run loop from waiting on sends and on calls into endpoints. Tasks started one
    // after another are not promised to run in that order, so sends that must stay in order belong
    // in one task.
    begin();
    c->goTask([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->end();
    });
  }
  void begin() {
    std::lock_guard lk(tasksMu);
    tasks++;
  }
  void end() {
    std::lock_guard lk(tasksMu);
    if (--tasks == 0) tasksDone.notify_all();
  }
  // Waits up to d for every task to end; reports whether they did.
  bool waitTasksFor(base::Duration d) {
    // Returns true at once when nothing is running; false means that d passed with tasks still
    // counted.
    std::unique_lock lk(tasksMu);
    return tasksDone.wait_for(lk, std::chrono::nanoseconds(d.Nanoseconds()),
                              [&] { return tasks == 0; });
  }

  // Hands ev to ch, starting the run loop when none runs; gives up when ctx (if any) is done.
  template <class T>
  void inputEvent(const base::Context* ctx, const base::Chan<T>& ch, const T& ev);
  void runLoop();

  void allocateAllServersRunLoop(const endpointWithLastBest& wlb);
  void allocateServerEndpoint(std::shared_ptr<relayEndpointAllocWork> w);
  void sendAllocRequest(const relayEndpointAllocWork& w);
  void handleAllocWorkDoneRunLoop(const relayEndpointAllocWorkDoneEvent& done);
  void handleNewServerEndpointRunLoop(const newRelayServerEndpointEvent& ev);
  void stopWorkRunLoop(endpoint* ep);
  void handleRxDiscoMsgRunLoop(const relayDiscoMsgEvent& ev);
  void deliverToHandshake(const std::shared_ptr<relayHandshakeWork>& w,
                          const relayDiscoMsgEvent& ev);
  void handleHandshakeWorkDoneRunLoop(const relayEndpointHandshakeWorkDoneEvent& done);
  void cancelAndReapHandshake(const std::shared_ptr<relayHandshakeWork>& w);
  void publishHasServers() { hasPeerRelayServers.store(!serversByNodeKey.empty()); }

  void handshakeServerEndpoint(std::shared_ptr<relayHandshakeWork> w);
  void sendCallMeMaybeVia(std::shared_ptr<endpoint> ep, disco::UDPRelayEndpoint se);

  void ensureDiscoInfoFor(relayHandshakeWork* w);
  void derefDiscoInfoFor(relayHandshakeWork* w);
  std::shared_ptr<const relayDiscoInfo> discoInfo(const DiscoPublic& serverDisco);

  template <class... A>
  void dlogAlloc(const relayEndpointAllocWork& w, std::string_view format, const A&... args);
  template <class... A>
  void dlogHandshake(const relayHandshakeWork& w, std::string_view format, const A&... args);
};

// Blocks until a run loop takes ev. Each round either delivers the event or takes the stopped
// token, starts a loop and tries again. There is a single token, so two callers cannot start two
// loops. It must not be called on the run loop itself, which could not receive while waiting here.
template <class T>
void relayManager::state::inputEvent(const base::Context* ctx, const base::Chan<T>& ch,
                                     const T& ev) {
  // A cancelled hand-in is dropped before it can start a run loop that would have nothing to do.
  if (ctx && ctx->Err()) return;
  bool started = false;
  auto startLoop = [&](std::monostate, bool) {
    started = true;
    goBlocking([this] { runLoop(); });
  };
  // done is set by the Select callbacks.
  bool done = false;
  while (!done) {
    // A worker passes its own context. If its work is cancelled, it has already left the result in
    // doneCh, so giving up the hand-in loses nothing.
    if (ctx) {
      bool dropped = false;
      base::Select(base::Send(ch, ev, [&] { done = true; }),
                   base::Recv(runLoopStoppedCh, startLoop), base::OnDone(*ctx, [&] {
                     done = true;
                     dropped = true;
                   }));
      // A loop this hand-in started waits for an event before it looks at its work; give it
      // one, so that it ends when there is none.
      if (dropped && started) {
        // Nobody reads this reply, so it needs room for one value or the loop would block on
        // answering. The nested call has no context and cannot get here again.
        base::Chan<std::vector<candidatePeerRelay>> reply(1);
        inputEvent(nullptr, getServersCh, reply);
      }
    } else {
      base::Select(base::Send(ch, ev, [&] { done = true; }),
                   base::Recv(runLoopStoppedCh, startLoop));
    }
  }
}

// Handles one event completely before it takes the next, so the handlers need no locks among
// themselves. A loop deals with at least one event before it may end.
void relayManager::state::runLoop() {
  for (;;) {
    base::Select(
        base::Recv(startDiscoveryCh,
                   [&](endpointWithLastBest wlb, bool) {
                     endpoint* ep = wlb.ep.get();
                     // An endpoint with work under way is left alone, so repeated requests do not
                     // start a second round of allocations.
                     if (allocWorkByCandidatePeerRelayByEndpoint.contains(ep) ||
                         handshakeWorkByServerDiscoByEndpoint.contains(ep)) {
                       return;
                     }
                     allocateAllServersRunLoop(wlb);
                   }),
        base::Recv(allocateWorkDoneCh,
                   [&](relayEndpointAllocWorkDoneEvent d, bool) { handleAllocWorkDoneRunLoop(d); }),
        base::Recv(handshakeWorkDoneCh, [&](relayEndpointHandshakeWorkDoneEvent d,
                                            bool) { handleHandshakeWorkDoneRunLoop(d); }),
        base::Recv(cancelWorkCh,
                   [&](std::shared_ptr<endpoint> ep, bool) { stopWorkRunLoop(ep.get()); }),
        base::Recv(newServerEndpointCh, [&](newRelayServerEndpointEvent ev,
                                            bool) { handleNewServerEndpointRunLoop(ev); }),
        base::Recv(rxDiscoMsgCh, [&](relayDiscoMsgEvent ev, bool) { handleRxDiscoMsgRunLoop(ev); }),
        base::Recv(serversCh,
                   [&](std::optional<std::vector<candidatePeerRelay>> set, bool) {
                     if (!set) {
                       serversByNodeKey.clear();
                     } else {
                       // Compares whole records: a server whose disco key changed is removed here
                       // and put back with its new data by the loop below.
                       std::set<candidatePeerRelay, serverLess> want(set->begin(), set->end());
                       for (auto it = serversByNodeKey.begin(); it != serversByNodeKey.end();) {
                         if (!want.contains(it->second)) {
                           it = serversByNodeKey.erase(it);
                         } else {
                           ++it;
                         }
                       }
                       for (const auto& s : *set) serversByNodeKey[s.nodeKey] = s;
                     }
                     publishHasServers();
                   }),
        base::Recv(serverUpsertCh,
                   [&](candidatePeerRelay s, bool) {
                     serversByNodeKey[s.nodeKey] = s;
                     publishHasServers();
                   }),
        base::Recv(serverRemoveCh,
                   [&](NodePublic k, bool) {
                     // Allocations already running for the removed server carry on, since each
                     // work has its own copy of the record.
                     if (serversByNodeKey.erase(k)) publishHasServers();
                   }),
        base::Recv(getServersCh,
                   [&](base::Chan<std::vector<candidatePeerRelay>> reply, bool) {
                     std::vector<candidatePeerRelay> out;
                     for (const auto& [_, s] : serversByNodeKey) out.push_back(s);
                     // Waits if the channel is full or unbuffered, and the whole loop with it.
                     // Callers therefore pass a channel with room for one value.
                     reply.Send(std::move(out));
                   }),
        base::Recv(varuHomeChangeCh, [&](varuHomeChangeEvent ev, bool) {
          // A server not in the set is ignored. Requests already under way, including their
          // resend, keep the region they were started with.
          auto it = serversByNodeKey.find(ev.nodeKey);
          if (it != serversByNodeKey.end()) it->second.varuHomeRegionID = ev.regionID;
        }));
    // Checked after every event, also one that started nothing: a query to an idle manager starts
    // a loop, gets its answer and lets the loop end.
    if (allocWorkByCandidatePeerRelayByEndpoint.empty() &&
        handshakeWorkByServerDiscoByEndpoint.empty()) {
      // From here on another thread may take the token and start the next loop, so no map may be
      // touched after this send.
      runLoopStoppedCh.Send(std::monostate{});
      return;
    }
  }
}

template <class... A>
void relayManager::state::dlogAlloc(const relayEndpointAllocWork& w, std::string_view format,
                                    const A&... args) {
  // Returns before any formatting, so the detail lines cost little while debug logging is off.
  if (!c->debugLogging()) return;
  std::string msg = base::Sprintf(format, args...);
  // msg is passed as an argument, so a percent sign in it is not read as a directive a second
  // time.
  c->logf()("%s node=%v relay=%v allocGen=%d disco[0]=%v disco[1]=%v", msg,
            w.wlb.ep->publicKey.ShortString(), w.server.nodeKey.ShortString(), w.allocGen,
            w.discoKeys[0].ShortString(), w.discoKeys[1].ShortString());
}

template <class... A>
void relayManager::state::dlogHandshake(const relayHandshakeWork& w, std::string_view format,
                                        const A&... args) {
  if (!c->debugLogging()) return;
  std::string msg = base::Sprintf(format, args...);
  // A zero server means the endpoint came from the peer, so there is no server node key to print.
  std::string relay = w.server == candidatePeerRelay{} ? std::string("from-call-me-maybe-via")
                                                       : w.server.nodeKey.ShortString();
  c->logf()("%s node=%v relay=%v handshakeGen=%d disco[0]=%v disco[1]=%v", msg,
            w.wlb.ep->publicKey.ShortString(), relay, w.handshakeGen,
            w.se.ClientDisco[0].ShortString(), w.se.ClientDisco[1].ShortString());
}

// --- Allocation.

void relayManager::state::allocateAllServersRunLoop(const endpointWithLastBest& wlb) {
  // With no servers, or below with no known disco key for the peer, nothing is started. The
  // endpoint stays without work, so a later discovery request can try again.
  if (serversByNodeKey.empty()) return;
  auto di = wlb.ep->disco.Load();
  if (!di) return;
  auto keys = sortedKeys(c->discoPublic(), di->key());
  auto pair = types::key::NewSortedPairOfDiscoPublic(keys[0], keys[1]);
  for (const auto& [nk, server] : serversByNodeKey) {
    auto& byPair = allocWorkByDiscoKeysByServerNodeKey[nk];
    // An endpoint with work of its own was turned away earlier, so a pair found here belongs to
    // another endpoint. Responses are routed by server and pair only, so two such works could not
    // be told apart, and this server is skipped.
    if (byPair.contains(pair)) {
      c->logf()(
          "[unexpected] magicsock: relayManager: suspected disco key collision on server %v "
          "for keys: %v",
          nk.ShortString(), pair.String());
      continue;
    }
    auto w = std::make_shared<relayEndpointAllocWork>();
    w->wlb = wlb;
    w->discoKeys = keys;
    w->pair = pair;
    w->server = server;
    std::tie(w->ctx, w->cancel) = base::WithCancel(base::Background());
    byPair[pair] = w;
    // The server record is the key here, and handleAllocWorkDoneRunLoop finds the entry again
    // through the unchanged copy in w->server.
    allocWorkByCandidatePeerRelayByEndpoint[wlb.ep.get()][server] = w;
    // Assigned before the task starts, because the worker reads it without a lock.
    w->allocGen = ++allocGeneration;  // wraps from 0xFFFFFFFF to 0
    goBlocking([this, w] { allocateServerEndpoint(w); });
  }
}

void relayManager::state::sendAllocRequest(const relayEndpointAllocWork& w) {
  disco::AllocateUDPRelayEndpointRequest req;
  req.ClientDisco = w.discoKeys;
  req.Generation = w.allocGen;
  // The port field carries the server's home region ID, not a UDP port: region 5 gives port 5 on
  // the fixed address.
  epAddr dst{base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), w.server.varuHomeRegionID), {}};
  auto self = shared_from_this();
  // The task may run after the work has ended, so it gets its own copies and does not keep the
  // work alive.
  NodePublic nk = w.server.nodeKey;
  DiscoPublic dk = w.server.discoKey;
  auto ep = w.wlb.ep;
  auto server = w.server;
  auto keys = w.discoKeys;
  auto gen = w.allocGen;
  goShort([self, dst, nk, dk, req, ep, server, keys, gen] {
    (void)self->c->sendDiscoAllocateUDPRelayEndpointRequest(dst, nk, dk, req,
                                                            discoLogLevel::discoVerboseLog);
    // Filled with just the fields that dlogAlloc reads.
    relayEndpointAllocWork w;
    w.wlb.ep = ep;
    w.server = server;
    w.discoKeys = keys;
    w.allocGen = gen;
    self->dlogAlloc(w, "[v1] magicsock: relayManager: sent alloc request");
  });
}

// Sends the request at once and again after three seconds, then ends on a matching response, on
// cancellation or after ten seconds. Without a matching response, allocated stays zero, which the
// run loop takes as "nothing allocated".
void relayManager::state::allocateServerEndpoint(std::shared_ptr<relayEndpointAllocWork> w) {
  sendAllocRequest(*w);
  base::Timer giveUp = c->clock().NewTimer(allocGiveUp);
  base::Timer resend = c->clock().NewTimer(allocResend);
  // Kept in a variable so that it can be swapped for a nil channel after the resend; a nil
  // channel's case in a Select does not fire.
  base::Chan<base::Time> resendC = resend.C();
  relayEndpointAllocWorkDoneEvent done{w, {}};
  for (bool fin = false; !fin;) {
    base::Select(
        base::OnDone(w->ctx,
                     [&] {
                       dlogAlloc(*w, "[v1] magicsock: relayManager: alloc request canceled");
                       fin = true;
                     }),
        base::Recv(giveUp.C(),
                   [&](base::Time, bool) {
                     dlogAlloc(*w, "[v1] magicsock: relayManager: alloc request timed out");
                     fin = true;
                   }),
        base::Recv(resendC,
                   [&](base::Time, bool) {
                     sendAllocRequest(*w);
                     resendC = base::Chan<base::Time>::Nil();  // once only
                   }),
        base::Recv(w->rxDiscoMsgCh, [&](disco::AllocateUDPRelayEndpointResponse r, bool) {
          // A response counts only if it repeats this request's generation and both keys, in
          // either order. Anything else, such as a late answer to an earlier request, is dropped
          // and the timers run on.
          if (r.Generation != w->allocGen ||
              sortedKeys(r.ClientDisco[0], r.ClientDisco[1]) != w->discoKeys) {
            return;
          }
          dlogAlloc(*w, "[v1] magicsock: relayManager: got alloc response");
          done.allocated = static_cast<const disco::UDPRelayEndpoint&>(r);
          fin = true;
        }));
  }
  giveUp.Stop();
  resend.Stop();
  // doneCh comes first. A run loop that is just handing this work a message waits for either the
  // worker or doneCh and receives nothing else, so in the opposite order the two would wait for
  // each other.
  w->doneCh.TrySend(done);
  inputEvent(&w->ctx, allocateWorkDoneCh, done);
  // Comes last because the hand-in above gives up as soon as the context is done.
  w->cancel();
}

void relayManager::state::handleAllocWorkDoneRunLoop(const relayEndpointAllocWorkDoneEvent& done) {
  const auto& w = done.work;
  endpoint* ep = w->wlb.ep.get();
  auto byEP = allocWorkByCandidatePeerRelayByEndpoint.find(ep);
  if (byEP == allocWorkByCandidatePeerRelayByEndpoint.end()) return;
  auto it = byEP->second.find(w->server);
  // The same completion can arrive twice, through doneCh and through the shared queue. The first
  // removes the work; the second finds nothing, or a newer work for the same server, and must
  // leave that alone.
  if (it == byEP->second.end() || it->second != w) return;
  byEP->second.erase(it);
  if (byEP->second.empty()) allocWorkByCandidatePeerRelayByEndpoint.erase(byEP);
  w->doneCh.TryRecv();  // the copy there refers to the work itself
  auto byServer = allocWorkByDiscoKeysByServerNodeKey.find(w->server.nodeKey);
  if (byServer != allocWorkByDiscoKeysByServerNodeKey.end()) {
    byServer->second.erase(w->pair);
    if (byServer->second.empty()) allocWorkByDiscoKeysByServerNodeKey.erase(byServer);
  }
  if (done.allocated.ServerDisco.IsZero()) return;
  // Continues within the same event, so the handshake is registered before the loop checks whether
  // any work is left.
  handleNewServerEndpointRunLoop(newRelayServerEndpointEvent{w->wlb, done.allocated, w->server});
}

// --- New server endpoints and work cancellation.

void relayManager::state::cancelAndReapHandshake(const std::shared_ptr<relayHandshakeWork>& w) {
  // The wait is short: the worker leaves its Select on cancellation and fills doneCh before it
  // does anything that waits for the run loop. The event is handled like any other completion, so
  // a pong that came in just before the cancellation still reaches the endpoint.
  w->cancel();
  auto done = w->doneCh.Recv();
  if (done) handleHandshakeWorkDoneRunLoop(*done);
}

void relayManager::state::handleNewServerEndpointRunLoop(const newRelayServerEndpointEvent& ev) {
  const auto& se = ev.se;
  if (se.ServerDisco.IsZero()) {
    c->logf()("magicsock: relayManager: ignoring relay server endpoint with zero ServerDisco");
    return;
  }
  endpoint* ep = ev.wlb.ep.get();
  // The work found by server and VNI may belong to another endpoint.
  if (auto it = handshakeWorkByServerDiscoVNI.find({se.ServerDisco, se.VNI});
      it != handshakeWorkByServerDiscoVNI.end()) {
    // The larger LamportID is the newer offer. If the running handshake has 5, an offer with 5 or
    // less is ignored, and one with 6 cancels the handshake and takes its place.
    if (it->second->se.LamportID >= se.LamportID) return;
    // Copied out of the map, because reaping erases the entry that it points to.
    auto w = it->second;
    cancelAndReapHandshake(w);
  }
  // Looked up only now, because the step above may have removed this endpoint's handshake. This
  // finds one with the same server under a different VNI.
  if (auto byEP = handshakeWorkByServerDiscoByEndpoint.find(ep);
      byEP != handshakeWorkByServerDiscoByEndpoint.end()) {
    if (auto it = byEP->second.find(se.ServerDisco); it != byEP->second.end()) {
      if (it->second->se.LamportID >= se.LamportID) return;
      auto w = it->second;
      cancelAndReapHandshake(w);
    }
  }
  // Only an endpoint allocated by this node is announced to the peer; one that the peer sent is
  // not echoed back. This comes before the check below, so the peer is told even if this side
  // needs no handshake.
  if (ev.server.isValid()) {
    auto self = shared_from_this();
    auto epp = ev.wlb.ep;
    auto sec = se;
    goShort([self, epp, sec] { self->sendCallMeMaybeVia(epp, sec); });
  }
  // The endpoint already uses this server and VNI as its best path, so another handshake would
  // gain nothing.
  const auto& lb = ev.wlb.lastBest;
  if (lb.vni.IsSet() && lb.relayServerDisco == se.ServerDisco && lb.vni.Get() == se.VNI &&
      ev.wlb.lastBestIsTrusted) {
    return;
  }
  auto w = std::make_shared<relayHandshakeWork>();
  w->wlb = ev.wlb;
  w->se = se;
  w->server = ev.server;
  std::tie(w->ctx, w->cancel) = base::WithCancel(base::Background());
  handshakeWorkByServerDiscoByEndpoint[ep][se.ServerDisco] = w;
  handshakeWorkByServerDiscoVNI[{se.ServerDisco, se.VNI}] = w;
  // Generation 0 is never given out: the relay server ignores binds with it.
  handshakeGeneration++;
  // After 0xFFFFFFFF the increment gives 0, which becomes 1 here.
  if (handshakeGeneration == 0) handshakeGeneration = 1;
  w->handshakeGen = handshakeGeneration;
  goBlocking([this, w] { handshakeServerEndpoint(w); });
}

void relayManager::state::stopWorkRunLoop(endpoint* ep) {
  if (auto byEP = allocWorkByCandidatePeerRelayByEndpoint.find(ep);
      byEP != allocWorkByCandidatePeerRelayByEndpoint.end()) {
    // A copy, because each completion erases from the live map and the last one removes the inner
    // map itself. Allocations go before handshakes: a reaped allocation may have succeeded and
    // start a new handshake, which the second half then finds and cancels.
    auto snapshot = byEP->second;
    for (auto& [_, w] : snapshot) {
      w->cancel();
      auto done = w->doneCh.Recv();
      if (done) handleAllocWorkDoneRunLoop(*done);
    }
  }
  if (auto byEP = handshakeWorkByServerDiscoByEndpoint.find(ep);
      byEP != handshakeWorkByServerDiscoByEndpoint.end()) {
    auto snapshot = byEP->second;
    for (auto& [_, w] : snapshot) cancelAndReapHandshake(w);
  }
}

// --- Routing of received messages.

void relayManager::state::handleRxDiscoMsgRunLoop(const relayDiscoMsgEvent& ev) {
  if (auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&ev.msg)) {
    auto byServer = allocWorkByDiscoKeysByServerNodeKey.find(ev.relayServerNodeKey);
    if (byServer == allocWorkByDiscoKeysByServerNodeKey.end()) return;
    // The pair does not depend on the order in which the server lists the two keys.
    auto pair = types::key::NewSortedPairOfDiscoPublic(resp->ClientDisco[0], resp->ClientDisco[1]);
    auto it = byServer->second.find(pair);
    if (it == byServer->second.end()) return;
    auto w = it->second;
    // The worker may have left its Select already, so doneCh is watched too; a send alone could
    // hang the run loop. A completion met here is handled at once and the message is dropped.
    base::Select(base::Send(w->rxDiscoMsgCh, *resp),
                 base::Recv(w->doneCh, [&](relayEndpointAllocWorkDoneEvent d, bool) {
                   handleAllocWorkDoneRunLoop(d);
                 }));
    return;
  }
  if (std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(ev.msg)) {
    auto it = handshakeWorkByServerDiscoVNI.find({ev.disco, ev.vni});
    if (it == handshakeWorkByServerDiscoVNI.end()) return;
    auto w = it->second;
    addrPortVNI key{ev.from, ev.vni};
    // The first challenge wins. Binds go to all of a server's addresses, but a handshake is tied
    // to the one address whose challenge arrives first, and an address with its VNI to one
    // handshake.
    if (handshakeWorkAwaitingPong.contains(w.get()) || addrPortVNIToHandshakeWork.contains(key)) {
      return;
    }
    handshakeWorkAwaitingPong[w.get()] = key;
    addrPortVNIToHandshakeWork[key] = w;
    deliverToHandshake(w, ev);
    return;
  }
  if (auto* ping = std::get_if<disco::Ping>(&ev.msg)) {
    // Every ping that arrives here gets a pong, even if no handshake is known for its address. The
    // pong returns to the same address with the same VNI.
    disco::Pong pong;
    pong.TxID = ping->TxID;
    pong.Src = ev.from;
    net::packet::VirtualNetworkID vni;
    vni.Set(ev.vni);
    epAddr dst{ev.from, vni};
    DiscoPublic sender = ev.disco;
    auto self = shared_from_this();
    goShort([self, dst, sender, pong] {
      (void)self->c->sendDiscoMessage(dst, NodePublic(), sender, disco::Message(pong),
                                      discoLogLevel::discoVerboseLog);
    });
    // A handshake tied to this address also sees the ping, so that it can send one of its own.
    if (auto it = addrPortVNIToHandshakeWork.find({ev.from, ev.vni});
        it != addrPortVNIToHandshakeWork.end()) {
      auto w = it->second;
      deliverToHandshake(w, ev);
    }
    return;
  }
  if (std::holds_alternative<disco::Pong>(ev.msg)) {
    // Only address and VNI are matched here; the worker checks whether the pong answers one of its
    // pings.
    if (auto it = addrPortVNIToHandshakeWork.find({ev.from, ev.vni});
        it != addrPortVNIToHandshakeWork.end()) {
      auto w = it->second;
      deliverToHandshake(w, ev);
    }
  }
}

void relayManager::state::deliverToHandshake(const std::shared_ptr<relayHandshakeWork>& w,
                                             const relayDiscoMsgEvent& ev) {
  // Holds up the run loop until the worker takes the message or turns out to be finished. Callers
  // pass their own copy of the pointer, not a reference into a map, because handling a completion
  // erases the map entries.
  base::Select(base::Send(w->rxDiscoMsgCh, ev),
               base::Recv(w->doneCh, [&](relayEndpointHandshakeWorkDoneEvent d, bool) {
                 handleHandshakeWorkDoneRunLoop(d);
               }));
}

void relayManager::state::handleHandshakeWorkDoneRunLoop(
    const relayEndpointHandshakeWorkDoneEvent& done) {
  const auto& w = done.work;
  endpoint* ep = w->wlb.ep.get();
  auto byEP = handshakeWorkByServerDiscoByEndpoint.find(ep);
  if (byEP == handshakeWorkByServerDiscoByEndpoint.end()) return;
  auto it = byEP->second.find(w->se.ServerDisco);
  // As with allocations, a second copy of the event, or one whose place a newer handshake has
  // taken, stops here.
  if (it == byEP->second.end() || it->second != w) return;
  byEP->second.erase(it);
  if (byEP->second.empty()) handshakeWorkByServerDiscoByEndpoint.erase(byEP);
  w->doneCh.TryRecv();  // the copy there refers to the work itself
  handshakeWorkByServerDiscoVNI.erase({w->se.ServerDisco, w->se.VNI});
  // Present only if a challenge had arrived. Leaving the mirror entry behind would block later
  // challenges from the same address and VNI.
  if (auto ap = handshakeWorkAwaitingPong.find(w.get()); ap != handshakeWorkAwaitingPong.end()) {
    addrPortVNIToHandshakeWork.erase(ap->second);
    handshakeWorkAwaitingPong.erase(ap);
  }
  // Without a pong the path is unproven, so the endpoint is not told anything.
  if (!done.pongReceivedFrom) return;
  addrQuality ready;
  ready.ap = *done.pongReceivedFrom;
  ready.vni.Set(w->se.VNI);
  ready.relayServerDisco = w->se.ServerDisco;
  ready.latency = done.latency;
  ready.wireMTU = relayPathWireMTU;
  auto epp = w->wlb.ep;
  // Runs off the loop: if the endpoint called a method of the manager from here, that hand-in
  // would wait for the very loop it was running on.
  goShort([epp, ready] { epp->udpRelayEndpointReady(ready); });
}

// --- The bind handshake.

void relayManager::state::handshakeServerEndpoint(std::shared_ptr<relayHandshakeWork> w) {
  // Registered before the first bind goes out, so discoInfo can already supply the server's key
  // when the challenge arrives.
  ensureDiscoInfoFor(w.get());
  relayEndpointHandshakeWorkDoneEvent done{w, std::nullopt, base::Duration()};
  base::Timer timer;
  // All ways out pass through here, including those before anything was sent. The order matters as
  // for allocation workers: doneCh before the shared queue, and cancel last.
  auto finish = [&] {
    timer.Stop();
    derefDiscoInfoFor(w.get());
    w->doneCh.TrySend(done);
    inputEvent(&w->ctx, handshakeWorkDoneCh, done);
    w->cancel();
  };

  auto di = w->wlb.ep->disco.Load();
  if (!di) return finish();
  const DiscoPublic peerDisco = di->key();
  disco::BindUDPRelayEndpointCommon common;
  common.VNI = w->se.VNI;
  common.Generation = w->handshakeGen;
  // Names the peer at the far side, not the server. The challenge must repeat it.
  common.RemoteKey = peerDisco;
  {
    std::string aps = "[";
    for (size_t i = 0; i < w->se.AddrPorts.size(); i++) {
      if (i) aps += " ";
      aps += w->se.AddrPorts[i].String();
    }
    dlogHandshake(*w, "[v1] magicsock: relayManager: starting handshake addrPorts=%v", aps + "]");
  }
  net::packet::VirtualNetworkID vni;
  vni.Set(w->se.VNI);
  const NodePublic serverKey = w->server.nodeKey;
  const DiscoPublic serverDisco = w->se.ServerDisco;
  auto self = shared_from_this();
  bool anyValid = false;
  // All valid addresses are tried at once, not in turn; the first challenge to come back decides
  // which one is used.
  for (const auto& ap : w->se.AddrPorts) {
    if (!ap.IsValid()) continue;
    anyValid = true;
    disco::BindUDPRelayEndpoint bind;
    static_cast<disco::BindUDPRelayEndpointCommon&>(bind) = common;
    epAddr dst{ap, vni};
    goShort([self, dst, serverKey, serverDisco, bind] {
      (void)self->c->sendDiscoMessage(dst, serverKey, serverDisco, disco::Message(bind),
                                      discoLogLevel::discoVerboseLog);
    });
  }
  // No bind was sent, so no challenge could come and waiting for the timer would be pointless.
  if (!anyValid) return finish();

  // A bind lifetime of 10 s gives 10 s, and one of 60 s is cut to 30 s. The timer covers the whole
  // handshake and is not restarted by messages.
  base::Duration lifetime = std::min(w->se.BindLifetime, maxHandshakeDuration);
  timer = c->clock().NewTimer(lifetime);
  // Maps each ping to its send time. Entries are not removed, so the size is also the number of
  // pings sent so far.
  std::map<disco::TxID, monoTime> sentPings;
  bool answered = false;
  const NodePublic peerNodeKey = w->wlb.ep->publicKey;

  // Does nothing once ten pings have been sent. With a challenge, the answer and the ping go out
  // in one task, so the ping cannot get ahead of the answer.
  auto sendPing = [&](base::netip::AddrPort to, const disco::Challenge* challenge) {
    if (sentPings.size() >= maxHandshakePings) return;
    disco::TxID txid;
    base::CryptoRandom(txid);
    // Taken before the task is queued, so the measured latency includes the wait until the task
    // runs.
    sentPings[txid] = c->monoNow();
    disco::Ping ping;
    ping.TxID = txid;
    ping.NodeKey = c->publicKeyAtomic();
    epAddr dst{to, vni};
    std::optional<disco::BindUDPRelayEndpointAnswer> answer;
    if (challenge) {
      answer.emplace();
      // The answer repeats the VNI, generation and peer key of the bind and adds the server's
      // challenge.
      static_cast<disco::BindUDPRelayEndpointCommon&>(*answer) = common;
      answer->Challenge = *challenge;
    }
    goShort([self, dst, serverKey, serverDisco, peerNodeKey, peerDisco, ping, answer] {
      if (answer) {
        (void)self->c->sendDiscoMessage(dst, serverKey, serverDisco, disco::Message(*answer),
                                        discoLogLevel::discoVerboseLog);
      }
      (void)self->c->sendDiscoMessage(dst, peerNodeKey, peerDisco, disco::Message(ping),
                                      discoLogLevel::discoVerboseLog);
    });
  };

  for (bool fin = false; !fin;) {
    base::Select(
        base::Recv(timer.C(),
                   [&](base::Time, bool) {
                     dlogHandshake(*w, "[v1] magicsock: relayManager: handshake timed out");
                     fin = true;
                   }),
        base::OnDone(w->ctx,
                     [&] {
                       dlogHandshake(*w, "[v1] magicsock: relayManager: handshake canceled");
                       fin = true;
                     }),
        base::Recv(w->rxDiscoMsgCh, [&](relayDiscoMsgEvent ev, bool) {
          if (auto* ch = std::get_if<disco::BindUDPRelayEndpointChallenge>(&ev.msg)) {
            // A challenge for another VNI or peer, or one after the first was answered, is ignored
            // and the wait goes on.
            if (ch->VNI != w->se.VNI || ch->RemoteKey != peerDisco || answered) return;
            dlogHandshake(*w, "[v1] magicsock: relayManager: got handshake challenge from %v",
                          ev.from.String());
            sendPing(ev.from, &ch->Challenge);
            answered = true;
          } else if (std::holds_alternative<disco::Ping>(ev.msg)) {
            // The run loop has already sent the pong. From here the worker adds a ping of its own,
            // which helps if its earlier one went out before the peer could receive it. Before the
            // challenge is answered, this side does not ping.
            if (!answered) return;
            dlogHandshake(*w, "[v1] magicsock: relayManager: got relayed ping from %v",
                          ev.from.String());
            sendPing(ev.from, nullptr);
          } else if (auto* pong = std::get_if<disco::Pong>(&ev.msg)) {
            // The TxID must belong to a ping of this handshake. Each has its own send time, so a
            // ping sent at 100 ms and answered at 140 ms gives 40 ms, whatever else was sent in
            // between.
            auto it = sentPings.find(pong->TxID);
            if (it == sentPings.end()) return;
            done.pongReceivedFrom = ev.from;
            done.latency = c->monoNow().Sub(it->second);
            dlogHandshake(*w, "[v1] magicsock: relayManager: got relayed pong from %v latency=%v",
                          ev.from.String(), done.latency.Round(base::Millisecond));
            fin = true;
          }
        }));
  }
  finish();
}

void relayManager::state::sendCallMeMaybeVia(std::shared_ptr<endpoint> ep,
                                             disco::UDPRelayEndpoint se) {
  base::netip::AddrPort varu;
  {
    // The address is copied under the endpoint's lock, which is released before the send.
    std::lock_guard lk(ep->mu);
    varu = ep->varuAddr;
  }
  auto di = ep->disco.Load();
  // With no disco key or no valid address, the peer cannot be told and the message is silently
  // left out.
  if (!di || !varu.IsValid()) return;
  disco::CallMeMaybeVia m;
  static_cast<disco::UDPRelayEndpoint&>(m) = se;
  (void)c->sendDiscoMessage(epAddr{varu, {}}, ep->publicKey, di->key(), disco::Message(m),
                            discoLogLevel::discoVerboseLog);
}

// --- Relay servers' disco state.

void relayManager::state::ensureDiscoInfoFor(relayHandshakeWork* w) {
  std::lock_guard lk(discoInfoMu);
  auto& e = discoInfoByServerDisco[w->se.ServerDisco];
  // Done before any return, so derefDiscoInfoFor finds the work even if no key could be computed.
  e.work.insert(w);
  // The shared key follows this node's disco key: an entry that outlived a key rotation
  // (overlapping handshakes keep it alive) is recomputed rather than sealing with the old key.
  if (e.di && e.ownKey == c->discoPublic()) return;
  auto shared = c->discoSharedWith(w->se.ServerDisco);
  // The entry stays, with a null di, and discoInfo then returns null. The next handshake with this
  // server tries again.
  if (!shared.has_value()) {
    e.di.reset();
    return;
  }
  auto di = std::make_shared<relayDiscoInfo>();
  di->discoKey = w->se.ServerDisco;
  di->discoShort = w->se.ServerDisco.ShortString();
  di->sharedKey = std::move(shared->first);
  // Stores the own key that came with the shared key. A separate call to discoPublic could already
  // return a newer one and hide that the shared key is out of date.
  e.ownKey = shared->second;
  // The finished record replaces the old one as a whole, so a reader that still holds the old
  // pointer sees no change.
  e.di = std::move(di);
}

void relayManager::state::derefDiscoInfoFor(relayHandshakeWork* w) {
  std::lock_guard lk(discoInfoMu);
  auto it = discoInfoByServerDisco.find(w->se.ServerDisco);
  if (it == discoInfoByServerDisco.end()) return;
  it->second.work.erase(w);
  // The entry goes with its last handshake. Records already handed out live on through their
  // shared_ptr.
  if (it->second.work.empty()) discoInfoByServerDisco.erase(it);
}

std::shared_ptr<const relayDiscoInfo> relayManager::state::discoInfo(
    const DiscoPublic& serverDisco) {
  std::lock_guard lk(discoInfoMu);
  auto it = discoInfoByServerDisco.find(serverDisco);
  if (it == discoInfoByServerDisco.end()) return nullptr;
  // May be null even for a registered server, so callers must check the result in either case.
  return it->second.di;
}

// --- relayManager.

relayManager::relayManager(EndpointHost* c) : s_(std::make_shared<state>(c)) {}

// Tasks use the host through a plain pointer, so all of them must have ended before the host can
// go.
relayManager::~relayManager() { wait(); }

// Cancels nothing: a handshake still under way can hold this up until its own timeout unless
// stopWork was called for its endpoint.
void relayManager::wait() {
  for (;;) {
    // A run loop started by a hand-in that then gave up (its work was cancelled) waits idle for
    // an event; this one lets it see that no work is left and end.
    getServers();
    // The query above may itself have started a loop, whose task is still counted for a moment.
    // The timeout gives it time to end, and then the round is repeated.
    if (s_->waitTasksFor(50 * base::Millisecond)) return;
  }
}

void relayManager::startUDPRelayPathDiscoveryFor(std::shared_ptr<endpoint> ep,
                                                 const addrQuality& lastBest,
                                                 bool lastBestIsTrusted) {
  // Returns once the run loop has taken the event; the allocations start after that.
  s_->inputEvent(nullptr, s_->startDiscoveryCh,
                 endpointWithLastBest{std::move(ep), lastBest, lastBestIsTrusted});
}

// Returns when the request is taken, possibly before the work has stopped.
void relayManager::stopWork(std::shared_ptr<endpoint> ep) {
  s_->inputEvent(nullptr, s_->cancelWorkCh, ep);
}

void relayManager::handleRelayServersSet(std::optional<std::vector<candidatePeerRelay>> servers) {
  s_->inputEvent(nullptr, s_->serversCh, servers);
}

void relayManager::handleRelayServerUpsert(const candidatePeerRelay& server) {
  s_->inputEvent(nullptr, s_->serverUpsertCh, server);
}

void relayManager::handleRelayServerRemove(const NodePublic& nodeKey) {
  s_->inputEvent(nullptr, s_->serverRemoveCh, nodeKey);
}

// The reply has room for one value, so the run loop does not wait for this thread. Events are
// handled one by one, so a change handed in earlier by the same thread is included in the answer.
std::vector<candidatePeerRelay> relayManager::getServers() {
  base::Chan<std::vector<candidatePeerRelay>> reply(1);
  s_->inputEvent(nullptr, s_->getServersCh, reply);
  return reply.Recv().value_or(std::vector<candidatePeerRelay>{});
}

void relayManager::handleVARUHomeChange(const NodePublic& nodeKey, uint16_t regionID) {
  s_->inputEvent(nullptr, s_->varuHomeChangeCh, varuHomeChangeEvent{nodeKey, regionID});
}

void relayManager::handleCallMeMaybeVia(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                                        bool lastBestIsTrusted, const disco::CallMeMaybeVia& m) {
  // server stays zero, which marks the endpoint as coming from the peer.
  newRelayServerEndpointEvent ev;
  ev.wlb = endpointWithLastBest{std::move(ep), lastBest, lastBestIsTrusted};
  ev.se = static_cast<const disco::UDPRelayEndpoint&>(m);
  s_->inputEvent(nullptr, s_->newServerEndpointCh, ev);
}

void relayManager::handleRxDiscoMsg(const disco::Message& m, const NodePublic& relayServerNodeKey,
                                    const DiscoPublic& sender, const epAddr& src) {
  relayDiscoMsgEvent ev{m, relayServerNodeKey, sender, src.ap, src.vni.Get()};
  s_->inputEvent(nullptr, s_->rxDiscoMsgCh, ev);
}

// Goes past the run loop and takes only the lock, so a lookup neither waits for an event to be
// handled nor starts a loop.
std::shared_ptr<const relayDiscoInfo> relayManager::discoInfo(const DiscoPublic& serverDisco) {
  return s_->discoInfo(serverDisco);
}

void relayManager::setGenerationsForTest(uint32_t alloc, uint32_t handshake) {
  // Only before any work: the run loop owns these once it runs.
  s_->allocGeneration = alloc;
  // Both counters are raised before use: set to 0xFFFFFFFF, the next allocation gets 0 and the
  // next handshake gets 1.
  s_->handshakeGeneration = handshake;
}

bool relayManager::hasPeerRelayServers() const { return s_->hasPeerRelayServers.load(); }

}  // namespace wgengine::magicsock
