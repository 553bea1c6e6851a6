#include "backend_path.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json/json.h"
#include "control/controlclient/client.h"
#include "larkcfg/map.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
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
  out.insert(out.size() - 1, filter);  // before the response's closing brace
  return out;
}

std::shared_ptr<types::netmap::NetworkMap> DecodeMapWithFilter(const std::string& json) {
  larkcfg::MapResponse r;
  if (base::Error err = base::json::Unmarshal(json, r)) fail("decode", err);
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->Peers.reserve(r.Peers ? r.Peers->size() : 0);
  for (auto& p : *r.Peers) {
    auto v = larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(*p)));
    if (!nm->SelfNode.Valid()) {
      nm->SelfNode = v;
    } else {
      nm->Peers.push_back(v);
    }
  }
  nm->NodeKey = nm->SelfNode->Key;
  nm->Domain = "example.ts.net";
  if (r.PacketFilter) {
    auto [matches, err] = wgengine::filter::MatchesFromFilterRules(*r.PacketFilter);
    if (err || !matches) fail("packet filter", err);
    nm->PacketFilter = std::move(*matches);
    nm->PacketFilterRules = types::views::Slice<larkcfg::FilterRule>(
        std::make_shared<const std::vector<larkcfg::FilterRule>>(std::move(*r.PacketFilter)));
  }
  return nm;
}

// Keeps the filters and counts the reconfigurations it is given, as the engine's record would.
struct BackendPath::Engine final : ipnlocal::testutil::NopEngine {
  base::Error Reconfig(const wgengine::wgcfg::Config& cfg, const wgengine::router::Config* rcfg,
                       net::dns::ConfigView) override {
    std::lock_guard lk(mu);
    if (!cfg.Addresses.empty() && rcfg) reconfigs++;
    return nullptr;
  }
  wgengine::FilterPtr GetFilter() override {
    std::lock_guard lk(mu);
    return filter;
  }
  wgengine::FilterPtr GetJailedFilter() override {
    std::lock_guard lk(mu);
    return jailed;
  }
  void SetFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    filter = std::move(f);
    filters++;
  }
  void SetJailedFilter(wgengine::FilterPtr f) override {
    std::lock_guard lk(mu);
    jailed = std::move(f);
  }

  std::mutex mu;  // guards the fields below
  wgengine::FilterPtr filter, jailed;
  int reconfigs = 0, filters = 0;
};

// A coordination client that accepts everything and does nothing.
struct BackendPath::Client final : control::controlclient::Client {
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags) override {}
  base::Error Logout(const base::Context&) override { return nullptr; }
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  void SetPaused(bool) override {}
  void SetLKAHead(const std::string&) override {}
  void Shutdown() override {}
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>&) override {}
};

BackendPath::BackendPath()
    : engine_(std::make_shared<Engine>()), client_(std::make_shared<Client>()) {
  ipnlocal::LocalBackend::Options o;
  o.Logf = types::logger::Discard;
  o.Engine = engine_;
  b_ = std::make_unique<ipnlocal::LocalBackend>(std::move(o));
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

BackendPath::~BackendPath() { b_->Shutdown(); }

void BackendPath::Install(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  control::controlclient::Status st;
  st.LoggedIn = true;
  st.InMapPoll = true;
  st.NetMap = std::move(nm);
  st.Persist = persist_;
  b_->SetControlClientStatus(client_.get(), st);
}

int BackendPath::Reconfigs() const {
  std::lock_guard lk(engine_->mu);
  return engine_->reconfigs;
}

int BackendPath::Filters() const {
  std::lock_guard lk(engine_->mu);
  return engine_->filters;
}

}  // namespace bench
