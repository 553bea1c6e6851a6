// The up and login flags and how they become preferences.
#include "cmd/larkspire/cli/up.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/reflect.h"
#include "cmd/larkspire/cli/risks.h"
#include "envknob/envknob.h"
#include "larkcfg/tags.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netutil/routes.h"
#include "util/dnsname/dnsname.h"
#include "util/qrcodes/qrcodes.h"
#include "vav/exitnode_arg.h"

namespace cmd::larkspire::cli {
namespace {

using types::preftype::NetfilterMode;

// The hidden --host-routes: only "true" is accepted, and nothing is stored.
class notFalseVar final : public Value {
 public:
  base::Error Set(std::string_view text) override {
    if (text != "true") return base::NewError("unsupported value; only 'true' is allowed");
    return nullptr;
  }
  std::string String() const override { return "true"; }
  bool IsBoolFlag() const override { return true; }
};

bool isIn(std::string_view s, std::initializer_list<std::string_view> l) {
  for (std::string_view x : l)
    if (s == x) return true;
  return false;
}

// Whether path names a field of T, following one nested record per dot.
template <class T>
bool hasFieldPath(std::string_view path) {
  const size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  bool found = false;
  T scratch{};
  base::reflect::ForEachField(scratch, [&](const auto& fd, const auto& value) {
    if (found || fd.name != head) return;
    using V = std::remove_cvref_t<decltype(value)>;
    if (dot == std::string_view::npos) {
      found = true;
    } else if constexpr (base::reflect::IsRecord<V>) {
      found = hasFieldPath<V>(path.substr(dot + 1));
    }
  });
  return found;
}

std::map<std::string, std::vector<std::string>, std::less<>>& flagPrefFieldsMut() {
  static std::map<std::string, std::vector<std::string>, std::less<>> m;
  return m;
}

void addPrefFlagMapping(std::string flagName, std::vector<std::string> paths) {
  for (const auto& p : paths)
    if (!hasFieldPath<vav::Prefs>(p)) base::Fatal(base::Sprintf("invalid vav.Prefs field %q", p));
  flagPrefFieldsMut()[std::move(flagName)] = std::move(paths);
}

struct fillFlagPrefFields {
  fillFlagPrefFields() {
    addPrefFlagMapping("advertise-exit-node", {"AdvertiseRoutes"});
    addPrefFlagMapping("advertise-routes", {"AdvertiseRoutes"});
    addPrefFlagMapping("exit-node", {"ExitNodeIP", "ExitNodeID"});
    addPrefFlagMapping("accept-dns", {"CorpDNS"});
    addPrefFlagMapping("accept-routes", {"RouteAll"});
    addPrefFlagMapping("advertise-tags", {"AdvertiseTags"});
    addPrefFlagMapping("hostname", {"Hostname"});
    addPrefFlagMapping("login-server", {"ControlURL"});
    addPrefFlagMapping("netfilter-mode", {"NetfilterMode"});
    addPrefFlagMapping("shields-up", {"ShieldsUp"});
    addPrefFlagMapping("snat-subnet-routes", {"NoSNAT"});
    addPrefFlagMapping("stateful-filtering", {"NoStatefulFiltering"});
    addPrefFlagMapping("exit-node-allow-lan-access", {"ExitNodeAllowLANAccess"});
    addPrefFlagMapping("unattended", {"ForceDaemon"});
    addPrefFlagMapping("operator", {"OperatorUser"});
    addPrefFlagMapping("ssh", {"RunSSH"});
    addPrefFlagMapping("webclient", {"RunWebClient"});
    addPrefFlagMapping("nickname", {"ProfileName"});
    addPrefFlagMapping("update-check", {"AutoUpdate.Check"});
    addPrefFlagMapping("auto-update", {"AutoUpdate.Apply"});
    addPrefFlagMapping("advertise-connector", {"AppConnector"});
    addPrefFlagMapping("report-posture", {"PostureChecking"});
    addPrefFlagMapping("remote-config", {"RemoteConfig"});
    addPrefFlagMapping("relay-server-port", {"RelayServerPort"});
    addPrefFlagMapping("sync", {"Sync"});
    addPrefFlagMapping("relay-server-static-endpoints", {"RelayServerStaticEndpoints"});
  }
};
const fillFlagPrefFields kFillFlagPrefFields;

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

}  // namespace

bool noPrefFlag(std::string_view name) {
  return isIn(name, {"qr", "qr-format", "json", "reset", "timeout", "auth-key", "audience",
                     "client-id", "client-secret", "id-token", "accept-risk", "host-routes",
                     "force-reauth", "join-key", "panel", "client"});
}

const std::map<std::string, std::vector<std::string>, std::less<>>& flagPrefFields() {
  return flagPrefFieldsMut();
}

std::string effectiveGOOS() {
  const char* v = std::getenv("LK_DEBUG_UP_FLAG_GOOS");
  return v && *v ? std::string(v) : std::string("windows");
}

std::string defaultNetfilterMode() { return "on"; }

void addRoutingPrefFlags(FlagSet& fs, std::string_view goos, const routingPrefFlags& t) {
  const bool routesByDefault = isIn(goos, {"windows", "android", "ios"});
  fs.BoolVar(t.acceptRoutes, "accept-routes", routesByDefault,
             "accept routes advertised by other Larkspire nodes");
  fs.BoolVar(t.acceptDNS, "accept-dns", true, "accept DNS configuration from the admin panel");
  fs.StringVar(t.exitNode, "exit-node", "",
               "Larkspire exit node (IP, base name, or auto:any) for internet traffic, or empty "
               "string to not use an exit node");
  fs.BoolVar(t.exitNodeAllowLANAccess, "exit-node-allow-lan-access", false,
             "allow direct access to the local network when routing traffic via an exit node");
  fs.BoolVar(t.shieldsUp, "shields-up", false, "don't allow incoming connections");
  fs.BoolVar(t.runSSH, "ssh", false,
             "run an SSH server, permitting access per larknet admin's declared policy");
}

void addPlatformPrefFlags(FlagSet& fs, std::string_view goos, const platformPrefFlags& t) {
  if (isIn(goos, {"linux", "darwin", "freebsd", "illumos", "solaris"}))
    fs.StringVar(t.opUser, "operator", "",
                 "Unix username to allow to operate on larkspired without sudo");
  if (isIn(goos, {"linux", "freebsd"}))
    fs.BoolVar(t.snat, "snat-subnet-routes", true,
               "source NAT traffic to local routes advertised with --advertise-routes");
  if (goos == "linux") {
    fs.BoolVar(t.statefulFiltering, "stateful-filtering", false,
               "apply stateful filtering to forwarded packets (subnet routers, exit nodes, and "
               "so on)");
    fs.StringVar(t.netfilterMode, "netfilter-mode", defaultNetfilterMode(),
                 "netfilter mode (one of on, nodivert, off)");
  }
  if (goos == "windows")
    fs.BoolVar(t.forceDaemon, "unattended", false,
               "run in \"Unattended Mode\" where Larkspire keeps running even after the current "
               "GUI user logs out (Windows-only)");
}

std::unique_ptr<FlagSet> newUpFlagSet(std::string_view goos, upArgsT* a, std::string_view cmd) {
  if (cmd != "up" && cmd != "login") base::Fatal("cmd must be up or login");
  *a = upArgsT{};
  auto fs = newFlagSet(std::string(cmd), StartStderr);
  fs->BoolVar(&a->qr, "qr", false, "show QR code for login URLs");
  fs->StringVar(&a->qrFormat, "qr-format", "auto",
                base::Sprintf("QR code formatting (%s, %s, %s, %s)", util::qrcodes::kFormatAuto,
                              util::qrcodes::kFormatASCII, util::qrcodes::kFormatLarge,
                              util::qrcodes::kFormatSmall));
  fs->StringVar(&a->authKeyOrFile, "auth-key", "",
                "node authorization key; if it begins with \"file:\", then it's a path to a file "
                "containing the authkey");
  fs->StringVar(&a->audience, "audience", "",
                "Audience used when requesting an ID token from an identity provider for auth "
                "keys via workload identity federation");
  fs->StringVar(&a->clientID, "client-id", "",
                "Client ID used to generate authkeys via workload identity federation");
  fs->StringVar(&a->clientSecretOrFile, "client-secret", "",
                "Client Secret used to generate authkeys via OAuth; if it begins with \"file:\", "
                "then it's a path to a file containing the secret");
  fs->StringVar(&a->idTokenOrFile, "id-token", "",
                "ID token from the identity provider to exchange with the control server for "
                "workload identity federation; if it begins with \"file:\", then it's a path to a "
                "file containing the token");
  fs->StringVar(&a->server, "login-server", std::string(vav::kDefaultControlURL),
                "base URL of control server");
  fs->Var(std::make_unique<notFalseVar>(), "host-routes",
          "HIDDEN: install host routes to other Larkspire nodes (must be true as of Larkspire "
          "1.67+)");
  addRoutingPrefFlags(*fs, goos,
                      {&a->acceptRoutes, &a->acceptDNS, &a->exitNodeIP, &a->exitNodeAllowLANAccess,
                       &a->shieldsUp, &a->runSSH});
  fs->StringVar(&a->advertiseTags, "advertise-tags", "",
                "comma-separated ACL tags to request (e.g. \"tag:eng,tag:montreal,tag:ssh\"); the "
                "\"tag:\" prefix is optional and added automatically when omitted (e.g. "
                "\"eng,montreal,ssh\")");
  fs->StringVar(&a->hostname, "hostname", "",
                "hostname to use instead of the one provided by the OS");
  fs->StringVar(&a->advertiseRoutes, "advertise-routes", "",
                "routes to advertise to other nodes (comma-separated, e.g. "
                "\"10.0.0.0/8,192.168.0.0/24\") or empty string to not advertise routes");
  fs->BoolVar(&a->advertiseConnector, "advertise-connector", false,
              "advertise this node as an app connector");
  fs->BoolVar(&a->advertiseDefaultRoute, "advertise-exit-node", false,
              "offer to be an exit node for internet traffic for the larknet");
  fs->BoolVar(&a->postureChecking, "report-posture", false,
              "allow management plane to gather device posture information");
  addPlatformPrefFlags(
      *fs, goos, {&a->opUser, &a->snat, &a->statefulFiltering, &a->netfilterMode, &a->forceDaemon});
  fs->DurationVar(&a->timeout, "timeout", base::Duration(),
                  "maximum amount of time to wait for larkspired to enter a Running state; "
                  "default (0s) blocks forever");
  if (cmd == "login") {
    fs->StringVar(&a->profileName, "nickname", "", "short name for the account");
  } else {
    fs->BoolVar(&a->json, "json", false,
                "output in JSON format (WARNING: format subject to change)");
    fs->BoolVar(&a->reset, "reset", false, "reset unspecified settings to their default values");
    fs->BoolVar(&a->forceReauth, "force-reauth", false,
                "force reauthentication (WARNING: this may bring down the Larkspire connection "
                "and thus should not be done remotely over SSH or RDP)");
    registerAcceptRiskFlag(*fs, &a->acceptedRisks);
  }
  return fs;
}

base::Result<std::string> resolveValue(const base::Context&, std::string_view value) {
  if (!value.starts_with("file:")) return std::string(value);
  auto content = base::ReadWholeFile(std::string(value.substr(5)));
  if (!content) return base::Unexpected(content.error());
  return trimmed(*content);
}

base::Result<netfilterModeResult> netfilterModeFromFlag(std::string_view v) {
  if (!isIn(v, {"on", "nodivert", "off"}))
    return base::Unexpected(base::Errorf("invalid value --netfilter-mode=%q", std::string(v)));
  auto m = types::preftype::ParseNetfilterMode(v);
  if (!m) return base::Unexpected(m.error());
  switch (*m) {
    case NetfilterMode::NetfilterOff:
      return netfilterModeResult{*m, "netfilter=off; configure iptables yourself."};
    case NetfilterMode::NetfilterNoDivert:
      return netfilterModeResult{*m,
                                 "netfilter=nodivert; add iptables calls to lk-* chains manually."};
    default:
      return netfilterModeResult{*m, ""};
  }
}

base::Result<vav::Prefs> prefsFromUpArgs(const warnFunc& warn, const vav::ipnstate::Status& st,
                                         std::string_view goos, const upArgsT& upArgs) {
  auto routes =
      net::netutil::CalcAdvertiseRoutes(upArgs.advertiseRoutes, upArgs.advertiseDefaultRoute);
  if (!routes) return base::Unexpected(routes.error());
  if (upArgs.exitNodeIP.empty() && upArgs.exitNodeAllowLANAccess)
    return base::Unexpected(
        base::NewError("--exit-node-allow-lan-access can only be used with --exit-node"));
  std::optional<std::vector<std::string>> tags;
  if (!upArgs.advertiseTags.empty()) {
    tags.emplace();
    std::string_view rest = upArgs.advertiseTags;
    for (;;) {
      size_t comma = rest.find(',');
      std::string tag(rest.substr(0, comma));
      if (tag.find(':') == std::string::npos) tag = "tag:" + tag;
      if (base::Error err = larkcfg::CheckTag(tag))
        return base::Unexpected(base::Errorf("tag: %q: %s", tag, err));
      tags->push_back(std::move(tag));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!upArgs.hostname.empty())
    if (base::Error err = util::dnsname::ValidHostname(upArgs.hostname))
      return base::Unexpected(err);

  vav::Prefs p = *vav::NewPrefs();
  p.ControlURL = upArgs.server;
  p.WantRunning = true;
  p.RouteAll = upArgs.acceptRoutes;
  if (!upArgs.exitNodeIP.empty()) {
    if (auto expr = vav::ParseAutoExitNodeString(upArgs.exitNodeIP)) {
      p.AutoExitNode = *expr;
    } else if (base::Error err = p.SetExitNodeIP(upArgs.exitNodeIP, st)) {
      if (base::As<vav::ExitNodeLocalIPError>(err))
        return base::Unexpected(base::Errorf("%w; did you mean --advertise-exit-node?", err));
      return base::Unexpected(err);
    }
  }
  p.ExitNodeAllowLANAccess = upArgs.exitNodeAllowLANAccess;
  p.CorpDNS = upArgs.acceptDNS;
  p.ShieldsUp = upArgs.shieldsUp;
  p.RunSSH = upArgs.runSSH;
  p.RunWebClient = upArgs.runWebClient;
  p.AdvertiseRoutes = *routes;
  p.AdvertiseTags = tags;
  p.Hostname = upArgs.hostname;
  p.ForceDaemon = upArgs.forceDaemon;
  p.OperatorUser = upArgs.opUser;
  p.ProfileName = upArgs.profileName;
  p.AppConnector.Advertise = upArgs.advertiseConnector;
  p.PostureChecking = upArgs.postureChecking;
  if (goos == "linux" || goos == "freebsd") {
    p.NoSNAT = !upArgs.snat;
    if (!upArgs.snat && *routes && net::lkaddr::ContainsExitRoutes(**routes))
      warn(
          "--snat-subnet-routes=false is set with --advertise-exit-node; internet traffic "
          "through this exit node may not work as expected");
  }
  if (goos == "linux") {
    p.NoStatefulFiltering = types::opt::NewBool(!upArgs.statefulFiltering);
    auto nf = netfilterModeFromFlag(upArgs.netfilterMode);
    if (!nf) return base::Unexpected(nf.error());
    p.NetfilterMode = nf->mode;
    if (!nf->warning.empty()) warn(nf->warning);
  }
  return p;
}

void applyImplicitPrefs(vav::Prefs& prefs, const vav::Prefs& oldPrefs, const upCheckEnv& env) {
  if (!prefs.OperatorUser.empty() || oldPrefs.OperatorUser != env.user) return;
  for (Flag* f : env.flagSet->Given())
    if (f->Name == "operator") return;
  prefs.OperatorUser = oldPrefs.OperatorUser;
}

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  if (word.find_first_of(" \t\n") != std::string_view::npos) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out;
  for (size_t i = 0; i < word.size(); i++) {
    const char c = word[i];
    if (std::string_view("\\'\"`${[|&;<>()*?!").find(c) != std::string_view::npos ||
        (i == 0 && c == '~'))
      out += '\\';
    out += c;
  }
  return out;
}

std::string fmtFlagValueArg(std::string_view flagName, const flagValue& v) {
  if (auto* b = std::get_if<bool>(&v); b && *b) return base::Sprintf("--%s", flagName);
  std::string text;
  if (auto* b = std::get_if<bool>(&v)) text = *b ? "true" : "false";
  if (auto* s = std::get_if<std::string>(&v)) text = *s;
  if (text.empty()) return base::Sprintf("--%s=", flagName);
  return base::Sprintf("--%s=%v", flagName, shellQuote(text));
}

std::map<std::string, flagValue> prefsToFlags(const upCheckEnv& env, const vav::Prefs& prefs) {
  std::map<std::string, flagValue> out;
  upArgsT scratch;
  auto fs = newUpFlagSet(env.goos, &scratch, "up");
  for (Flag* f : fs->Sorted()) {
    const std::string& n = f->Name;
    if (noPrefFlag(n)) continue;
    flagValue v;
    if (n == "ssh") {
      v = prefs.RunSSH;
    } else if (n == "login-server") {
      v = prefs.ControlURL;
    } else if (n == "accept-routes") {
      v = prefs.RouteAll;
    } else if (n == "accept-dns") {
      v = prefs.CorpDNS;
    } else if (n == "shields-up") {
      v = prefs.ShieldsUp;
    } else if (n == "exit-node") {
      std::string s;
      if (prefs.ExitNodeIP.IsValid()) {
        s = prefs.ExitNodeIP.String();
      } else if (!prefs.ExitNodeID.IsZero() && env.curExitNodeIP.IsValid()) {
        s = env.curExitNodeIP.String();
      }
      v = s;
    } else if (n == "exit-node-allow-lan-access") {
      v = prefs.ExitNodeAllowLANAccess;
    } else if (n == "advertise-tags") {
      std::string s;
      if (prefs.AdvertiseTags)
        for (const auto& t : *prefs.AdvertiseTags) s += (s.empty() ? "" : ",") + t;
      v = s;
    } else if (n == "hostname") {
      v = prefs.Hostname;
    } else if (n == "operator") {
      v = prefs.OperatorUser;
    } else if (n == "advertise-routes") {
      std::string s;
      if (prefs.AdvertiseRoutes)
        for (const auto& r : net::lkaddr::WithoutExitRoutes(*prefs.AdvertiseRoutes))
          s += (s.empty() ? "" : ",") + r.String();
      v = s;
    } else if (n == "advertise-exit-node") {
      v = prefs.AdvertiseRoutes && net::lkaddr::ContainsExitRoutes(*prefs.AdvertiseRoutes);
    } else if (n == "advertise-connector") {
      v = prefs.AppConnector.Advertise;
    } else if (n == "snat-subnet-routes") {
      if (isIn(env.goos, {"linux", "freebsd"})) v = !prefs.NoSNAT;
    } else if (n == "stateful-filtering") {
      if (env.goos == "linux") v = !prefs.NoStatefulFiltering.EqualBool(true);
    } else if (n == "netfilter-mode") {
      if (env.goos == "linux") v = types::preftype::String(prefs.NetfilterMode);
    } else if (n == "unattended") {
      if (env.goos == "windows") v = prefs.ForceDaemon;
    } else if (n == "report-posture") {
      v = prefs.PostureChecking;
    } else if (n == "webclient") {
      v = prefs.RunWebClient;
    } else {
      base::Fatal(base::Sprintf("unhandled flag %q", n));
    }
    out[n] = std::move(v);
  }
  return out;
}

base::Result<bool> checkForAccidentalSettingReverts(const vav::Prefs& newPrefs,
                                                    const vav::Prefs& curPrefs,
                                                    const upCheckEnv& env) {
  if (curPrefs.ControlURL.empty()) return false;
  const std::vector<Flag*> given = env.flagSet->Given();
  auto wasGiven = [&](std::string_view name) {
    for (Flag* f : given)
      if (f->Name == name) return true;
    return false;
  };
  if (given.empty() && curPrefs.Persist && !curPrefs.Persist->UserProfile.LoginName.empty() &&
      env.backendState != "NeedsLogin")
    return true;
  const auto curFlags = prefsToFlags(env, curPrefs);
  const auto newFlags = prefsToFlags(env, newPrefs);
  std::vector<std::string> missing;
  for (const auto& [name, cur] : curFlags) {
    if (wasGiven(name)) continue;
    const auto it = newFlags.find(name);
    const flagValue& nv = it == newFlags.end() ? flagValue() : it->second;
    if (cur == nv) continue;
    if (name == "login-server" && vav::IsLoginServerSynonym(curPrefs.ControlURL) &&
        vav::IsLoginServerSynonym(newPrefs.ControlURL))
      continue;
    if (name == "stateful-filtering" && env.goos == "linux" && cur == flagValue(true) &&
        nv == flagValue(false))
      continue;
    missing.push_back(fmtFlagValueArg(name, cur));
  }
  if (missing.empty()) return false;
  std::sort(missing.begin(), missing.end());
  std::string cmd = "larkspire up";
  for (Flag* f : given) {
    std::string form;
    const std::string text = f->value->String();
    if (f->value->IsBoolFlag()) {
      form = text == "false" ? "--" + f->Name + "=false" : "--" + f->Name;
    } else {
      form = fmtFlagValueArg(f->Name, text);
    }
    // The suggested command repeats what was given; an auth key in it stays masked.
    cmd += " " + MaskAuthKeys(form);
  }
  for (const auto& m : missing) cmd += " " + m;
  return base::Unexpected(
      base::Errorf("Error: changing settings via 'larkspire up' requires mentioning all\n"
                   "non-default flags. To proceed, either re-run your command with --reset or\n"
                   "use the command below to explicitly mention the current value of\n"
                   "all non-default settings:\n\n\t%s\n\n",
                   cmd));
}

void updateMaskedPrefsFromUpOrSetFlag(vav::MaskedPrefs& mp, std::string_view flagName) {
  if (noPrefFlag(flagName)) return;
  const auto& fields = flagPrefFields();
  const auto it = fields.find(flagName);
  if (it == fields.end())
    base::Fatal(base::Sprintf("internal error: unhandled flag %q", std::string(flagName)));
  for (const std::string& path : it->second) {
    const size_t dot = path.find('.');
    const std::string mark = path.substr(0, dot) + "Set";
    base::reflect::ForEachFieldMut(mp, [&](const auto& fd, auto& value) {
      if (fd.name != mark) return;
      using V = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<V, bool>) {
        value = true;
      } else if constexpr (base::reflect::IsRecord<V>) {
        const std::string inner = path.substr(dot + 1) + "Set";
        base::reflect::ForEachFieldMut(value, [&](const auto& ifd, auto& ivalue) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ivalue)>, bool>)
            if (ifd.name == inner) ivalue = true;
        });
      }
    });
  }
}

base::Result<updatePrefsResult> updatePrefs(vav::Prefs& prefs, const vav::Prefs& curPrefs,
                                            const upCheckEnv& env) {
  updatePrefsResult out;
  if (!env.upArgs.reset) {
    applyImplicitPrefs(prefs, curPrefs, env);
    auto simple = checkForAccidentalSettingReverts(prefs, curPrefs, env);
    if (!simple) return base::Unexpected(simple.error());
    out.simpleUp = *simple;
  }
  const bool controlURLChanged =
      curPrefs.ControlURL != prefs.ControlURL && !(vav::IsLoginServerSynonym(curPrefs.ControlURL) &&
                                                   vav::IsLoginServerSynonym(prefs.ControlURL));
  if (controlURLChanged && env.backendState == "Running" && !env.upArgs.forceReauth)
    return base::Unexpected(base::NewError("can't change --login-server without --force-reauth"));
  // Turning SSH on or off can only cut off an SSH login carried over the mesh, which this system
  // never detects; likewise the --force-reauth question below.
  if (env.goos == "darwin" && env.upArgs.advertiseConnector) {
    if (base::Error err = presentRiskToUser(
            riskMacAppConnector,
            "\nYou are trying to configure an app connector on macOS, which is not officially "
            "supported due to system limitations. This may result in performance and "
            "reliability issues.\n\nDo not use a macOS app connector for any mission-critical "
            "purposes. For the best experience, Linux is the only recommended platform for app "
            "connectors.\n",
            env.upArgs.acceptedRisks))
      return base::Unexpected(err);
  }
  const bool tagsEqual = prefs.AdvertiseTags == curPrefs.AdvertiseTags;
  if (env.backendState == "Running" && !env.upArgs.forceReauth &&
      env.upArgs.authKeyOrFile.empty() && !controlURLChanged && tagsEqual) {
    vav::MaskedPrefs mp;
    static_cast<vav::Prefs&>(mp) = prefs;
    mp.WantRunningSet = true;
    if (prefs.AutoExitNode.IsSet()) mp.AutoExitNodeSet = true;
    if (env.upArgs.reset) {
      for (Flag* f : env.flagSet->Sorted()) updateMaskedPrefsFromUpOrSetFlag(mp, f->Name);
    } else {
      for (Flag* f : env.flagSet->Given()) updateMaskedPrefsFromUpOrSetFlag(mp, f->Name);
    }
    out.justEditMP = std::move(mp);
  }
  return out;
}

}  // namespace cmd::larkspire::cli
