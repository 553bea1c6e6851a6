// The serve configuration: setting it (entity tag, validation, the daemon-socket refusal),
// storing and reloading it per profile, foreground sessions, the ports it needs intercepted,
// the VIP services it offers and the Hostinfo fields derived from it.
#include "vav/ipnlocal/serve.h"

#include <algorithm>
#include <set>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"
#include "lkd/lkd.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {
namespace {

using vav::ServeConfig;
using vav::ServeConfigView;
using vav::TCPPortHandler;

// The 64 hex digits of the SHA-256 of the configuration's JSON ("null" when none is in force).
base::Result<std::string> serveETag(const ServeConfigView& sc) {
  // A missing configuration hashes the four characters "null", so it has a non-empty tag too: a
  // caller holding that tag can ask for its update to go through just while no configuration is in
  // force.
  std::string j = "null";
  if (sc.Valid()) {
    auto m = base::json::Marshal(*sc);
    if (!m) return std::unexpected(base::Errorf("encoding config: %w", m.error()));
    j = std::move(*m);
  }
  auto d = base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(j.data()), j.size()));
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Visits the TCP handlers of sc: its own, then each foreground session's (one level).
template <class F>
void eachTCP(const ServeConfig& sc, F&& f) {
  // A port mapped to a null handler is still visited, with this empty handler in its place, so it
  // counts as taken. A port present both in sc and in one of its sessions is visited twice.
  static const TCPPortHandler kNone;
  for (const auto& [port, h] : sc.TCP) f(port, h ? *h : kNone);
  for (const auto& [id, fg] : sc.Foreground) {
    if (!fg) continue;
    for (const auto& [port, h] : fg->TCP) f(port, h ? *h : kNone);
  }
}

// The handler of port in cur: foreground sessions first, then the background map.
const TCPPortHandler* findTCP(const ServeConfig& cur, uint16_t port, bool foregroundOnly) {
  // The static empty handler keeps two answers apart: nullptr means the port is free, while a port
  // mapped to null yields a pointer to kNone, which typeOf rates -1. Being static, it outlives the
  // call.
  static const TCPPortHandler kNone;
  for (const auto& [id, fg] : cur.Foreground) {
    if (!fg) continue;
    if (auto it = fg->TCP.find(port); it != fg->TCP.end()) return it->second ? it->second.get() : &kNone;
  }
  // With foregroundOnly set, a port that just the background map holds is reported as free.
  if (foregroundOnly) return nullptr;
  if (auto it = cur.TCP.find(port); it != cur.TCP.end()) return it->second ? it->second.get() : &kNone;
  return nullptr;
}

// The order of the tests decides when several fields are set: a handler with both TerminateTLS and
// TCPForward is TLSTerminatedTCP (3), because TerminateTLS is looked at before TCPForward.
int typeOf(const TCPPortHandler& h) {
  if (h.HTTP) return int(serveType::HTTP);
  if (h.HTTPS) return int(serveType::HTTPS);
  if (!h.TerminateTLS.empty()) return int(serveType::TLSTerminatedTCP);
  if (!h.TCPForward.empty()) return int(serveType::TCP);
  return -1;
}

bool hasTCPOrWeb(const vav::ServiceConfig& s) { return !s.TCP.empty() || !s.Web.empty(); }

// Whether any AllowFunnel entry exists, here or in a foreground session.
bool hasAllowFunnel(const ServeConfig& sc) {
  // The presence of an entry is what counts, not its value: a map whose entries are all false
  // still gives true.
  if (!sc.AllowFunnel.empty()) return true;
  for (const auto& [id, fg] : sc.Foreground) {
    if (fg && !fg->AllowFunnel.empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<serveHTTPContext> serveContextOf(const base::Context& ctx) {
  return base::Value(ctx, serveHTTPContextKey);
}

std::string_view serveTypeName(int t) {
  switch (t) {
    case int(serveType::HTTPS): return "https";
    case int(serveType::HTTP): return "http";
    case int(serveType::TCP): return "tcp";
    case int(serveType::TLSTerminatedTCP): return "tls-terminated-tcp";
    default: return "unknownServeType";
  }
}

int serveTypeFromPortHandler(const vav::TCPPortHandlerView& h) {
  return h.Valid() ? typeOf(*h) : -1;
}

// Works in two stages: next is first checked on its own, then against cur. Clearing the
// configuration (an invalid next) passes at once, and with no cur the second stage has nothing to
// compare. Ports and services that next leaves out are not examined, so removing them is allowed.
base::Error validateServeConfigUpdate(const ServeConfigView& curView,
                                      const ServeConfigView& nextView) {
  if (!nextView.Valid()) return {};
  const ServeConfig& next = *nextView;
  for (const auto& [name, svc] : next.Services) {
    if (svc && svc->Tun && hasTCPOrWeb(*svc)) {
      return base::Errorf("cannot configure TUN mode in combination with TCP or web handlers for %s",
                          name.String());
    }
  }
  if (!curView.Valid()) return {};
  const ServeConfig& cur = *curView;
  // A session ID that cur already has is skipped, since its own ports would otherwise collide with
  // themselves. A new session must find each of its ports free in cur, background and sessions
  // alike: if cur serves 443 in the background, a new session asking for 443 is refused.
  for (const auto& [id, fg] : next.Foreground) {
    if (!fg || cur.Foreground.contains(id)) continue;
    base::Error err;
    eachTCP(*fg, [&](uint16_t port, const TCPPortHandler&) {
      // eachTCP cannot be stopped midway, so the test of err keeps the first conflict from being
      // overwritten by a later one.
      if (!err && findTCP(cur, port, false)) {
        err = base::Errorf("listener already exists for port %d", port);
      }
    });
    if (err) return err;
  }
  for (const auto& [port, h] : next.TCP) {
    if (findTCP(cur, port, true)) {
      return base::Errorf("foreground listener already exists for port %d", port);
    }
  }
  // A port may get a new target but not a new type in one update. If cur serves 443 as HTTPS and
  // next gives it a TCPForward, want is 2 and have is 0, and the update fails; the port has to be
  // dropped in one update and added in the next. Foreground ports were refused by the loop above,
  // so what findTCP returns here is a background handler.
  for (const auto& [port, h] : next.TCP) {
    const TCPPortHandler* was = findTCP(cur, port, false);
    if (was == nullptr) continue;
    const int want = h ? typeOf(*h) : -1, have = typeOf(*was);
    if (want != have) {
      return base::Errorf("want to serve %q, but port %d is already serving %q", serveTypeName(want),
                          port, serveTypeName(have));
    }
  }
  for (const auto& [name, svc] : next.Services) {
    auto it = cur.Services.find(name);
    if (it == cur.Services.end()) continue;
    static const vav::ServiceConfig kEmpty;
    // A null service is compared as one with no handlers and no TUN mode, on either side.
    const vav::ServiceConfig& n = svc ? *svc : kEmpty;
    const vav::ServiceConfig& c = it->second ? *it->second : kEmpty;
    for (const auto& [port, h] : n.TCP) {
      auto ch = c.TCP.find(port);
      if (ch == c.TCP.end()) continue;
      const int want = h ? typeOf(*h) : -1, have = ch->second ? typeOf(*ch->second) : -1;
      if (want != have) {
        return base::Errorf("want to serve %q, but port %d is already serving %q for %s",
                            serveTypeName(want), port, serveTypeName(have), name.String());
      }
    }
    // Passing the first check is not enough to switch modes: if cur has a handler on 443 and next
    // has just Tun for the same service, next is consistent in itself but is still refused here.
    // The handlers must go in an earlier update. The test below is the same rule in the other
    // direction.
    if (n.Tun && hasTCPOrWeb(c)) {
      return base::Errorf("cannot turn on TUN mode with existing TCP or web handlers for %s",
                          name.String());
    }
    if (hasTCPOrWeb(n) && c.Tun) {
      return base::Errorf("cannot add TCP or web handlers as TUN mode is enabled for %s",
                          name.String());
    }
  }
  return {};
}

std::string vipServiceHash(const types::logger::Logf& logf,
                           const std::vector<larkcfg::VIPService>& svcs) {
  // An encoding failure below gives the same empty string, so callers cannot tell it from an empty
  // list except by the log.
  if (svcs.empty()) return "";
  auto js = base::json::Marshal(svcs);
  if (!js) {
    logf("vipServiceHashLocked: %v", js.error());
    return "";
  }
  js->push_back('\n');
  auto sum = base::crypto::Sha256Sum(
      std::span(reinterpret_cast<const uint8_t*>(js->data()), js->size()));
  return base::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

// ---- LocalBackend ----

base::Result<std::pair<ServeConfigView, std::string>> LocalBackend::ServeConfigETag() {
  // The view is copied under the lock and hashed after it is released, so encoding a large
  // configuration does not hold up the backend. The tag is computed from that same copy, so the
  // pair matches even if the configuration changes meanwhile.
  ServeConfigView sc;
  {
    std::lock_guard lock(mu_);
    sc = serveConfig_;
  }
  auto tag = serveETag(sc);
  if (!tag) return std::unexpected(base::Errorf("generating ETag: %w", tag.error()));
  return std::pair(sc, std::move(*tag));
}

vav::ServeConfigView LocalBackend::ServeConfig() {
  std::lock_guard lock(mu_);
  return serveConfig_;
}

base::Error LocalBackend::SetServeConfig(const vav::ServeConfig& config, const std::string& etag) {
  std::lock_guard lock(mu_);
  return setServeConfigLocked(std::make_shared<const vav::ServeConfig>(config), etag);
}

bool LocalBackend::serveTargetsLarkspiredSocket(const vav::ServeConfig* sc) {
  if (sc == nullptr) return false;
  auto names = [&](std::string_view target) {
    // The five characters of "unix:" are cut off before the path is compared: "unix:/run/x.sock"
    // is tested as "/run/x.sock".
    return target.starts_with("unix:") && isLarkspiredSocket(std::string(target.substr(5)));
  };
  auto webNames = [&](const vav::WebMap& web) {
    for (const auto& [hp, ws] : web) {
      if (!ws || !ws->Handlers) continue;
      for (const auto& [mount, h] : *ws->Handlers) {
        if (h && names(h->Proxy)) return true;
      }
    }
    return false;
  };
  bool found = webNames(sc->Web);
  // Just the web handlers of the sessions are searched here, because eachTCP below already visits
  // their TCP handlers along with the background ones.
  for (const auto& [id, fg] : sc->Foreground) found = found || (fg && webNames(fg->Web));
  eachTCP(*sc, [&](uint16_t, const TCPPortHandler& h) { found = found || names(h.TCPForward); });
  for (const auto& [name, svc] : sc->Services) {
    if (!svc) continue;
    found = found || webNames(svc->Web);
    for (const auto& [port, h] : svc->TCP) found = found || (h && names(h->TCPForward));
  }
  return found;
}

// Requires mu_. All checks and the encoding come before the write to the store, so a refused
// update leaves both the stored and the running configuration as they were. A null config clears
// the configuration.
base::Error LocalBackend::setServeConfigLocked(std::shared_ptr<const vav::ServeConfig> config,
                                               const std::string& etag) {
  mu_.AssertHeld();
  const vav::PrefsView prefs = pm_->CurrentPrefs();
  if (vav::IsFunnelOn(config.get()) && prefs.Valid() && prefs.ShieldsUp()) {
    return base::NewError("Unable to turn on Rurazo while shields-up is enabled");
  }
  // With a config file in use, changes pass only if the file sets Locked to false explicitly; an
  // unset value counts as locked.
  if (conf_ && conf_->Parsed.Locked.Get() != std::optional<bool>(false)) {
    return base::NewError(
        "can't reconfigure larkspired when using a config file; config file is locked");
  }
  auto nm = currentNode()->NetMap();
  if (nm == nullptr) return base::NewError("netMap is nil");
  if (!nm->SelfNode.Valid()) return base::NewError("netMap SelfNode is nil");
  // An empty etag skips the comparison and overwrites whatever is in force. Otherwise the tag must
  // match the configuration in memory, which may differ from the stored bytes because reloading
  // drops sessions that have no watcher.
  if (!etag.empty()) {
    auto prev = serveETag(serveConfig_);
    if (!prev) return base::Errorf("generating ETag for previous config: %w", prev.error());
    if (*prev != etag) return ErrServeETagMismatch;
  }
  const ServeConfigView next(config);
  if (auto err = validateServeConfigUpdate(serveConfig_, next)) return err;
  if (serveTargetsLarkspiredSocket(config.get())) {
    return base::NewError("serving to the larkspired socket is prohibited for security reasons");
  }
  // Stays empty for a null config, so the profile's stored entry is overwritten with an empty
  // value.
  std::string bytes;
  if (config) {
    auto j = base::json::Marshal(*config);
    if (!j) return base::Errorf("encoding serve config: %w", j.error());
    bytes = std::move(*j);
  }
  const auto key = vav::ServeConfigKey(pm_->CurrentProfile().ID());
  if (auto err = store_->WriteState(key, std::string_view(bytes))) {
    return base::Errorf("writing ServeConfig to StateStore: %w", err);
  }
  // Kept before the ports are recomputed, because serveConfig_ is not assigned in this method:
  // reloadServeConfigLocked replaces it from the bytes just stored. Sessions in prev that the new
  // configuration lacks have their watch cancelled: from sessions a and b to b alone, a is
  // cancelled.
  const ServeConfigView prev = serveConfig_;
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
  if (prev.Valid()) {
    for (const auto& [id, fg] : prev->Foreground) {
      if (!serveConfig_.Valid() || !serveConfig_->Foreground.contains(id)) {
        cancelWatchSessionLocked(id);
      }
    }
  }
  return {};
}

base::Error LocalBackend::DeleteForegroundSession(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  // Deleting an unknown session succeeds without a write, so the call can be repeated.
  if (!serveConfig_.Valid() || !serveConfig_->Foreground.contains(sessionID)) return {};
  // The configuration in force is shared through const views, so the session is erased from a
  // copy. No etag is needed, as mu_ is held from this read to the write. Since the ID is then gone
  // from the new configuration, setServeConfigLocked also cancels the session's watch.
  std::shared_ptr<vav::ServeConfig> copy = serveConfig_.AsStruct();
  copy->Foreground.erase(sessionID);
  return setServeConfigLocked(std::move(copy), "");
}

// Requires mu_. Brings serveConfig_ in line with what the store holds for the current profile;
// lastServeConfJSON_ remembers the bytes last parsed, so that frequent calls do not parse them
// again.
void LocalBackend::reloadServeConfigLocked(const vav::PrefsView& prefs) {
  mu_.AssertHeld();
  const vav::LoginProfileView profile = pm_->CurrentProfile();
  if (!currentNode()->Self().Valid() || !prefs.Valid() || !profile.Valid() ||
      profile.ID().IsZero()) {
    // The remembered bytes must be cleared together with the configuration. If they stayed, a
    // later call that read the same bytes would take them for unchanged and leave serveConfig_
    // empty.
    lastServeConfJSON_.reset();
    serveConfig_ = {};
    return;
  }
  const auto key = vav::ServeConfigKey(profile.ID());
  auto bytes = store_->ReadState(key);
  if (!bytes) {
    lastServeConfJSON_.reset();
    serveConfig_ = {};
  } else if (lastServeConfJSON_ && *lastServeConfJSON_ == *bytes) {
    return;
  } else {
    // Remembered before parsing, so invalid bytes are logged once and not again on each reload
    // while they stay the same.
    lastServeConfJSON_ = std::make_shared<const std::string>(*bytes);
    auto sc = std::make_shared<vav::ServeConfig>();
    if (auto err = base::json::Unmarshal(*bytes, *sc)) {
      logf_("invalid ServeConfig %q in StateStore: %v", key.String(), err);
      serveConfig_ = {};
    } else {
      // A foreground session lasts as long as its watcher, so stored sessions whose ID has no
      // entry in notifyWatchers_ are dropped from memory. The stored bytes are not rewritten here.
      std::erase_if(sc->Foreground,
                    [&](const auto& kv) { return !notifyWatchers_.contains(kv.first); });
      serveConfig_ = ServeConfigView(std::shared_ptr<const vav::ServeConfig>(std::move(sc)));
    }
  }
  updateCertRefreshLoopLocked();
}

std::vector<uint16_t> LocalBackend::serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(
    const vav::PrefsView& prefs) {
  mu_.AssertHeld();
  // Must come first: everything below reads serveConfig_, which this call may replace or clear.
  reloadServeConfigLocked(prefs);
  if (!serveConfig_.Valid()) {
    // No configuration serves no port: its listeners close too.
    updateServeTCPPortNetMapAddrListenersLocked({});
    setVIPServicesTCPPortsInterceptedLocked({});
    return {};
  }
  std::vector<uint16_t> ports;
  eachTCP(*serveConfig_, [&](uint16_t port, const TCPPortHandler&) {
    if (port != 0) ports.push_back(port);
  });
  std::map<std::string, std::vector<uint16_t>> vipPorts;
  for (const auto& [name, svc] : serveConfig_->Services) {
    // The entry is created before the null check, so a service without a configuration is still
    // passed on, with an empty port list. Service ports go out by name through this map and are
    // not part of the returned list.
    auto& list = vipPorts[name.String()];
    if (!svc) continue;
    for (const auto& [port, h] : svc->TCP) {
      if (port != 0) list.push_back(port);
    }
  }
  setServeProxyHandlersLocked();
  updateServeTCPPortNetMapAddrListenersLocked(ports);
  setVIPServicesTCPPortsInterceptedLocked(vipPorts);
  return ports;
}

std::vector<larkcfg::VIPService> LocalBackend::VIPServices() {
  std::lock_guard lk(mu_);
  return vipServicesFromPrefsLocked(pm_->CurrentPrefs());
}

std::vector<larkcfg::VIPService> LocalBackend::vipServicesFromPrefsLocked(
    const vav::PrefsView& prefs) {
  // Merges two sources by name. With a and b configured and b, c, c advertised, the result is a, b
  // marked Active, and c marked Active without ports; the second c finds the entry made for the
  // first.
  std::vector<larkcfg::VIPService> out;
  if (serveConfig_.Valid()) {
    for (const auto& [name, svc] : serveConfig_->Services) {
      larkcfg::VIPService v;
      v.Name = name;
      if (svc) v.Ports = vav::ServiceConfigView(svc).ServicePortRange();
      out.push_back(std::move(v));
    }
  }
  if (prefs.Valid() && prefs->AdvertiseServices) {
    for (const std::string& name : *prefs->AdvertiseServices) {
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const auto& v) { return v.Name.String() == name; });
      if (it == out.end()) {
        larkcfg::VIPService v;
        v.Name = larkcfg::ServiceName(name);
        out.push_back(std::move(v));
        // push_back may move the vector's elements, so the iterator is taken anew.
        it = out.end() - 1;
      }
      it->Active = true;
    }
  }
  // Sorting makes the hash of this list independent of the order in which the preferences name the
  // services.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Name.String() < b.Name.String(); });
  return out;
}

bool LocalBackend::maybeUpdateHostinfoServicesHashLocked(larkcfg::Hostinfo& hi,
                                                         const vav::PrefsView& prefs) {
  std::string hash = vipServiceHash(logf_, vipServicesFromPrefsLocked(prefs));
  if (hash == hi.ServicesHash) return false;
  hi.ServicesHash = std::move(hash);
  return true;
}

bool LocalBackend::maybeUpdateHostinfoFunnelLocked(larkcfg::Hostinfo& hi) {
  // The two flags exclude each other: wire is set when AllowFunnel entries exist although
  // IsFunnelOn is false. Without a configuration both are false.
  const bool on = serveConfig_.Valid() && serveConfig_.IsFunnelOn();
  const bool wire = serveConfig_.Valid() && !on && hasAllowFunnel(*serveConfig_);
  // Both fields are compared before returning, so one call can update both; the result tells the
  // caller whether hi was altered.
  bool changed = false;
  if (hi.IngressEnabled != on) {
    hi.IngressEnabled = on;
    logf_("Hostinfo.IngressEnabled changed to %v", on);
    changed = true;
  }
  if (hi.WireIngress != wire) {
    hi.WireIngress = wire;
    logf_("Hostinfo.WireIngress changed to %v", wire);
    changed = true;
  }
  return changed;
}

// The value itself carries nothing: initializing this static member runs the lambda, which
// registers the hooks. As a member's initializer it may also call the class's private methods.
const bool LocalBackend::serveConfigHooksInstalled_ = [] {
  HookServeTCPPortsIntercepted.Set([](LocalBackend& b, const vav::PrefsView& p) {
    return b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(p);
  });
  HostinfoUpdateHooks.Add([](LocalBackend& b, larkcfg::Hostinfo& hi, const vav::PrefsView& p) {
    return b.maybeUpdateHostinfoServicesHashLocked(hi, p);
  });
  HostinfoUpdateHooks.Add([](LocalBackend& b, larkcfg::Hostinfo& hi, const vav::PrefsView&) {
    return b.maybeUpdateHostinfoFunnelLocked(hi);
  });
  return true;
}();

}  // namespace ipnlocal
