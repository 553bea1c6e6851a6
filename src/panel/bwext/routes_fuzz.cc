// Fuzzes the bodies and query values of the extension's LocalAPI routes, served by the real
// handlers over a backend without engine. The first byte picks the route and method; the rest
// is the body (POST) or the profile value (DELETE). No input aborts, and an answer of 400 or
// 404 leaves the token files as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "panel/bwext/bwext.h"
#include "panel/bwext/routes.h"
#include "testing/fuzzdir.h"
#include "testing/httprecorder.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace {

using namespace panel::bwext;

using Recorder = ::testing::http::Recorder;

// A backend side that never runs: no node key, so the agents stay quiet.
class idleNode final : public Node {
 public:
  explicit idleNode(std::string dir) : dir_(std::move(dir)) {}
  std::string VarRoot() override { return dir_; }
  std::string RunningNodeKey() override { return ""; }
  std::optional<std::vector<base::netip::Prefix>> AdvertisedRoutes() override { return {}; }
  base::Error SetAdvertisedRoutes(std::vector<base::netip::Prefix>) override { return nullptr; }
  std::vector<vav::ipnstate::PeerStatus> Peers() override { return {}; }
  base::Result<vav::ipnstate::PingResult> Ping(const base::Context&,
                                               const base::netip::Addr&) override {
    return base::Unexpected(base::NewError("no"));
  }
  base::Error NewProfile() override { return nullptr; }
  std::optional<bool> RunSSH() override { return std::nullopt; }
  base::Error SetRunSSH(bool) override { return nullptr; }
  base::Error Start(const vav::Options&) override { return nullptr; }
  base::Error StartLoginInteractive(const base::Context&) override { return nullptr; }

 private:
  std::string dir_;
};

struct World {
  std::string dir;
  std::unique_ptr<ipnlocal::LocalBackend> lb;
  std::shared_ptr<Extension> ext;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dir = testing::fuzz::TempDir("bwext_routes_fuzz");
    // Panels the engine accepts refuse connections at once: no input reaches the network.
    setenv("OSTREL_PANEL", "http://127.0.0.1:1", 1);
    setenv("OSTREL_PANEL_ALLOW", "http://127.0.0.1:1,https://127.0.0.1:1", 1);
    types::logger::Logf quiet = [](std::string_view, std::span<const types::logger::Arg>) {};
    ipnlocal::LocalBackend::Options o;
    o.Logf = quiet;
    w->lb = std::make_unique<ipnlocal::LocalBackend>(std::move(o));
    w->ext = std::make_shared<Extension>(quiet, std::make_shared<idleNode>(w->dir));
    w->ext->initState();
    w->lb->AddActiveExtension(w->ext);
    return w;
  }();
  return *w;
}

// Every token file and its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[f.path().string()] = ss.str();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  struct Pick {
    const char* route;
    const char* method;
    const char* query;  // the query key the rest fills, or null for a body
    localapi::LocalAPIHandler fn;
  } picks[] = {
      {"ostrel/device", "POST", nullptr, serveDevice},
      {"ostrel/device", "DELETE", "profile", serveDevice},
      {"ostrel/profiles", "DELETE", "id", serveProfiles},
      {"ostrel/profiles/switch", "POST", nullptr, serveProfileSwitch},
      {"ostrel/sign-in", "POST", nullptr, serveSignIn},
  };
  const Pick& p = picks[data[0] % std::size(picks)];
  std::string url = std::string("http://larkspire-localapi/localapi/v0/") + p.route;
  if (p.query) url += std::string("?") + p.query + "=" + base::http::QueryEscape(rest);
  auto req =
      base::http::NewRequestWithString(base::Background(), p.method, url, p.query ? "" : rest);
  if (!req) return 0;
  auto before = snapshot(w.dir);
  localapi::Handler h = localapi::NewHandler(nullptr, w.lb.get(), {}, {});
  h.PermitRead = h.PermitWrite = true;
  Recorder rec;
  p.fn(h, rec, *req);
  if (rec.code == 0) {
    std::fprintf(stderr, "no answer\n");
    std::abort();
  }
  if ((rec.code == 400 || rec.code == 404) && snapshot(w.dir) != before) {
    std::fprintf(stderr, "a refused request changed the token files\n");
    std::abort();
  }
  return 0;
}
