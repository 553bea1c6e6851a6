/*
 * Runs the bus: a publisher's event enters through write_, waits in the router's queue, and is
 * handed by route to the delivery state of each client subscribed to its type. The router thread
 * alone owns that queue, while topics_ and clients_ are shared under separate mutexes. Subscriber
 * lists are replaced rather than edited, so routing can walk one without holding a lock. Shutdown
 * has a fixed order: the router stops first, then the clients close, each ending its subscriptions
 * before its publishers.
 */
#include "util/eventbus/bus.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "base/defer.h"
#include "base/format.h"
#include "base/workerpool.h"
#include "util/eventbus/debug.h"
#include "util/eventbus/subscribe_state.h"

namespace util::eventbus {

namespace {

constexpr size_t kRouterQueue = 16;

// The standard logger: one line per call on standard error.
types::logger::Logf StderrLogf() {
  return types::logger::Logf([](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    // The newline is added before the write so that the line goes out in a single fwrite, rather
    // than in two that another thread's output could split.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

// "a::b::Name<args>" as "b.Name<args>", with the name alone as the short name.
void NamedParts(std::string_view n, std::string* qualified, std::string* short_name) {
  // Template arguments are set aside first, since a "::" inside them must not count as the
  // separator. For "a::b::Name<x::y>" the head is "a::b::Name", last is 4, prev is 1 and ns is 3,
  // which gives "b.Name<x::y>" and the short name "Name<x::y>".
  size_t tmpl = n.find('<');
  std::string_view head = n.substr(0, tmpl);
  size_t last = head.rfind("::");
  if (last == std::string_view::npos) {
    *qualified = std::string(n);
    *short_name = std::string(n);
    return;
  }
  // With last at 0, last - 1 would wrap round to npos and search the whole text; the prev >= last
  // test below then discards the match at 0.
  size_t prev = head.rfind("::", last == 0 ? 0 : last - 1);
  size_t ns = (prev == std::string_view::npos || prev >= last) ? 0 : prev + 2;
  std::string_view name = n.substr(last + 2);
  *qualified = std::string(head.substr(ns, last - ns)) + "." + std::string(name);
  *short_name = std::string(name);
}

}  // namespace

namespace detail {

// Pointers keep their star in front of the shortened name ("*a::b::Name" becomes "*b.Name"), while
// slice and map names stay as given. None of these get a short name.
void MakeNames(std::string_view n, TypeInfo* info) {
  if (n.starts_with("*")) {
    std::string q, s;
    NamedParts(n.substr(1), &q, &s);
    info->qualified = "*" + q;
    info->short_name.clear();
    return;
  }
  if (n.starts_with("[") || n.starts_with("map[")) {
    info->qualified = std::string(n);
    info->short_name.clear();
    return;
  }
  NamedParts(n, &info->qualified, &info->short_name);
}

uint64_t NextHookID() {
  // The increment comes before the return, so ids start at 1 and threads can draw them at the same
  // time without sharing one.
  static std::atomic<uint64_t> next{0};
  return ++next;
}

void worker::Run(std::function<void(const base::Context&)> fn) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  // The cancel function is stored before the thread starts. The thread captures this, so the
  // worker has to outlive it, which Wait ensures by joining.
  stop_ = cancel;
  thread_ = std::thread([this, fn = std::move(fn), ctx = ctx] {
    fn(ctx);
    stopped_.Fire();
  });
}

void worker::Stop() {
  // Only requests the stop, and does nothing before Run has set stop_.
  if (stop_) stop_();
}

// Needs an earlier Run, since nothing else fires stopped_. For the same reason it must not be
// called from within fn, which has to return before the signal fires. The mutex lets several
// callers wait: one joins, and the others then find the thread no longer joinable.
void worker::Wait() {
  stopped_.Wait();
  std::lock_guard lk(mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void worker::StopAndWait() {
  Stop();
  Wait();
}

types::logger::Logf logfForCaller(const types::logger::Logf& logf,
                                  const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty()) return logf;
  // The package is the file's directory below the source root.
  std::string_view rel = file;
  if (size_t p = file.rfind("/src/"); p != std::string_view::npos) rel = file.substr(p + 5);
  size_t slash = rel.rfind('/');
  std::string_view pkg = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  std::string_view base_name = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::string prefix = base::Sprintf("%s %s:%d: ", pkg, base_name, loc.line());
  // The prefix joins the format text, so a '%' in it must not act as a verb.
  std::string escaped;
  for (char c : prefix) {
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  return types::logger::WithPrefix(logf, escaped);
}

}  // namespace detail

std::shared_ptr<Bus> NewWithOptions(BusOptions opts) {
  std::shared_ptr<Bus> b(new Bus(std::move(opts)));
  // The router gets a raw pointer because a shared one would keep the bus alive for as long as its
  // own thread runs. The pointer stays valid because the destructor's Close joins that thread.
  b->router_.Run([raw = b.get()](const base::Context& ctx) { raw->pump(ctx); });
  return b;
}

std::shared_ptr<Bus> New() { return NewWithOptions(BusOptions{}); }

Bus::Bus(BusOptions opts)
    : logf_(opts.Logf ? std::move(opts.Logf) : StderrLogf()),
      clock_(opts.Clock ? opts.Clock : &base::RealClock()) {}

Bus::~Bus() { Close(); }

std::shared_ptr<Client> Bus::Client(std::string name) {
  auto c = std::make_shared<util::eventbus::Client>(std::move(name), shared_from_this());
  std::lock_guard lk(clientsMu_);
  // Checked under the lock that Close holds when it sets closed_, so a client is either in a batch
  // that Close will take or refused here.
  if (closed_) base::Fatal("eventbus: Client on a closed bus");
  clients_.push_back(c);
  return c;
}

void Bus::Close() {
  // Stopping the router first means no new deliveries reach clients while they close. Events still
  // in its queue are dropped.
  router_.StopAndWait();
  // Clients are closed outside clientsMu_ and all at once, so that shutdown waits for one grace
  // period in all, and a callback that creates a client meanwhile does not block: its client
  // joins the next round, which finds it idle (the router has stopped).
  for (;;) {
    std::vector<std::shared_ptr<util::eventbus::Client>> batch;
    {
      std::lock_guard lk(clientsMu_);
      closing_ = true;
      batch.swap(clients_);
      if (batch.empty()) {
        // Set only when a round finds no clients, under the same lock, so none can slip in between
        // the check and the flag.
        closed_ = true;
        return;
      }
    }
    base::WaitGroup wg;
    // Starts at 1 because the calling thread closes the first client itself. The tasks hold wg by
    // reference, so the Wait below must come before it goes out of scope.
    for (size_t i = 1; i < batch.size(); i++) {
      wg.Add(1);
      base::SharedPool().Submit([c = batch[i], &wg] {
        c->Close();
        wg.Done();
      });
    }
    batch[0]->Close();
    wg.Wait();
  }
}

util::eventbus::Debugger Bus::Debugger() { return util::eventbus::Debugger(shared_from_this()); }

// Returns only after each lock could be taken, so a lock that is never released shows up as a call
// that does not return. The two are never held together.
void Bus::ProbeLocks() {
  { std::lock_guard lk(topicsMu_); }
  { std::lock_guard lk(clientsMu_); }
}

void Bus::subscribe(EventType t, std::shared_ptr<detail::SubscribeState> s) {
  std::lock_guard lk(topicsMu_);
  auto& list = topics_[t.info()];
  // Copies the list, or starts an empty one for a type's first subscriber, because route may be
  // reading the current list without the lock.
  auto next = std::make_shared<detail::StateList>(list ? *list : detail::StateList{});
  next->push_back(std::move(s));
  list = std::move(next);
}

void Bus::unsubscribe(EventType t, const detail::SubscribeState* s) {
  std::lock_guard lk(topicsMu_);
  auto it = topics_.find(t.info());
  if (it == topics_.end()) return;
  const detail::StateList& old = *it->second;
  auto pos = std::find_if(old.begin(), old.end(), [s](const auto& e) { return e.get() == s; });
  // Removing a state that is not listed is a no-op. Past this point old stays valid only until the
  // map entry is erased or replaced, so the copy has to be finished first.
  if (pos == old.end()) return;
  // A fresh list: a routing step that holds the old one is unaffected.
  auto next = std::make_shared<detail::StateList>();
  next->reserve(old.size() - 1);
  for (auto e = old.begin(); e != old.end(); ++e) {
    if (e != pos) next->push_back(*e);
  }
  if (next->empty()) {
    // An entry with no subscribers is removed, so dest gives null for the type again.
    topics_.erase(it);
  } else {
    it->second = std::move(next);
  }
}

std::shared_ptr<const detail::StateList> Bus::dest(EventType t) {
  std::lock_guard lk(topicsMu_);
  auto it = topics_.find(t.info());
  return it == topics_.end() ? nullptr : it->second;
}

// The answer is a hint: a subscriber may come or go as soon as the lock is released. An active
// route hook counts as an audience by itself.
bool Bus::shouldPublish(EventType t) {
  if (routeDebug_.active()) return true;
  std::lock_guard lk(topicsMu_);
  auto it = topics_.find(t.info());
  return it != topics_.end() && !it->second->empty();
}

std::vector<std::shared_ptr<Client>> Bus::listClients() {
  std::lock_guard lk(clientsMu_);
  return clients_;
}

std::vector<PublishedEvent> Bus::snapshotPublishQueue() {
  // Room for one reply lets the router answer without waiting for this caller. Both selects also
  // watch the router's end, so a stopped bus gives an empty result instead of blocking.
  base::Chan<std::vector<PublishedEvent>> reply(1);
  bool asked = false;
  base::Select(base::Send(snapshot_, reply, [&] { asked = true; }), base::Recv(router_.Done()));
  if (!asked) return {};
  std::vector<PublishedEvent> out;
  base::Select(base::Recv(reply, [&](std::vector<PublishedEvent> v, bool) { out = std::move(v); }),
               base::Recv(router_.Done()));
  return out;
}

void Bus::route(const PublishedEvent& ev) {
  std::shared_ptr<const detail::StateList> dests = dest(ev.Event.Type());
  // The hook runs before the check for destinations, so a debug watch also sees events that nobody
  // subscribes to, with an empty To.
  if (routeDebug_.active()) {
    RoutedEvent re{ev.Event, ev.From, {}};
    if (dests) {
      re.To.reserve(dests->size());
      for (const auto& d : *dests) re.To.push_back(d->client());
    }
    routeDebug_.run(re);
  }
  if (!dests) return;
  // Each destination takes the event into its unbounded queue at once, or has ended and is
  // skipped; the router never waits on a subscriber.
  for (const auto& d : *dests) {
    bool start = false;
    d->deliver(DeliveredEvent{ev.Event, ev.From, d->client()}, &start);
    // Delivery tasks are collected here and started together after the loop. The list needs no
    // lock because only the router thread touches it.
    if (start) starts_.push_back(d);
  }
  detail::SubscribeState::Start(starts_);
}

void Bus::pump(const base::Context& ctx) {
  queue<PublishedEvent> q(kRouterQueue);
  for (;;) {
    bool stop = false;
    bool ready = false;  // nothing else ready: route the head
    auto accept = [&](PublishedEvent ev, bool ok) {
      if (!ok) return;
      hook<PublishedEvent>& h = ev.From->publishDebug();
      if (!h.active()) {
        q.Add(std::move(ev));
        return;
      }
      // The copy is made only for an active hook, and before the move empties ev. The hook then
      // runs on the router thread, so a slow one delays all routing.
      PublishedEvent copy = ev;
      q.Add(std::move(ev));
      h.run(copy);
    };
    auto answer = [&](base::Chan<std::vector<PublishedEvent>> reply, bool ok) {
      if (ok) reply.Send(q.Snapshot());
    };
    // While the queue is full, publishers wait.
    base::Chan<PublishedEvent> in = q.Full() ? base::Chan<PublishedEvent>::Nil() : write_;
    // An empty queue blocks until something arrives. Otherwise Default makes the select a poll,
    // and an event is routed only when nothing else is ready. Under a steady burst the router
    // therefore takes events until it holds 16, then alternates between routing one and accepting
    // one.
    if (q.Empty()) {
      base::Select(base::OnDone(ctx, [&] { stop = true; }), base::Recv(in, accept),
                   base::Recv(snapshot_, answer));
    } else {
      base::Select(base::OnDone(ctx, [&] { stop = true; }), base::Recv(in, accept),
                   base::Recv(snapshot_, answer), base::Default([&] { ready = true; }));
    }
    if (stop) return;
    if (ready) {
      // route reads the event by reference, so it is dropped from the queue only afterwards.
      route(q.Peek());
      q.Drop();
    }
  }
}

Client::Client(std::string name, std::shared_ptr<Bus> bus)
    : name_(std::move(name)), bus_(std::move(bus)) {}

// The endpoints are moved out under mu_ but closed after it is released, because a publisher's
// Close calls deletePublisher, which takes mu_ again. stop_ comes last, so Done fires once the
// subscriptions and publishers are closed. A second caller returns at once, even while the first
// is still closing.
void Client::Close() {
  std::vector<std::shared_ptr<detail::publisher>> pubs;
  std::shared_ptr<detail::SubscribeState> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    pubs.swap(pub_);
    st = std::move(sub_);
  }
  if (st) st->close();
  for (auto& p : pubs) p->Close();
  stop_.Stop();
}

bool Client::shouldPublish(EventType t) {
  if (publishDebug_.active()) return true;
  return bus_->shouldPublish(t);
}

void Client::addPublisher(std::shared_ptr<detail::publisher> p) {
  std::lock_guard lk(mu_);
  if (closed_) base::Fatal("cannot Publish on a closed client");
  pub_.push_back(std::move(p));
}

void Client::deletePublisher(const detail::publisher* p) {
  std::lock_guard lk(mu_);
  // Finding no match is normal: Close has already emptied pub_ when it closes the publishers.
  std::erase_if(pub_, [p](const auto& e) { return e.get() == p; });
}

void Client::addSubscriber(std::shared_ptr<detail::subscriberCore> s, const char* closed_message) {
  std::lock_guard lk(mu_);
  if (closed_) base::Fatal(closed_message);
  // The delivery state is created with the first subscription and shared by all later ones, so a
  // client that only publishes has none.
  if (!sub_) sub_ = std::make_shared<detail::SubscribeState>(shared_from_this());
  sub_->addSubscriber(s);
}

std::vector<DeliveredEvent> Client::snapshotSubscribeQueue() {
  std::shared_ptr<detail::SubscribeState> st;
  {
    std::lock_guard lk(mu_);
    // Only the pointer is copied under mu_, so the lock is not held while the state builds its
    // snapshot. It is null for a client that has no subscriptions or is closed.
    st = sub_;
  }
  return st ? st->snapshot() : std::vector<DeliveredEvent>{};
}

std::vector<EventType> Client::subscribeTypes() {
  std::shared_ptr<detail::SubscribeState> st;
  {
    std::lock_guard lk(mu_);
    st = sub_;
  }
  return st ? st->subscribeTypes() : std::vector<EventType>{};
}

std::vector<EventType> Client::publishTypes() {
  std::vector<EventType> out;
  std::lock_guard lk(mu_);
  // Two publishers of one type give that type twice.
  for (const auto& p : pub_) out.push_back(p->publishType());
  return out;
}

Monitor Client::Monitor(std::function<void(Client&)> fn) {
  auto done = std::make_shared<Signal>();
  auto self = shared_from_this();
  // A monitor's loop blocks for the client's whole life; the pool adds a thread when its
  // workers are all taken.
  base::SharedPool().Submit([self, done, fn = std::move(fn)] {
    // Fires however fn is left, so waiters are released even if it throws. The captured self keeps
    // the client alive until then.
    base::Defer fire([&done] { done->Fire(); });
    fn(*self);
  });
  return util::eventbus::Monitor(self, done);
}

void Monitor::Close() {
  if (!cli_) return;
  // The client closes first, since its Done is what tells the task's loop to return. Calling this
  // from within the task would wait for itself.
  cli_->Close();
  done_->Wait();
}

void Monitor::Wait() {
  if (done_) done_->Wait();
}

base::Chan<std::monostate> Monitor::Done() const {
  if (done_) return done_->Done();
  // All empty monitors share this one closed channel, which is built on first use.
  static const base::Chan<std::monostate> fired = [] {
    base::Chan<std::monostate> c;
    c.Close();
    return c;
  }();
  return fired;
}

}  // namespace util::eventbus
