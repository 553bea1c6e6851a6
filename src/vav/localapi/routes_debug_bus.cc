// The event-bus inspection routes: the live stream of routed events, the topic graph and the
// queue depths of the daemon's bus.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/handler.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/debug.h"
#include "vav/localapi/routes_debug.h"

namespace localapi {

using base::http::Error;

namespace {

namespace eb = ::util::eventbus;

// One routed event of the stream, its value already encoded. A list never filled (an event
// with no receivers) is null.
struct debugEvent {
  int64_t Count = 0;
  std::string Type;
  std::string From;
  std::optional<std::vector<std::string>> To;
  base::json::RawMessage Event;
  LK_RECORD(debugEvent, LK_FIELD(Count), LK_FIELD(Type), LK_FIELD(From), LK_FIELD(To),
            LK_FIELD(Event));
};

// Stands in for an event that cannot be encoded.
struct debugEventError {
  std::string Error;
  LK_RECORD(debugEventError, LK_FIELD(Error));
};

struct debugTopic {
  std::string Name;
  std::string Publisher;
  std::optional<std::vector<std::string>> Subscribers;
  LK_RECORD(debugTopic, LK_FIELD(Name), LK_FIELD(Publisher), LK_FIELD(Subscribers));
};

struct debugTopics {
  std::vector<debugTopic> Topics;
  LK_RECORD(debugTopics, LK_FIELD(Topics));
};

struct clientQueue {
  std::string name;
  int64_t subscribeDepth = 0;
  std::vector<std::string> subscribeTypes;
  std::vector<std::string> publishTypes;
  LK_RECORD(clientQueue, LK_FIELD(name), LK_FIELD(subscribeDepth),
            LK_FIELD(subscribeTypes, ",omitempty"), LK_FIELD(publishTypes, ",omitempty"));
};

struct queueReport {
  int64_t publishQueueDepth = 0;
  std::vector<clientQueue> clients;
  LK_RECORD(queueReport, LK_FIELD(publishQueueDepth), LK_FIELD(clients));
};

// The record of ev, the count-th event of the stream, as compact JSON with no separator.
std::string eventRecord(int64_t count, const eb::RoutedEvent& ev) {
  debugEvent rec;
  rec.Count = count;
  rec.Type = std::string(ev.Event.Type().String());
  rec.From = ev.From ? ev.From->Name() : "";
  for (const auto& to : ev.To) {
    if (!rec.To) rec.To.emplace();
    rec.To->push_back(to ? to->Name() : "");
  }
  auto value = base::json::Marshal(ev.Event);
  if (!value) {
    value = base::json::Marshal(debugEventError{"failed to marshal JSON for " + rec.Type});
  }
  if (value) {
    rec.Event = base::json::RawMessage(std::move(*value));
    if (auto js = base::json::Marshal(rec)) return std::move(*js);
  }
  return base::Sprintf("{\"Count\": %d, \"Event\":\"[ERROR] failed to marshal JSON for %s\\n\"}",
                       count, rec.Type);
}

std::vector<std::string> typeNames(const std::vector<eb::EventType>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.emplace_back(t.String());
  return out;
}

}  // namespace

void serveDebugBusEvents(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (!h.PermitWrite) return Error(w, "event bus access denied", 403);
  if (r.Method != "GET") return Error(w, "GET required", 405);
  const std::shared_ptr<eb::Bus>& bus = h.EventBus();
  if (!bus) return Error(w, "event bus not running", 204);

  auto write = [&w](std::string_view s) {
    base::Error err = w.WriteString(s).err;
    return err ? err : w.Flush();
  };
  w.Header().Set("Content-Type", "application/json");
  if (write("{\"Event\":\"[event listener connected]\\n\"}\n")) return;

  // The watch never waits for this reader: while the stream is blocked on a slow client, the
  // bus goes on routing and the watch counts what it could not keep.
  std::shared_ptr<eb::Watch> watch = bus->Debugger().WatchBus();
  int64_t count = 0;
  for (bool more = true; more;) {
    base::Select(base::Recv(watch->Events(),
                            [&](eb::RoutedEvent ev, bool ok) {
                              if (!ok) {
                                more = false;
                                return;
                              }
                              more = !write(eventRecord(count++, ev));
                            }),
                 base::Recv(watch->Done(), [&](std::monostate, bool) { more = false; }),
                 base::OnDone(r.Context(), [&] {
                   (void)write("{\"Event\":\"[event listener closed]\\n\"}");
                   more = false;
                 }));
  }
  watch->Close();
  if (uint64_t dropped = watch->Dropped()) {
    h.Logf("debug-bus-events: %d events dropped for a slow reader", dropped);
  }
}

void serveEventBusGraph(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "GET required", 405);
  const std::shared_ptr<eb::Bus>& bus = h.EventBus();
  if (!bus) return Error(w, "event bus not running", 412);
  eb::Debugger dbg = bus->Debugger();
  std::map<std::string, debugTopic> topics;
  for (const auto& c : dbg.Clients()) {
    for (const auto& t : dbg.PublishTypes(c)) {
      debugTopic& topic = topics[std::string(t.Name())];
      topic.Name = std::string(t.Name());
      topic.Publisher = c->Name();
    }
    for (const auto& t : dbg.SubscribeTypes(c)) {
      debugTopic& topic = topics[std::string(t.Name())];
      topic.Name = std::string(t.Name());
      if (!topic.Subscribers) topic.Subscribers.emplace();
      topic.Subscribers->push_back(c->Name());
    }
  }
  debugTopics out;
  for (auto& [name, topic] : topics) out.Topics.push_back(std::move(topic));
  WriteJSON(w, out, false);
}

void serveDebugBusQueues(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method != "GET") return Error(w, "GET required", 405);
  const std::shared_ptr<eb::Bus>& bus = h.EventBus();
  if (!bus) return Error(w, "event bus not running", 412);
  eb::Debugger dbg = bus->Debugger();
  queueReport rep;
  rep.publishQueueDepth = static_cast<int64_t>(dbg.PublishQueue().size());
  for (const auto& c : dbg.Clients()) {
    rep.clients.push_back({c->Name(), static_cast<int64_t>(dbg.SubscribeQueue(c).size()),
                           typeNames(dbg.SubscribeTypes(c)), typeNames(dbg.PublishTypes(c))});
  }
  std::sort(rep.clients.begin(), rep.clients.end(), [](const auto& a, const auto& b) {
    if (a.subscribeDepth != b.subscribeDepth) return a.subscribeDepth > b.subscribeDepth;
    return a.name < b.name;
  });
  WriteJSON(w, rep, false);
}

}  // namespace localapi
