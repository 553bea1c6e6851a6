/*
 * Connects debugging views and live watches to one bus. WatchBus registers a route hook that
 * passes each routed event to Watch::offer, and Close stops the watch, then detaches that hook.
 * The per-client views go through checkClient before they take their snapshot.
 */
#include "util/eventbus/debug.h"

#include <algorithm>

#include "base/errors.h"

namespace util::eventbus {

void Watch::offer(const RoutedEvent& ev) {
  if (stop_.Stopped()) return;
  if (!ch_.TrySend(ev)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Watch::Close() {
  std::call_once(closed_, [&] {
    // The flag goes up before the hook is removed, because removal waits for the lock a running
    // hook pass holds; offers made meanwhile return early.
    stop_.Stop();
    if (unregister) unregister();
  });
}

std::vector<std::shared_ptr<Client>> Debugger::Clients() const {
  std::vector<std::shared_ptr<Client>> out = bus_->listClients();
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<PublishedEvent> Debugger::PublishQueue() const { return bus_->snapshotPublishQueue(); }

void Debugger::checkClient(const std::shared_ptr<Client>& c) const {
  if (!c || c->bus() != bus_) base::Fatal("SubscribeQueue given client belonging to wrong bus");
}

std::vector<DeliveredEvent> Debugger::SubscribeQueue(const std::shared_ptr<Client>& c) const {
  checkClient(c);
  return c->snapshotSubscribeQueue();
}

std::vector<EventType> Debugger::PublishTypes(const std::shared_ptr<Client>& c) const {
  checkClient(c);
  return c->publishTypes();
}

std::vector<EventType> Debugger::SubscribeTypes(const std::shared_ptr<Client>& c) const {
  checkClient(c);
  return c->subscribeTypes();
}

std::shared_ptr<Watch> Debugger::WatchBus() const {
  auto w = std::make_shared<Watch>();
  // The hook holds the watch weakly: a watch dropped without Close stops receiving.
  std::weak_ptr<Watch> weak = w;
  std::function<void()> remove = bus_->routeDebug().add([weak](const RoutedEvent& ev) {
    if (auto s = weak.lock()) s->offer(ev);
  });
  // remove refers to the hook list by raw pointer, so the captured bus is held for as long as the
  // watch keeps this function.
  w->unregister = [bus = bus_, remove = std::move(remove)] { remove(); };
  return w;
}

}  // namespace util::eventbus
