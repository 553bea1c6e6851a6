// A client's subscription state: its delivery queue and task, and its subscription table.
// Internal to the bus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "util/eventbus/bus.h"

namespace util::eventbus::detail {

// The delivery task is a state machine on the shared pool. The router hands an event over with
// deliver(), which never waits: the queue is unbounded. While events are queued and no dispatch
// runs, one pool task (the runner) takes the oldest event, dispatches it to its type's
// subscriber (blocking the pool thread while the consumer takes it) and goes on with the next,
// draining the queue in one wake; it returns when the queue is empty, and deliver() asks for a
// new one when needed, which the router starts with Start() for all clients of one event at
// once. The runner shares ownership of the state and of the subscriber being served, so a
// callback that outlives its client's close touches no freed memory.
class SubscribeState : public std::enable_shared_from_this<SubscribeState> {
 public:
  explicit SubscribeState(std::shared_ptr<Client> client);

  // Queues ev for the client; false (ev not taken) once the delivery task has ended or the
  // client is closing. Sets *start when the delivery task is idle and must be started with
  // Start().
  bool deliver(DeliveredEvent ev, bool* start);
  // Starts the delivery tasks of `states` (each one deliver() asked to start) with a single
  // hand-off to the shared pool, and clears the list.
  static void Start(std::vector<std::shared_ptr<SubscribeState>>& states);
  // A copy of the delivery queue, the event being dispatched first; empty once ended.
  std::vector<DeliveredEvent> snapshot();
  // Stops the delivery task (waiting up to 25 s for a running callback), then closes every
  // subscriber. Idempotent.
  void close();
  // Fires when the delivery task has ended.
  base::Chan<std::monostate> done() const { return dispatcherDone_.Done(); }

  // Registers s; Fatal on a second subscription to its type.
  void addSubscriber(const std::shared_ptr<subscriberCore>& s);
  // Removes the subscriber of t (when it is s) and the state from the bus's list for t.
  void deleteSubscriber(EventType t, const subscriberCore* s);
  std::vector<EventType> subscribeTypes();
  hook<DeliveredEvent>& debug() { return debug_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  void run();
  void armSlowLocked();
  void stopSlowLocked();
  void slowFired();
  void graceExpired(uint64_t gen);
  std::shared_ptr<subscriberCore> subscriberFor(EventType t);

  const std::shared_ptr<Client> client_;
  base::Clock& clock_;
  hook<DeliveredEvent> debug_;
  base::Context ctx_;  // the delivery context, cancelled by close
  base::CancelFunc cancel_;
  Signal dispatcherDone_;

  std::mutex outputsMu_;  // guards outputs_; taken inside mu_
  std::optional<std::unordered_map<const TypeInfo*, std::shared_ptr<subscriberCore>>> outputs_;

  std::mutex mu_;  // guards everything below
  std::condition_variable ended_cv_;
  queue<DeliveredEvent> q_;
  std::atomic<size_t> queued_{0};  // q_.Len(), readable without mu_
  bool running_ = false;           // a runner task exists
  bool busy_ = false;              // the head event is being dispatched to cur_
  bool closing_ = false;
  bool ended_ = false;
  uint64_t gen_ = 0;  // counts dispatches; an abandoned dispatch's runner sees a newer one
  std::shared_ptr<subscriberCore> cur_;
  base::Time start_;     // when the current dispatch began
  base::Time slow_due_;  // when the current dispatch is due to be logged as slow
  base::Timer slow_;     // the slow-subscriber timer, made at the first dispatch
  bool slow_made_ = false;
  bool slow_armed_ = false;  // slow_ is pending
};

}  // namespace util::eventbus::detail
