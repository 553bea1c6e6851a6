// The "debug --varu" tool: two fresh clients meet in one relay region of the coordination
// server's VARU map, and one sends the other "hello".
#include <cstdio>
#include <variant>

#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "cmd/larkspired/debug.h"
#include "cmd/larkspired/stdlog.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "larkcfg/varu.h"
#include "net/netmon/netmon.h"
#include "types/key/node.h"
#include "util/eventbus/bus.h"
#include "varu/varuhttp/varuhttp.h"
#include "vav/prefs.h"

namespace cmd::larkspired {
namespace {

// The coordination server whose map the tool reads; a setting, for servers of one's own.
const envknob::Knob<std::string>& defaultControlURL() {
  // Registered on the first call rather than by a static initialiser; Main panics if a knob was
  // read during program start.
  static const envknob::Knob<std::string> k = envknob::RegisterString("LK_DEFAULT_CONTROL_URL");
  return k;
}

constexpr size_t kMaxMapBytes = 1 << 20;

// The message's type name, as %T prints it.
std::string_view messageType(const varu::ReceivedMessage& m) {
  // Indexed by the variant's index(), so the names must stand in the order of its alternatives.
  // The assertion below compares only the counts: two swapped names would still compile and print
  // the wrong type.
  static constexpr std::string_view kNames[] = {
      "varu.ServerInfoMessage", "varu.ReceivedPacket",     "varu.KeepAliveMessage",
      "varu.PeerGoneMessage",   "varu.PeerPresentMessage", "varu.PingMessage",
      "varu.PongMessage",       "varu.HealthMessage",      "varu.ServerRestartingMessage"};
  static_assert(std::size(kNames) == std::variant_size_v<varu::ReceivedMessage>);
  return kNames[m.index()];
}

base::Result<larkcfg::VARUMap> fetchVARUMap(const base::Context& ctx) {
  std::string server = defaultControlURL()();
  if (server.empty()) server = std::string(vav::kDefaultControlURL);
  while (server.ends_with('/')) server.pop_back();
  auto req = base::http::NewRequest(ctx, "GET", server + "/varumap/default");
  if (!req) return base::Unexpected(base::Errorf("create varu map request: %w", req.error()));
  base::http::Client client;
  auto resp = client.Do(*req);
  if (!resp) return base::Unexpected(base::Errorf("fetch varu map failed: %w", resp.error()));
  // Read before the status is checked, because a refusal's text goes into the error: a 503 gives
  // "fetch varu map: 503 Service Unavailable: " and then the body. The size limit holds for such
  // answers too.
  auto body = base::io::ReadAll(*resp->Body, kMaxMapBytes);
  resp->Body->Close();
  if (!body) return base::Unexpected(base::Errorf("fetch varu map failed: %w", body.error()));
  if (resp->StatusCode != 200) {
    return base::Unexpected(base::Errorf("fetch varu map: %v: %s", resp->Status, *body));
  }
  larkcfg::VARUMap dm;
  if (base::Error err = base::json::Unmarshal(*body, dm)) {
    return base::Unexpected(base::Errorf("fetch VARU map: %w", err));
  }
  return dm;
}

}  // namespace

// Results go two ways: the log carries the steps and the final "ok", while standard output gets
// just the send's duration.
base::Error checkVaru(const base::Context& ctx, const std::string& code) {
  types::logger::Logf logf = stdlog::Logf();
  auto pm = newPrivateMonitor(logf);
  if (!pm) return pm.error();
  std::shared_ptr<health::Tracker> ht = health::NewTracker((*pm)->bus, nullptr);

  auto dm = fetchVARUMap(ctx);
  if (!dm) return dm.error();
  // Null entries are skipped, and if several regions share the code, the last one visited wins.
  std::optional<larkcfg::VARURegion> region;
  if (dm->Regions) {
    for (const auto& [id, r] : *dm->Regions) {
      if (r && r->RegionCode == code) region = r;
    }
  }
  if (!region) {
    if (dm->Regions) {
      for (const auto& [id, r] : *dm->Regions) {
        if (r) logf("Known region: %q", r->RegionCode);
      }
    }
    stdlog::Fatalf("unknown region %q", code);
  }
  // Captures a copy, so the callback stays valid apart from the local variable and the map.
  auto getRegion = [region] { return region; };

  const types::key::NodePrivate priv1 = types::key::NewNode(), priv2 = types::key::NewNode();
  auto c1 = varu::varuhttp::Client::NewRegionClient(priv1, logf, (*pm)->mon, getRegion);
  auto c2 = varu::varuhttp::Client::NewRegionClient(priv2, logf, (*pm)->mon, getRegion);
  // A raw pointer: ht has to outlive both clients' use of it. It is declared before closeClients,
  // so it is destroyed after the clients are closed.
  c1->HealthTracker = ht.get();
  c2->HealthTracker = ht.get();
  // Both are closed on every way out: they hold the monitor and the tracker.
  struct CloseClients {
    std::shared_ptr<varu::varuhttp::Client> a, b;
    ~CloseClients() {
      (void)a->Close();
      (void)b->Close();
    }
  } closeClients{c1, c2};

  // c2 goes first and waits for a message, so the relay has answered it before c1 sends to its
  // key.
  c2->NotePreferred(true);
  auto m = c2->RecvDetail();
  logf("c2 got %s, %v", messageType(m.msg), m.err);

  // c1 has made no call yet, so the time includes any connecting that Send does; it is not a round
  // trip.
  const base::Time start = base::Now();
  static constexpr uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
  if (base::Error err = c1->Send(priv2.Public(), kHello)) return err;
  std::printf("%s\n", base::Now().Sub(start).String().c_str());
  std::fflush(stdout);

  m = c2->RecvDetail();
  logf("c2 got %s, %v", messageType(m.msg), m.err);
  if (!m.err) logf("ok");
  return m.err;
}

}  // namespace cmd::larkspired
