// The set and get commands.
#include "cmd/larkspire/cli/setget.h"

#include <algorithm>
#include <charconv>

#include "base/json/json.h"
#include "cmd/larkspire/cli/risks.h"
#include "cmd/larkspire/cli/up.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netutil/routes.h"
#include "util/dnsname/dnsname.h"
#include "vav/exitnode_arg.h"

namespace cmd::larkspire::cli {
namespace {

using base::netip::Prefix;
using settingValue = std::variant<bool, std::string>;

constexpr std::string_view kHiddenSetting = "HIDDEN: ";

std::string joinPrefixes(const std::vector<Prefix>& ps) {
  std::string s;
  for (const Prefix& p : ps) s += (s.empty() ? "" : ",") + p.String();
  return s;
}

// A 16-bit decimal port; the error reads like the number parser's.
base::Result<uint16_t> parsePort(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size())
    return base::Unexpected(base::Errorf("parsing %q: invalid syntax", std::string(s)));
  if (ec == std::errc::result_out_of_range || v > 0xffff)
    return base::Unexpected(base::Errorf("parsing %q: value out of range", std::string(s)));
  return uint16_t(v);
}

base::Error runSet(const base::Context& ctx, const std::vector<std::string>& args,
                   const setArgsT& a, FlagSet& fs) {
  const std::string goos = effectiveGOOS();
  if (!args.empty()) fatalf("too many non-flag arguments: %q", args);
  // No web interface is built into this system: the daemon answers its connections with "not
  // implemented". Turning it on would announce a page nothing serves, so nothing is changed.
  if (a.runWebClient)
    return base::NewError(
        "the web interface is not available here (not implemented); nothing was changed");
  auto st = localClient().Status(ctx);
  if (!st) return st.error();

  vav::MaskedPrefs mp;
  mp.ProfileName = a.profileName;
  mp.RouteAll = a.acceptRoutes;
  mp.CorpDNS = a.acceptDNS;
  mp.ExitNodeAllowLANAccess = a.exitNodeAllowLANAccess;
  mp.ShieldsUp = a.shieldsUp;
  mp.RunSSH = a.runSSH;
  mp.RunWebClient = a.runWebClient;
  mp.Hostname = a.hostname;
  mp.OperatorUser = a.opUser;
  mp.NoSNAT = !a.snat;
  mp.ForceDaemon = a.forceDaemon;
  mp.Sync = types::opt::NewBool(a.sync);
  mp.AutoUpdate.Check = a.updateCheck;
  mp.AutoUpdate.Apply = types::opt::NewBool(a.updateApply);
  mp.AppConnector.Advertise = a.advertiseConnector;
  mp.PostureChecking = a.reportPosture;
  mp.RemoteConfig = a.remoteConfig;
  mp.NoStatefulFiltering = types::opt::NewBool(!a.statefulFiltering);

  if (goos == "linux") {
    auto nf = netfilterModeFromFlag(a.netfilterMode);
    if (!nf) return nf.error();
    if (!nf->warning.empty()) warnf("%s", nf->warning);
    mp.NetfilterMode = nf->mode;
  }

  if (!a.exitNodeIP.empty()) {
    if (auto expr = vav::ParseAutoExitNodeString(a.exitNodeIP)) {
      mp.AutoExitNode = *expr;
      mp.AutoExitNodeSet = true;
    } else if (base::Error err = mp.SetExitNodeIP(a.exitNodeIP, *st)) {
      if (base::As<vav::ExitNodeLocalIPError>(err))
        return base::Errorf("%w; did you mean --advertise-exit-node?", err);
      return err;
    }
  }

  bool routesGiven = false, exitGiven = false;
  for (Flag* f : fs.Given()) {
    updateMaskedPrefsFromUpOrSetFlag(mp, f->Name);
    if (f->Name == "advertise-routes") routesGiven = true;
    if (f->Name == "advertise-exit-node") exitGiven = true;
  }
  if (vav::IsEmpty(&mp)) return ErrHelp;
  // The host name goes to the coordination server as the node's DNS label: refused here as up
  // refuses it (an empty one clears it).
  if (mp.HostnameSet && !mp.Hostname.empty())
    if (base::Error err = util::dnsname::ValidHostname(mp.Hostname)) return err;

  auto cur = localClient().GetPrefs(ctx);
  if (!cur) return cur.error();
  if (mp.AdvertiseRoutesSet) {
    auto routes = calcAdvertiseRoutesForSet(exitGiven, routesGiven, *cur, a);
    if (!routes) return routes.error();
    mp.AdvertiseRoutes = *routes;
  }
  warnOnAdvertiseRoutes(ctx, mp);
  // Turning SSH on or off can only cut off an SSH login carried over the mesh, which this
  // system never detects: there is nothing to confirm.

  if (!a.relayServerPort.empty()) {
    auto port = parsePort(a.relayServerPort);
    if (!port) return base::Errorf("failed to set relay server port: %v", port.error());
    mp.RelayServerPort = *port;
  }
  if (!a.relayServerStaticEndpoints.empty()) {
    std::vector<base::netip::AddrPort> eps;
    std::string_view rest = a.relayServerStaticEndpoints;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string piece(rest.substr(0, comma));
      auto ap = base::netip::ParseAddrPort(piece);
      if (!ap)
        return base::Errorf(
            "failed to set relay server static endpoints: %q is not a valid IP:port", piece);
      eps.push_back(*ap);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::sort(eps.begin(), eps.end());
    eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
    mp.RelayServerStaticEndpoints = std::move(eps);
  }

  vav::Prefs next = *cur;
  next.ApplyEdits(mp);
  if (next.NoSNAT && next.AdvertiseRoutes && net::lkaddr::ContainsExitRoutes(*next.AdvertiseRoutes))
    warnf(
        "--snat-subnet-routes=false is set with --advertise-exit-node; internet traffic through "
        "this exit node may not work as expected");
  if (base::Error err = localClient().CheckPrefs(ctx, next)) return err;
  if (auto r = localClient().EditPrefs(ctx, mp); !r) return r.error();
  return nullptr;
}

struct getArgsT {
  bool json = false;
  bool setFlags = false;
};

base::Error runGet(const base::Context& ctx, const std::vector<std::string>& args,
                   const getArgsT& a) {
  auto prefs = localClient().GetPrefs(ctx);
  if (!prefs) return prefs.error();
  auto st = localClient().Status(ctx);
  if (!st) return st.error();
  auto sel = selectSettings(*prefs, *st, effectiveGOOS(), args);
  if (!sel) return sel.error();
  if (a.json) return getOutputJSON(sel->settings);
  if (a.setFlags) return getOutputSetFlags(sel->settings);
  if (sel->all) return getOutputTable(sel->settings);
  const settingValue& v = sel->settings.front().value;
  if (auto* b = std::get_if<bool>(&v))
    Stdout->WriteString(*b ? "true\n" : "false\n");
  else
    Stdout->WriteString(std::get<std::string>(v) + "\n");
  return nullptr;
}

flagValue asFlagValue(const settingValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::get<std::string>(v);
}

}  // namespace

std::unique_ptr<FlagSet> newSetFlagSet(std::string_view goos, setArgsT* a) {
  *a = setArgsT{};
  auto fs = newFlagSet("set", StartStderr);
  fs->StringVar(&a->profileName, "nickname", "", "nickname for the current account");
  addRoutingPrefFlags(*fs, goos,
                      {&a->acceptRoutes, &a->acceptDNS, &a->exitNodeIP, &a->exitNodeAllowLANAccess,
                       &a->shieldsUp, &a->runSSH});
  fs->StringVar(&a->hostname, "hostname", "",
                "hostname to use instead of the one provided by the OS");
  fs->StringVar(&a->advertiseRoutes, "advertise-routes", "",
                "routes to advertise to other nodes (comma-separated, e.g. "
                "\"10.0.0.0/8,192.168.0.0/24\") or empty string to not advertise routes");
  fs->BoolVar(&a->advertiseDefaultRoute, "advertise-exit-node", false,
              "offer to be an exit node for internet traffic for the larknet");
  fs->BoolVar(&a->advertiseConnector, "advertise-connector", false,
              "offer to be an app connector for domain specific internet traffic for the larknet");
  fs->BoolVar(&a->updateCheck, "update-check", true, "notify about available Larkspire updates");
  fs->BoolVar(&a->updateApply, "auto-update", false,
              "automatically update to the latest available version");
  fs->BoolVar(&a->reportPosture, "report-posture", false,
              "allow management plane to gather device posture information");
  fs->BoolVar(&a->runWebClient, "webclient", false,
              "expose the web interface for managing this node over Larkspire at port 5252");
  fs->BoolVar(&a->remoteConfig, "remote-config", false,
              "HIDDEN: delegate FULL remote control of this node's prefs and LocalAPI to the "
              "larknet admin, bypassing Larkspire's per-feature double opt-in; only use when the "
              "larknet admin owns or is fully trusted with this machine");
  fs->BoolVar(&a->sync, "sync", false,
              "HIDDEN: actively sync configuration from the control plane (set to false only for "
              "network failure testing)");
  fs->StringVar(&a->relayServerPort, "relay-server-port", "",
                "UDP port number (0 will pick a random unused port) for the relay server to bind "
                "to, on all interfaces, or empty string to disable relay server functionality");
  fs->StringVar(&a->relayServerStaticEndpoints, "relay-server-static-endpoints", "",
                "static IP:port endpoints to advertise as candidates for relay connections "
                "(comma-separated, e.g. \"[2001:db8::1]:40000,192.0.2.1:40000\") or empty string "
                "to not advertise any static endpoints");
  addPlatformPrefFlags(
      *fs, goos, {&a->opUser, &a->snat, &a->statefulFiltering, &a->netfilterMode, &a->forceDaemon});
  registerAcceptRiskFlag(*fs, &a->acceptedRisks);
  return fs;
}

base::Result<std::optional<std::vector<Prefix>>> calcAdvertiseRoutesForSet(bool exitGiven,
                                                                           bool routesGiven,
                                                                           const vav::Prefs& cur,
                                                                           const setArgsT& a) {
  const std::vector<Prefix> curRoutes = cur.AdvertiseRoutes.value_or(std::vector<Prefix>{});
  const bool curExit = net::lkaddr::ContainsExitRoutes(curRoutes);
  if (routesGiven)
    return net::netutil::CalcAdvertiseRoutes(a.advertiseRoutes,
                                             exitGiven ? a.advertiseDefaultRoute : curExit);
  if (!exitGiven) return std::optional<std::vector<Prefix>>();
  if (curExit == a.advertiseDefaultRoute) return cur.AdvertiseRoutes;
  std::vector<Prefix> out;
  for (const Prefix& p : curRoutes)
    if (p.Bits() != 0) out.push_back(p);
  if (a.advertiseDefaultRoute) {
    out.push_back(*base::netip::ParsePrefix("0.0.0.0/0"));
    out.push_back(*base::netip::ParsePrefix("::/0"));
  }
  return std::optional<std::vector<Prefix>>(std::move(out));
}

std::optional<settingValue> prefValue(std::string_view n, const vav::Prefs& p,
                                      const vav::ipnstate::Status& st) {
  const std::vector<Prefix> routes = p.AdvertiseRoutes.value_or(std::vector<Prefix>{});
  if (n == "accept-dns") return p.CorpDNS;
  if (n == "accept-routes") return p.RouteAll;
  if (n == "advertise-connector") return p.AppConnector.Advertise;
  if (n == "advertise-exit-node") return net::lkaddr::ContainsExitRoutes(routes);
  if (n == "advertise-routes") return joinPrefixes(net::lkaddr::WithoutExitRoutes(routes));
  if (n == "auto-update") return p.AutoUpdate.Apply.EqualBool(true);
  if (n == "exit-node") {
    if (p.AutoExitNode.IsSet()) return "auto:" + std::string(p.AutoExitNode.String());
    if (p.ExitNodeIP.IsValid()) return p.ExitNodeIP.String();
    if (!p.ExitNodeID.IsZero() && st.Peer) {
      for (const auto& [key, ps] : *st.Peer) {
        if (!ps || ps->ID != p.ExitNodeID) continue;
        if (ps->LarkspireIPs && !ps->LarkspireIPs->empty())
          return ps->LarkspireIPs->front().String();
        break;
      }
    }
    return std::string();
  }
  if (n == "exit-node-allow-lan-access") return p.ExitNodeAllowLANAccess;
  if (n == "hostname") return p.Hostname;
  if (n == "netfilter-mode") return types::preftype::String(p.NetfilterMode);
  if (n == "nickname") return p.ProfileName;
  if (n == "operator") return p.OperatorUser;
  if (n == "relay-server-port")
    return p.RelayServerPort ? std::to_string(*p.RelayServerPort) : std::string();
  if (n == "relay-server-static-endpoints") {
    std::string s;
    if (p.RelayServerStaticEndpoints)
      for (const auto& ep : *p.RelayServerStaticEndpoints)
        s += (s.empty() ? "" : ",") + ep.String();
    return s;
  }
  if (n == "remote-config") return p.RemoteConfig;
  if (n == "report-posture") return p.PostureChecking;
  if (n == "shields-up") return p.ShieldsUp;
  if (n == "snat-subnet-routes") return !p.NoSNAT;
  if (n == "ssh") return p.RunSSH;
  if (n == "stateful-filtering") return !p.NoStatefulFiltering.EqualBool(true);
  if (n == "sync") return p.Sync.EqualBool(true);
  if (n == "unattended") return p.ForceDaemon;
  if (n == "update-check") return p.AutoUpdate.Check;
  if (n == "webclient") return p.RunWebClient;
  return std::nullopt;
}

std::vector<getSetting> getSettingsFromPrefs(const vav::Prefs& prefs,
                                             const vav::ipnstate::Status& st, std::string_view goos,
                                             bool includeHidden) {
  setArgsT scratch;
  auto fs = newSetFlagSet(goos, &scratch);
  std::vector<getSetting> out;
  for (Flag* f : fs->Sorted()) {
    if (noPrefFlag(f->Name)) continue;
    if (!includeHidden && std::string_view(f->Usage).starts_with(kHiddenSetting)) continue;
    if (auto v = prefValue(f->Name, prefs, st)) out.push_back({f->Name, std::move(*v)});
  }
  return out;
}

base::Result<selectedSettings> selectSettings(const vav::Prefs& prefs,
                                              const vav::ipnstate::Status& st,
                                              std::string_view goos,
                                              const std::vector<std::string>& args) {
  if (args.size() > 1) return base::Unexpected(base::Errorf("too many arguments: %q", args));
  if (args.size() == 1 && args[0] != "all") {
    for (getSetting& s : getSettingsFromPrefs(prefs, st, goos, true))
      if (s.name == args[0]) return selectedSettings{{std::move(s)}, false};
    return base::Unexpected(base::Errorf(
        "unknown setting %q; see \"larkspire set --help\" for valid settings", args[0]));
  }
  return selectedSettings{getSettingsFromPrefs(prefs, st, goos, false), true};
}

base::Error getOutputTable(const std::vector<getSetting>& settings) {
  std::string t = "NAME\tVALUE\n";
  for (const getSetting& s : settings) {
    const auto* b = std::get_if<bool>(&s.value);
    t += s.name + "\t" + (b ? (*b ? "true" : "false") : std::get<std::string>(s.value)) + "\n";
  }
  if (auto r = Stdout->WriteString(TabAlign(t)); r.err) return r.err;
  return nullptr;
}

base::Error getOutputJSON(const std::vector<getSetting>& settings) {
  base::json::Value::Object obj;
  for (const getSetting& s : settings) {
    if (auto* b = std::get_if<bool>(&s.value))
      obj[s.name] = *b;
    else
      obj[s.name] = std::get<std::string>(s.value);
  }
  auto out = base::json::MarshalIndent(base::json::Value(std::move(obj)), "", "  ");
  if (!out) return out.error();
  if (auto r = Stdout->WriteString(*out + "\n"); r.err) return r.err;
  return nullptr;
}

base::Error getOutputSetFlags(const std::vector<getSetting>& settings) {
  std::string line;
  for (const getSetting& s : settings)
    line += (line.empty() ? "" : " ") + fmtFlagValueArg(s.name, asFlagValue(s.value));
  if (auto r = Stdout->WriteString(line + "\n"); r.err) return r.err;
  return nullptr;
}

std::shared_ptr<Command> setCmd() {
  static setArgsT a;
  auto c = std::make_shared<Command>();
  c->Name = "set";
  c->ShortUsage = "larkspire set [flags]";
  c->ShortHelp = "Change specified preferences";
  c->LongHelp =
      "\"larkspire set\" allows changing specific preferences.\n\n"
      "Unlike \"larkspire up\", this command does not require the complete set of desired "
      "settings.\n\n"
      "Only settings explicitly mentioned will be set. There are no default values.";
  c->Usage = usageFuncNoDefaultValues;
  c->Flags = newSetFlagSet(effectiveGOOS(), &a);
  FlagSet* fs = c->Flags.get();
  if (fs->Lookup("exit-node")) ffcomplete::Flag(*fs, "exit-node", completeExitNode);
  c->Exec = [fs](const base::Context& ctx, const std::vector<std::string>& args) {
    return runSet(ctx, args, a, *fs);
  };
  return c;
}

std::shared_ptr<Command> getCmd() {
  static getArgsT a;
  a = getArgsT{};
  auto c = std::make_shared<Command>();
  c->Name = "get";
  c->ShortUsage = "larkspire get [flags] [setting-name | all]";
  c->ShortHelp = "Show current preference values";
  c->LongHelp =
      "\"larkspire get\" shows the current value of one or all preferences.\n\n"
      "With no argument or \"all\", all preferences are shown.\n"
      "With a specific setting name, only that value is shown.\n\n"
      "The setting names are the same flag names accepted by \"larkspire set\".";
  c->Flags = newFlagSet("get", StartStderr);
  c->Flags->BoolVar(&a.json, "json", false, "output as JSON");
  c->Flags->BoolVar(&a.setFlags, "set-flags", false, "output as \"larkspire set\" flag arguments");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runGet(ctx, args, a);
  };
  return c;
}

}  // namespace cmd::larkspire::cli
