// Inspecting a running bus: its clients, their publish and subscribe types and queues, a live
// watch of every routed event, and the records in which the LocalAPI returns them as JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/reflect.h"
#include "util/eventbus/bus.h"

namespace util::eventbus {

// One routed event in a watch stream.
struct DebugEvent {
  int64_t Count = 0;              // the event's ordinal in the stream, from 0
  std::string Type;               // the qualified name of the event's type
  std::string From;               // the publishing client's name
  std::vector<std::string> To;    // the destination clients' names, in routing order
  ::util::eventbus::Event Event;  // the value, in its own type's JSON form
  LK_RECORD(DebugEvent, LK_FIELD(Count), LK_FIELD(Type), LK_FIELD(From), LK_FIELD(To),
            LK_FIELD(Event));
};

// One event type in the bus graph.
struct DebugTopic {
  std::string Name;                      // the short name of the type
  std::string Publisher;                 // a client publishing it
  std::vector<std::string> Subscribers;  // the clients subscribed to it
  LK_RECORD(DebugTopic, LK_FIELD(Name), LK_FIELD(Publisher), LK_FIELD(Subscribers));
};

struct DebugTopics {
  std::vector<DebugTopic> Topics;
  LK_RECORD(DebugTopics, LK_FIELD(Topics));
};

// A live watch of every routed event. Each watch has its own buffer of 100 events; when a
// watcher falls behind, further events are dropped for it and counted, so a slow reader never
// holds up the router.
class Watch {
 public:
  static constexpr size_t kBuffer = 100;

  // The routed events, in routing order.
  const base::Chan<RoutedEvent>& Events() const { return ch_; }
  // Fires when the watch is closed.
  base::Chan<std::monostate> Done() const { return stop_.Done(); }
  // The number of events dropped because the buffer was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Stops the watch and detaches it from the bus. Idempotent.
  void Close();

  // For WatchBus.
  Watch() : ch_(kBuffer) {}
  ~Watch() { Close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void offer(const RoutedEvent& ev);
  std::function<void()> unregister;

 private:
  base::Chan<RoutedEvent> ch_;
  stopFlag stop_;
  std::atomic<uint64_t> dropped_{0};
  std::once_flag closed_;
};

// The debugging view of one bus.
class Debugger {
 public:
  explicit Debugger(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // Every client of the bus (closed ones too, until the bus closes), sorted by name.
  std::vector<std::shared_ptr<Client>> Clients() const;
  // A copy of the router's queue, oldest first; empty when idle or ended.
  std::vector<PublishedEvent> PublishQueue() const;
  // A copy of the client's delivery queue, oldest first, the event being dispatched included.
  std::vector<DeliveredEvent> SubscribeQueue(const std::shared_ptr<Client>& c) const;
  // The type of each of the client's open publishers, one entry per publisher.
  std::vector<EventType> PublishTypes(const std::shared_ptr<Client>& c) const;
  // The types the client subscribes to.
  std::vector<EventType> SubscribeTypes(const std::shared_ptr<Client>& c) const;
  // A live watch of every routed event. While one is attached, ShouldPublish is true for every
  // type.
  std::shared_ptr<Watch> WatchBus() const;

 private:
  void checkClient(const std::shared_ptr<Client>& c) const;
  std::shared_ptr<Bus> bus_;
};

}  // namespace util::eventbus
