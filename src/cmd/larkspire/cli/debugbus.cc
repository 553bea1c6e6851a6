// debug daemon-bus-events, daemon-bus-graph and daemon-bus-queues: the daemon's event bus seen
// from outside.
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"

namespace cmd::larkspire::cli {
namespace {

using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;

struct busTopic {
  std::string Name, Publisher;
  std::vector<std::string> Subscribers;
  LK_RECORD(busTopic, LK_FIELD(Name), LK_FIELD(Publisher), LK_FIELD(Subscribers));
};
struct busTopology {
  std::vector<busTopic> Topics;
  LK_RECORD(busTopology, LK_FIELD(Topics));
};

// Goes to the process's own output rather than through the replaceable Stdout pointer, so pointing
// Stdout at a buffer does not capture it.
base::Error busOut(std::string_view s) { return debugWrite(ProcessStdout(), s); }

}  // namespace

// Draws one edge per publisher and subscriber pair, labelled with the topic: topic T from p with
// subscribers a and b gives p -> a and p -> b, both labelled T.
base::Result<std::string> busGraphDOT(std::string_view topologyJSON) {
  busTopology t;
  if (base::Error err = base::json::Unmarshal(topologyJSON, t))
    return base::Unexpected(base::Errorf("unable to parse json: %w", err));
  std::string s = "digraph event_bus {\n";
  for (const auto& topic : t.Topics) {
    const std::string label = topic.Name.empty() ? "???" : topic.Name;
    // A topic nobody subscribes to still gets one edge, to this placeholder, or it would vanish
    // from the graph.
    static const std::vector<std::string> kNone{"no-subscribers"};
    for (const auto& sub : topic.Subscribers.empty() ? kNone : topic.Subscribers)
      s += base::Sprintf("\t%q -> %q [label=%q];\n", topic.Publisher, sub, label);
  }
  return s + "}\n";
}

base::Result<std::string> formatBusEvent(std::string_view eventJSON) {
  client::local::DebugEvent ev;
  if (base::Error err = base::json::Unmarshal(eventJSON, ev)) return base::Unexpected(err);
  std::string payload;
  // Compact's error makes the condition true, so a payload that cannot be compacted is shown as it
  // came.
  if (!ev.Event.bytes().empty() && base::json::Compact(payload, ev.Event.bytes()))
    payload = ev.Event.bytes();
  if (payload.empty()) payload = "null";
  return base::Sprintf("[%d][%q][from: %q][to: %q] %s\n", ev.Count, ev.Type, ev.From, ev.To,
                       payload);
}

std::shared_ptr<Command> debugBusEventsCmd() {
  auto c = newDebugSub("daemon-bus-events", "Watch events on the larkspired bus");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    base::Error result;
    // Returning false from the callback ends the stream; result carries the reason out to the
    // command.
    localClient().StreamBusEvents(
        ctx, [&](const client::local::DebugEvent& ev, const base::Error& err) {
          if (err) {
            result = err;
            return false;
          }
          // Each event is turned back into JSON because formatBusEvent works from text.
          auto js = base::json::Marshal(ev);
          auto line =
              js ? formatBusEvent(*js) : base::Result<std::string>(base::Unexpected(js.error()));
          if (!line) {
            result = line.error();
            return false;
          }
          result = busOut(*line);
          // Keeps streaming only while writes succeed, so a failed write ends the command with
          // that error.
          return !result;
        });
    return result;
  };
  return c;
}

std::shared_ptr<Command> debugBusGraphCmd() {
  // Static because the flag set keeps its address and Exec reads it after this function has
  // returned.
  static std::string format;
  auto c = newDebugSub("daemon-bus-graph", "Print graph for the larkspired bus");
  c->Flags = newFlagSet("daemon-bus-graph", StartStderr);
  c->Flags->StringVar(&format, "format", "json", "output format [json/dot]");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto g = localClient().EventBusGraph(ctx);
    if (!g) return g.error();
    // Checked after the fetch, so when the daemon fails too, its error is the one reported.
    if (format != "json" && format != "dot")
      return base::Errorf("unrecognized output format %q", format);
    if (format == "json") return busOut(*g);
    auto dot = busGraphDOT(*g);
    if (!dot) return dot.error();
    return busOut(*dot);
  };
  return c;
}

std::shared_ptr<Command> debugBusQueuesCmd() {
  auto c = newDebugSub("daemon-bus-queues", "Print event bus queue depths per client");
  c->Exec = [](const base::Context& ctx, const Args&) -> base::Error {
    auto q = localClient().EventBusQueues(ctx);
    if (!q) return q.error();
    return busOut(*q);
  };
  return c;
}

}  // namespace cmd::larkspire::cli
