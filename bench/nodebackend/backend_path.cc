/*
 * Adds a packet filter to MapResponse JSON, decodes the result into a network map, and feeds such
 * maps to a LocalBackend as status reports from its control client. The constructor starts the
 * backend with preferences and a persisted identity, and Install reports that same identity with
 * each map. The engine underneath only counts the configurations and filters handed to it, so a
 * caller can compare the counts before and after an install to see whether it reached the engine.
 */
#include "backend_path.h"

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "control/controlclient/client.h"
#include "larkcfg/map.h"
#include "mapjson.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnserver/idle_backend_test.h"
#include "vav/prefs.h"
#include "wgengine/filter/rules.h"

namespace bench {

namespace {

[[noreturn]] void fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err ? err.String().c_str() : "failed");
  std::exit(1);
}

}  // namespace

std::string WithPacketFilter(const std::string& json, int sshPort) {
  // Every mesh address may reach the web ports, tagged servers SSH, one admin host everything.
  std::string filter = base::Sprintf(
      R"(,"PacketFilter":[)"
      R"({"SrcIPs":["100.64.0.0/10","fd7a:115c:a1e0::/48"],)"
      R"("DstPorts":[{"IP":"*","Ports":{"First":80,"Last":80}},)"
      R"({"IP":"*","Ports":{"First":443,"Last":443}}]},)"
      R"({"SrcIPs":["100.64.0.0/16"],"DstPorts":[{"IP":"*","Ports":{"First":%d,"Last":%d}}],)"
      R"("IPProto":[6]},)"
      R"({"SrcIPs":["100.64.0.1","fd7a:115c:a1e0::1"],)"
      R"("DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])",
      sshPort, sshPort);
  std::string out = json;
  // The inserted text starts with a comma, so json must be an object with at least one member and
  // must end exactly in its brace, with no trailing newline: {"A":1} becomes
  // {"A":1,"PacketFilter":[...]}.
  out.insert(out.size() - 1, filter);  // before the response's closing brace
  return out;
}

std::shared_ptr<types::netmap::NetworkMap> DecodeMapWithFilter(const std::string& json) {
  larkcfg::MapResponse r;
  if (base::Error err = base::json::Unmarshal(json, r)) fail("decode", err);
  auto nm = NetworkMapFrom(r);
  nm->NodeKey = nm->SelfNode->Key;
  nm->Domain = "example.mesh.test";
  if (r.PacketFilter) {
    // Compiled while the rules are still in r, because the Slice below moves them out. A response
    // without a PacketFilter leaves both filter fields as NetworkMapFrom set them.
    auto [matches, err] = wgengine::filter::MatchesFromFilterRules(*r.PacketFilter);
    if (err || !matches) fail("packet filter", err);
    nm->PacketFilter = std::move(*matches);
    nm->PacketFilterRules = types::views::Slice<larkcfg::FilterRule>(
        std::make_shared<const std::vector<larkcfg::FilterRule>>(std::move(*r.PacketFilter)));
  }
  return nm;
}

// Counts the reconfigurations and packet filters it is given.
struct BackendPath::Engine final : ipnlocal::testutil::NopEngine {
  base::Error Reconfig(const wgengine::wgcfg::Config& cfg, const wgengine::router::Config* rcfg,
                       net::dns::ConfigView) override {
    // A configuration with no addresses, or without a router part, is accepted but not counted.
    if (!cfg.Addresses.empty() && rcfg) reconfigs++;
    return nullptr;
  }
  void SetFilter(wgengine::FilterPtr f) override {
    if (f) filters++;
  }

  std::atomic<int> reconfigs{0}, filters{0};
};

struct BackendPath::Client final : ipnserver::testutil::IdleClient {};

BackendPath::BackendPath()
    : engine_(std::make_shared<Engine>()), client_(std::make_shared<Client>()) {
  ipnlocal::LocalBackend::Options o;
  o.Logf = types::logger::Discard;
  o.Engine = engine_;
  b_ = std::make_unique<ipnlocal::LocalBackend>(std::move(o));
  // Whatever the options, the backend is handed this one client_, the same object Install names as
  // the sender of its statuses.
  b_->SetControlClientGetterForTesting(
      [c = client_](const control::controlclient::Options&)
          -> base::Result<std::shared_ptr<control::controlclient::Client>> { return c; });
  auto persist = std::make_shared<types::persist::Persist>();
  persist->PrivateNodeKey = types::key::NewNode();
  persist->UserProfile.ID = larkcfg::UserID(1000);
  persist->UserProfile.LoginName = "user@example.com";
  persist->NodeID = larkcfg::StableNodeID("n1CNTRL");
  persist_ = persist;
  auto p = vav::NewPrefs();
  p->WantRunning = true;
  p->LoggedOut = false;
  p->ControlURL = "https://control.example.com";
  p->Persist = persist;
  b_->SetPrefs(p->View());
  if (base::Error err = b_->Start(vav::Options{})) fail("start", err);
}

// Shutdown runs while engine_ and client_ still exist; b_, declared last, is then the first member
// destroyed.
BackendPath::~BackendPath() { b_->Shutdown(); }

void BackendPath::Install(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  control::controlclient::Status st;
  st.LoggedIn = true;
  st.InMapPoll = true;
  st.NetMap = std::move(nm);
  st.Persist = persist_;
  b_->SetControlClientStatus(client_.get(), st);
}

int BackendPath::Reconfigs() const { return engine_->reconfigs.load(); }

int BackendPath::Filters() const { return engine_->filters.load(); }

}  // namespace bench
