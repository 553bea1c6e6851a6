// The event bus: an in-process, typed publish/subscribe channel between the daemon's
// components.
//
//   auto bus = eventbus::New();
//   auto cli = bus->Client("netmon");
//   auto pub = eventbus::Publish<ChangeDelta>(cli);
//   auto sub = eventbus::SubscribeFunc<ChangeDelta>(other, [](ChangeDelta d) { ... });
//   pub->Publish(ChangeDelta{...});
//
// A component attaches to a Bus as a named Client and, through it, creates one Publisher per
// event type it emits and one subscription per type it consumes. The bus routes every published
// value to each client subscribed to exactly the value's type (see EventType).
//
// Tasks. One router thread per bus takes events from publishers one at a time (a publisher waits
// in Publish until the router has taken its event) and keeps at most 16 of them. Each
// subscribing client has a delivery task with an unbounded queue that serves all of the
// client's subscriptions one event at a time, in routing order, so the callbacks of one client
// never overlap. The delivery task is not a thread: it runs on the shared worker pool only while
// the client has events, and each dispatch (a callback, or the offer of a value to a channel
// consumer) may block its pool thread as long as the consumer takes. A client with no pending
// events costs no thread, so a bus can have many clients.
//
// A subscriber still busy with one event after 5 s is logged as slow, and again every 5 s. When
// a client closes, a running callback gets 25 s more before the bus gives up on it (the callback
// keeps running and keeps what it uses alive); a channel delivery is given up at once.
//
// Lifetimes: a Bus, its clients and their endpoints refer to one another and are all released by
// the bus's Close (or by closing each client). The system bus is never closed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "types/logger/logger.h"
#include "util/eventbus/event.h"
#include "util/eventbus/queue.h"

namespace util::eventbus {

class Bus;
class Client;
class Debugger;
class Monitor;

// Options of a new bus.
struct BusOptions {
  // The bus's log function; when absent the bus writes its lines to standard error.
  types::logger::Logf Logf;
  // The clock of the slow-subscriber and close timers; null means the real clock. A given clock
  // must outlive the bus.
  base::Clock* Clock = nullptr;
};

// A new bus with its router running.
std::shared_ptr<Bus> NewWithOptions(BusOptions opts);
// NewWithOptions with no options.
std::shared_ptr<Bus> New();

namespace detail {

class SubscribeState;
class subscriberCore;

// One running task with its own cancellable context.
class worker {
 public:
  // Starts fn on a new thread; `stopped` fires on every way out of it.
  void Run(std::function<void(const base::Context&)> fn);
  void Stop();
  base::Chan<std::monostate> Done() const { return stopped_.Done(); }
  void Wait();
  void StopAndWait();

 private:
  base::Context ctx_;
  base::CancelFunc stop_;
  Signal stopped_;
  std::mutex mu_;  // guards joining thread_
  std::thread thread_;
};

// A client's publisher, as its publisher set sees it.
class publisher {
 public:
  virtual ~publisher() = default;
  virtual void Close() = 0;
  virtual EventType publishType() const = 0;
};

using StateList = std::vector<std::shared_ptr<SubscribeState>>;

}  // namespace detail

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Closes the bus if it was not closed.
  ~Bus();

  // A new client with this name (names label log and debug output; they need not be unique).
  // Creating a client on a closed bus is a programming error.
  std::shared_ptr<util::eventbus::Client> Client(std::string name);
  // Stops routing and closes every client. Idempotent.
  void Close();
  // The debugging view of this bus.
  util::eventbus::Debugger Debugger();
  // Takes and releases the topic lock, then the client lock.
  void ProbeLocks();

  // Internal operations of the endpoints and the debugger.
  void subscribe(EventType t, std::shared_ptr<detail::SubscribeState> s);
  void unsubscribe(EventType t, const detail::SubscribeState* s);
  std::shared_ptr<const detail::StateList> dest(EventType t);
  bool shouldPublish(EventType t);
  std::vector<std::shared_ptr<util::eventbus::Client>> listClients();
  const types::logger::Logf& logf() const { return logf_; }
  base::Clock& clock() const { return *clock_; }
  const base::Chan<PublishedEvent>& write() const { return write_; }
  hook<RoutedEvent>& routeDebug() { return routeDebug_; }
  std::vector<PublishedEvent> snapshotPublishQueue();

 private:
  friend std::shared_ptr<Bus> NewWithOptions(BusOptions opts);
  explicit Bus(BusOptions opts);
  void pump(const base::Context& ctx);
  void route(const PublishedEvent& ev);

  detail::worker router_;
  base::Chan<PublishedEvent> write_;
  base::Chan<base::Chan<std::vector<PublishedEvent>>> snapshot_;
  hook<RoutedEvent> routeDebug_;
  types::logger::Logf logf_;
  base::Clock* clock_;

  detail::StateList starts_;  // the router's list of delivery tasks to start, reused per event

  std::mutex topicsMu_;  // guards topics_
  std::unordered_map<const detail::TypeInfo*, std::shared_ptr<const detail::StateList>> topics_;

  std::mutex clientsMu_;  // guards clients_, closing_ and closed_
  std::vector<std::shared_ptr<util::eventbus::Client>> clients_;
  bool closing_ = false;
  bool closed_ = false;
};

// A named attachment to a bus.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string name, std::shared_ptr<Bus> bus);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  // Fires when the client has been closed.
  base::Chan<std::monostate> Done() const { return stop_.Done(); }
  // Closes the client's subscriptions (waiting up to 25 s for a running callback) and its
  // publishers. Idempotent.
  void Close();
  // Runs fn(*this) on a task of its own; see Monitor.
  util::eventbus::Monitor Monitor(std::function<void(Client&)> fn);

  // Internal operations of the endpoints and the debugger.
  const std::shared_ptr<Bus>& bus() const { return bus_; }
  bool shouldPublish(EventType t);
  hook<PublishedEvent>& publishDebug() { return publishDebug_; }
  void addPublisher(std::shared_ptr<detail::publisher> p);
  void deletePublisher(const detail::publisher* p);
  void addSubscriber(std::shared_ptr<detail::subscriberCore> s, const char* closed_message);
  std::vector<DeliveredEvent> snapshotSubscribeQueue();
  std::vector<EventType> subscribeTypes();
  std::vector<EventType> publishTypes();

 private:
  const std::string name_;
  const std::shared_ptr<Bus> bus_;
  hook<PublishedEvent> publishDebug_;
  base::Mutex mu_;  // guards pub_, sub_ and closed_
  std::vector<std::shared_ptr<detail::publisher>> pub_;
  std::shared_ptr<detail::SubscribeState> sub_;
  bool closed_ = false;
  stopFlag stop_;
};

// Runs a consuming task for a client: typically a loop over a Subscriber's Events and the
// client's Done that returns once the client is done.
class Monitor {
 public:
  // The empty monitor: Done has fired, Wait returns at once, Close does nothing.
  Monitor() = default;
  Monitor(std::shared_ptr<Client> cli, std::shared_ptr<Signal> done)
      : cli_(std::move(cli)), done_(std::move(done)) {}
  // Closes the client, then waits for the task to return.
  void Close();
  // Waits for the task to return.
  void Wait();
  // Fires when the task has returned.
  base::Chan<std::monostate> Done() const;

 private:
  std::shared_ptr<Client> cli_;
  std::shared_ptr<Signal> done_;
};

// Emits values of type T through its client.
template <class T>
class Publisher final : public detail::publisher,
                        public std::enable_shared_from_this<Publisher<T>> {
 public:
  explicit Publisher(std::shared_ptr<Client> c) : client_(std::move(c)) {}

  // Hands v to the router, waiting until it takes it; v is dropped once the publisher (or its
  // client) is closed.
  void Publish(T v) {
    if (stop_.Stopped()) return;
    PublishedEvent ev{Event::Make<T>(std::move(v)), client_};
    base::Select(base::Send(client_->bus()->write(), std::move(ev)), base::Recv(stop_.Done()));
  }
  // Whether anyone would see an event of T: a subscriber of exactly T, a debug watch, or a
  // publish hook. Costly events are skipped when false.
  bool ShouldPublish() const { return client_->shouldPublish(EventType::Of<T>()); }
  // Stops the publisher; a waiting Publish returns. Idempotent.
  void Close() override {
    stop_.Stop();
    client_->deletePublisher(this);
  }
  EventType publishType() const override { return EventType::Of<T>(); }

 private:
  std::shared_ptr<Client> client_;
  stopFlag stop_;
};

// A new publisher of T on c. Fatal on a closed client.
template <class T>
std::shared_ptr<Publisher<T>> Publish(const std::shared_ptr<Client>& c) {
  auto p = std::make_shared<Publisher<T>>(c);
  c->addPublisher(p);
  return p;
}

namespace detail {

// What the client's subscription table holds of each subscription.
class subscriberCore {
 public:
  virtual ~subscriberCore() = default;

  // Stops the subscription and removes it from its client and the bus. Idempotent.
  void Close() {
    if (stop.Stopped()) return;
    stop.Stop();
    if (unregister) unregister(typ);
  }
  base::Chan<std::monostate> Done() const { return stop.Done(); }
  EventType subscribeType() const { return typ; }

  // Delivers the event's value to the consumer, blocking until it is taken; false when ctx
  // ended first (the value is not delivered).
  virtual bool dispatch(const base::Context& ctx, const Event& ev) = 0;
  // Whether the consumer is a channel reader (given up at once at close).
  virtual bool isChannel() const = 0;

  stopFlag stop;
  std::function<void(EventType)> unregister;  // set when registered
  types::logger::Logf logf;
  EventType typ;
  std::string typeName;
};

// The bus's log function with the prefix "<package> <file>:<line>: " of the subscribing code.
types::logger::Logf logfForCaller(const types::logger::Logf& logf, const std::source_location& loc);

}  // namespace detail

// A subscription that hands each event of T to a consuming task through Events().
template <class T>
class Subscriber final : public detail::subscriberCore {
 public:
  Subscriber() = default;
  // The unbuffered channel of events. A consumer must keep receiving until its client's Done
  // fires.
  const base::Chan<T>& Events() const { return read_; }

  bool dispatch(const base::Context& ctx, const Event& ev) override {
    bool sent = false;
    base::Select(base::Send(read_, T(*ev.As<T>()), [&] { sent = true; }), base::OnDone(ctx, [] {}));
    return sent;
  }
  bool isChannel() const override { return true; }

 private:
  base::Chan<T> read_;
};

// A subscription that calls a function with each event of T, on a task of its own.
template <class T>
class SubscriberFunc final : public detail::subscriberCore {
 public:
  explicit SubscriberFunc(std::function<void(T)> fn) : fn_(std::move(fn)) {}

  bool dispatch(const base::Context&, const Event& ev) override {
    fn_(T(*ev.As<T>()));
    return true;
  }
  bool isChannel() const override { return false; }

 private:
  std::function<void(T)> fn_;
};

// A new channel subscription to T on c. Fatal on a closed client and for a second
// subscription to T on one client.
template <class T>
std::shared_ptr<Subscriber<T>> Subscribe(
    const std::shared_ptr<Client>& c, std::source_location loc = std::source_location::current()) {
  auto s = std::make_shared<Subscriber<T>>();
  s->logf = detail::logfForCaller(c->bus()->logf(), loc);
  s->typ = EventType::Of<T>();
  s->typeName = std::string(s->typ.String());
  c->addSubscriber(s, "cannot Subscribe on a closed client");
  return s;
}

// A new callback subscription to T on c; fn gets its own copy of each value. Fatal as
// Subscribe.
template <class T>
std::shared_ptr<SubscriberFunc<T>> SubscribeFunc(
    const std::shared_ptr<Client>& c, std::function<void(T)> fn,
    std::source_location loc = std::source_location::current()) {
  auto s = std::make_shared<SubscriberFunc<T>>(std::move(fn));
  s->logf = detail::logfForCaller(c->bus()->logf(), loc);
  s->typ = EventType::Of<T>();
  s->typeName = std::string(s->typ.String());
  c->addSubscriber(s, "cannot SubscribeFunc on a closed client");
  return s;
}

}  // namespace util::eventbus
