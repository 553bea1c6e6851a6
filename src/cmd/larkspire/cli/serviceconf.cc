// The serve subcommands that manage named services as a whole: advertise, drain, clear, and the
// exchange of the services configuration file (get-config, set-config).
#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serveedit.h"
#include "vav/conffile/services.h"

namespace cmd::larkspire::cli {

namespace {

namespace conffile = vav::conffile;

constexpr std::string_view kServicesFileDocsURL =
    "https://larkspire.com/kb/1589/services-configuration-file";

// Shared by the argument errors that only point to the help text.
base::Error serveUsageErr() {
  return base::NewError("try `larkspire serve --help` for usage info");
}

// The one service-name argument of advertise, drain and clear.
base::Result<larkcfg::ServiceName> oneServiceArg(const serveEnv& e,
                                                 const std::vector<std::string>& args,
                                                 bool missingIsNamed) {
  // Advertise asks for the message naming the missing argument; drain and clear get the general
  // usage hint.
  if (args.empty()) {
    if (missingIsNamed) {
      return base::Unexpected(base::NewError("error: missing service name argument"));
    }
    return base::Unexpected(serveUsageErr());
  }
  if (args.size() > 1) {
    e.stderr_()->WriteString("error: invalid number of arguments\n\n");
    return base::Unexpected(serveUsageErr());
  }
  larkcfg::ServiceName n(args[0]);
  // Validate returns an error for a bad name, so the callers work with a validated name from here
  // on.
  if (base::Error err = n.Validate()) {
    return base::Unexpected(base::Errorf("invalid service name: %w", err));
  }
  return n;
}

// host and port of "host:port" or "[v6]:port".
base::Error splitHostPortStrict(std::string_view hp, std::string* host, std::string* port) {
  // The bracketed form lets an IPv6 host contain colons. In "[fd7a::1]:80" the bracket closes at
  // index 8, so the host is the 7 characters from index 1 and the port starts at index 10.
  if (hp.starts_with("[")) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos)
      return base::Errorf("address %s: missing ']' in address", hp);
    // The length is tested first, so the character after the bracket is read only if there is one.
    if (end + 1 >= hp.size() || hp[end + 1] != ':') {
      return base::Errorf("address %s: missing port in address", hp);
    }
    *host = std::string(hp.substr(1, end - 1));
    *port = std::string(hp.substr(end + 2));
    return nullptr;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos)
    return base::Errorf("address %s: missing port in address", hp);
  // An unbracketed address may hold one colon. "::1:80" is refused because it is unclear where the
  // host ends. The outputs are assigned only on success, and the port text is left for parsePort16
  // to judge.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", hp);
  }
  *host = std::string(hp.substr(0, colon));
  *port = std::string(hp.substr(colon + 1));
  return nullptr;
}

// Whatever made parseUint16 refuse the text, the message is the same.
base::Result<uint16_t> parsePort16(const std::string& p) {
  uint16_t v = 0;
  if (!parseUint16(p, v)) {
    return base::Unexpected(base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", p));
  }
  return v;
}

// One service of the serve configuration as an entry of the services file.
base::Result<conffile::ServiceDetailsFile> serviceToFile(const larkcfg::ServiceName& name,
                                                         const vav::ServiceConfig& svc,
                                                         const std::set<std::string>& advertised,
                                                         const std::string& suffix) {
  conffile::ServiceDetailsFile out;
  // Creates the map up front, so a service without any ports is written with an empty set of
  // endpoints and not without the field.
  out.Endpoints.emplace();
  // Only false is recorded. An absent value means advertised, which is how set-config reads it
  // back.
  if (!advertised.contains(name.String())) out.Advertised = false;
  // A tun service has no single source port, so its endpoint sits under "*".
  if (svc.Tun) (*out.Endpoints)["*"] = conffile::Target{"TUN", "", larkcfg::PortRangeAny};
  for (const auto& [port, h] : svc.TCP) {
    if (!h) continue;
    // The key is a one-port TCP range; port 443 becomes "tcp:443", the form that set-config parses
    // again.
    std::string src = larkcfg::ProtoPortRange{6, {port, port}}.String();
    if (!h->TCPForward.empty()) {
      conffile::Target t;
      t.Protocol = h->TerminateTLS.empty() ? "tcp" : "tls-terminated-tcp";
      // A socket path has no port, so it is kept whole and must not go through the host and port
      // split.
      if (h->TCPForward.starts_with("unix:")) {
        t.Destination = h->TCPForward;
      } else {
        std::string host, p;
        if (base::Error err = splitHostPortStrict(h->TCPForward, &host, &p)) {
          return base::Unexpected(base::Errorf("parse TCPForward=%q: %w", h->TCPForward, err));
        }
        auto pn = parsePort16(p);
        if (!pn) return base::Unexpected(base::Errorf("parse port %q: %w", p, pn.error()));
        t.Destination = host;
        t.DestinationPorts = {*pn, *pn};
      }
      (*out.Endpoints)[src] = t;
      continue;
    }
    if (!h->HTTP && !h->HTTPS) continue;
    // Web handlers are keyed by host name and port, so the lookup depends on the same suffix the
    // handlers were stored under.
    auto wit = svc.Web.find(hostPort(serviceWebHost(name, suffix), port));
    if (wit == svc.Web.end() || !wit->second) {
      return base::Unexpected(
          base::Errorf("service %q: HTTP/HTTPS is set but no handlers in config", name.String()));
    }
    // An endpoint has a single target, so only the handler mounted at "/" is considered. The
    // pointer is borrowed from the configuration, which outlives this call.
    const vav::HTTPHandler* root = nullptr;
    if (wit->second->Handlers) {
      auto r = wit->second->Handlers->find("/");
      if (r != wit->second->Handlers->end()) root = r->second.get();
    }
    if (!root) {
      return base::Unexpected(base::Errorf("service %q: root handler not set", name.String()));
    }
    if (!root->Path.empty()) {
      (*out.Endpoints)[src] = conffile::Target{"file", root->Path, {}};
    } else if (root->Proxy.starts_with("unix:")) {
      (*out.Endpoints)[src] = conffile::Target{h->HTTPS ? "https" : "http", root->Proxy, {}};
    } else if (!root->Proxy.empty()) {
      size_t sep = root->Proxy.find("://");
      if (sep == std::string::npos) {
        return base::Unexpected(
            base::Errorf("service %q: invalid proxy handler %q", name.String(), root->Proxy));
      }
      std::string proto = root->Proxy.substr(0, sep);
      // The file's "http" endpoint means a plain-HTTP port; writing this one so would make
      // set-config serve the HTTPS port without TLS.
      if (h->HTTPS && proto == "http") {
        return base::Unexpected(base::Errorf(
            "service %q: port %d serves HTTPS with a plain-HTTP backend %q, which the services "
            "configuration file cannot express; refusing to write it as an \"http\" endpoint",
            name.String(), port, root->Proxy));
      }
      std::string host, p;
      if (base::Error err = splitHostPortStrict(root->Proxy.substr(sep + 3), &host, &p)) {
        return base::Unexpected(base::Errorf("service %q: invalid proxy handler %q: %w",
                                             name.String(), root->Proxy, err));
      }
      auto pn = parsePort16(p);
      if (!pn) {
        return base::Unexpected(
            base::Errorf("service %q: parse port %q: %w", name.String(), p, pn.error()));
      }
      (*out.Endpoints)[src] = conffile::Target{proto, host, {*pn, *pn}};
    }
  }
  return out;
}

// The top-level member names of the legacy configuration without its services, sorted.
std::vector<std::string> legacyNodeLevelFields(const vav::ServeConfig& sc) {
  // Clearing the services touches the copy's map alone; the caller still needs the original's
  // services afterwards.
  vav::ServeConfig copy = sc;
  copy.Services.clear();
  // Encoding and reading back the keys yields the names as a user sees them in the file, without a
  // list to maintain here. A failure returns no names, which costs just a warning.
  auto j = base::json::Marshal(copy);
  if (!j) return {};
  base::json::Value v;
  if (base::json::Unmarshal(*j, v) || v.kind() != base::json::Value::Kind::kObject) return {};
  std::vector<std::string> out;
  for (const auto& [k, _] : v.AsObject()) out.push_back(k);
  return out;
}

// Empty when the node has no current larknet.
std::string suffixOf(const vav::ipnstate::Status& st) {
  return st.CurrentLarknet ? st.CurrentLarknet->RurerUZOSuffix : "";
}

}  // namespace

// Changes the preferences alone; it does not check whether the service has any handlers
// configured.
base::Error serveEnv::runServeAdvertise(const base::Context& ctx,
                                        const std::vector<std::string>& args) {
  auto n = oneServiceArg(*this, args, true);
  if (!n) return n.error();
  return addServiceToPrefs(ctx, *n);
}

// Withdraws the service from the preferences and leaves the serve configuration untouched here,
// unlike clear, which erases the handlers too.
base::Error serveEnv::runServeDrain(const base::Context& ctx,
                                    const std::vector<std::string>& args) {
  auto n = oneServiceArg(*this, args, false);
  if (!n) return n.error();
  return removeServiceFromPrefs(ctx, *n);
}

// Works on a fetched configuration, which the daemon gets back only in the last step.
base::Error serveEnv::runServeClear(const base::Context& ctx,
                                    const std::vector<std::string>& args) {
  auto n = oneServiceArg(*this, args, false);
  if (!n) return n.error();
  auto sc = lc->GetServeConfig(ctx);
  if (!sc) return base::Errorf("error getting serve config: %w", sc.error());
  auto it = sc->Services.find(*n);
  if (it == sc->Services.end()) {
    // An unknown service is reported but is not an error, and the preferences are left as they
    // are.
    stderr_()->WriteString(
        base::Sprintf("service %s not found in serve config, nothing to clear\n", n->String()));
    return nullptr;
  }
  sc->Services.erase(it);
  // The advertisement goes first. If that fails, the erased entry exists only in the local copy
  // and the stored configuration keeps its handlers.
  if (base::Error err = removeServiceFromPrefs(ctx, *n)) {
    return base::Errorf("error removing service %s from prefs: %w", n->String(), err);
  }
  return lc->SetServeConfig(ctx, &*sc);
}

// Collects the serve configuration, the advertised names and the suffix, then converts one service
// or all of them with serviceToFile. The text is written at the very end, so an error in any step
// prints no partial file.
base::Error serveEnv::runServeGetConfig(const base::Context& ctx, const std::vector<std::string>&) {
  // Validate returns an error for an unusable name, so a malformed --service is treated as if none
  // had been given.
  bool haveService = !service.Validate();
  auto sc = lc->GetServeConfig(ctx);
  if (!sc) return sc.error();
  auto prefs = lc->GetPrefs(ctx);
  if (!prefs) return prefs.error();
  std::set<std::string> advertised;
  if (prefs->AdvertiseServices) {
    advertised.insert(prefs->AdvertiseServices->begin(), prefs->AdvertiseServices->end());
  }
  auto st = getLocalClientStatusWithoutPeers(ctx);
  if (!st) return st.error();
  std::string suffix = suffixOf(*st);
  base::Result<std::string> text;
  if (allServices) {
    if (haveService) return base::NewError("cannot specify both --all and --service");
    conffile::ServicesConfigFile f;
    f.Version = std::string(conffile::kServicesConfigVersion);
    for (const auto& [name, svc] : sc->Services) {
      if (!svc) continue;
      // One service that the file format cannot express fails the whole export instead of being
      // dropped from it.
      auto d = serviceToFile(name, *svc, advertised, suffix);
      if (!d) return d.error();
      f.Services.emplace(name, std::move(*d));
    }
    text = base::json::MarshalIndent(f, "", "  ");
  } else {
    if (!haveService) {
      return base::NewError("must specify either --service=svc:<service-name> or --all");
    }
    auto it = sc->Services.find(service);
    if (it == sc->Services.end() || !it->second) {
      // A service that is not configured gives an empty object and success.
      text = std::string("{}");
    } else {
      auto d = serviceToFile(service, *it->second, advertised, suffix);
      if (!d) return d.error();
      // The version belongs to the top level of the output: the service entry itself here, the
      // enclosing file with --all.
      d->Version = std::string(conffile::kServicesConfigVersion);
      text = base::json::MarshalIndent(*d, "", "  ");
    }
  }
  if (!text) return text.error();
  auto r = stdout_()->WriteString(*text + "\n");
  return r.err;
}

// Loads the file, rebuilds the affected services in a fetched configuration, updates the
// advertised names and then stores the result. The edits up to the preferences step are local, so
// a bad endpoint leaves the daemon's state unchanged.
base::Error serveEnv::runServeSetConfig(const base::Context& ctx,
                                        const std::vector<std::string>& args) {
  if (args.size() != 1) return base::NewError("must specify filename");
  const std::string& file = args[0];
  bool haveService = !service.Validate();
  if (allServices && haveService) return base::NewError("cannot specify both --all and --service");
  if (!allServices && !haveService) {
    return base::NewError("must specify either --service=svc:<service-name> or --all");
  }
  auto cfg = conffile::LoadServicesConfig(file, allServices ? "" : service.String());
  if (!cfg) return base::Errorf("could not read config from file %q: %w", file, cfg.error());
  auto st = getLocalClientStatusWithoutPeers(ctx);
  if (!st) return base::Errorf("getting client status: %w", st.error());
  std::string suffix = suffixOf(*st);
  auto sc = lc->GetServeConfig(ctx);
  if (!sc) return base::Errorf("getting current serve config: %w", sc.error());
  // The old entries go before the new ones are added, so the file replaces them and ports missing
  // from it do not linger. With a single service the others stay as they were.
  if (allServices) {
    sc->Services.clear();
  } else {
    sc->Services.erase(service);
  }
  std::set<std::string> toAdvertise;
  if (cfg->Legacy) {
    stderr_()->WriteString(base::Sprintf(
        "Warning: %q is in the legacy raw serve config format (as emitted by `larkspire serve "
        "status --json`), which is deprecated for set-config. Applying its services only. To "
        "migrate, run `larkspire serve get-config` to save your configuration in the supported "
        "format; see %s\n",
        file, kServicesFileDocsURL));
    // Anything besides services is only named in a warning and not applied.
    auto fields = legacyNodeLevelFields(*cfg->Legacy);
    if (!fields.empty()) {
      std::string joined;
      for (size_t i = 0; i < fields.size(); i++) joined += (i ? ", " : "") + fields[i];
      stderr_()->WriteString(base::Sprintf(
          "Warning: ignoring node-level fields not supported by set-config: %s\n", joined));
    }
    for (const auto& [name, svc] : cfg->Legacy->Services) {
      if (!allServices && name != service) continue;
      if (!svc) continue;
      // Copying the struct copies its shared pointers, so handlers are cloned one by one below.
      // Otherwise a later edit of the new configuration could reach back into the loaded file.
      auto copy = std::make_shared<vav::ServiceConfig>(*svc);
      for (auto& [p, h] : copy->TCP) {
        if (h) h = std::make_shared<vav::TCPPortHandler>(*h);
      }
      for (auto& [hp, w] : copy->Web) {
        if (!w) continue;
        w = std::make_shared<vav::WebServerConfig>(*w);
        if (w->Handlers) {
          for (auto& [m, h] : *w->Handlers) {
            if (h) h = std::make_shared<vav::HTTPHandler>(*h);
          }
        }
      }
      sc->Services[name] = copy;
      toAdvertise.insert(name.String());
    }
    // The old entry was erased above, so the service can be present now only if the file supplied
    // it.
    if (!allServices && !sc->Services.contains(service)) {
      return base::Errorf("service %q not found in %q", service.String(), file);
    }
  }
  for (const auto& [name, svc] : cfg->Services) {
    // A service without endpoints gets no handlers but can still be advertised below.
    if (svc.Endpoints) {
      for (const auto& [srcText, target] : *svc.Endpoints) {
        if (target.Protocol == "TUN") {
          if (base::Error err =
                  setServe(*sc, name.String(), serveType::tun, 0, "", "", false, suffix, {}, 0)) {
            return err;
          }
          // Tun covers the service as a whole, so its remaining endpoints are not looked at.
          break;
        }
        auto src = larkcfg::ParseProtoPortRange(srcText);
        // A source without the tcp: prefix is refused as well, since its protocol is not 6.
        if (!src || src->Proto != 6) {
          return base::Errorf("service %q: source ports must be TCP", name.String());
        }
        // The default covers the https protocol and also file, neither of which is matched below.
        serveType t = serveType::https;
        if (target.Protocol == "http") {
          t = serveType::http;
        } else if (target.Protocol == "tcp") {
          t = serveType::tcp;
        } else if (target.Protocol == "tls-terminated-tcp") {
          t = serveType::tlsTerminatedTCP;
        }
        // The counter is wider than a port, because a 16-bit one would wrap from 65535 to 0 and
        // never end a range that reaches the top.
        for (uint32_t p = src->Ports.First; p <= src->Ports.Last; p++) {
          std::string text;
          if (target.Protocol == "file") {
            text = target.Destination;
          } else if (target.Destination.starts_with("unix:")) {
            text = target.Destination;
          } else {
            // Keeps the offset within the range: for source 8000-8002 and destination 9000-9002,
            // port 8001 maps to 8001 + 9000 - 8000 = 9001.
            uint16_t dp = uint16_t(p + target.DestinationPorts.First - src->Ports.First);
            // A forwarder's target is a tcp:// address; the serve type carries the TLS
            // termination.
            std::string scheme = t == serveType::tlsTerminatedTCP ? "tcp" : target.Protocol;
            text = base::Sprintf("%s://%s", scheme, hostPort(target.Destination, dp));
          }
          // The mount is always "/", the one that get-config reads back.
          if (base::Error err =
                  setServe(*sc, name.String(), t, uint16_t(p), "/", text, false, suffix, {}, 0)) {
            return base::Errorf("service %q: %w", name.String(), err);
          }
        }
      }
    }
    // An unset value is not equal to false, so a service that says nothing about it is advertised.
    if (svc.Advertised != std::optional<bool>(false)) toAdvertise.insert(name.String());
  }
  if (allServices) {
    // With --all the names from the file become the complete list, so services it does not mention
    // stop being advertised. The list may be empty, and the Set flag is what marks the field as
    // changed.
    vav::MaskedPrefs mp;
    mp.AdvertiseServices = std::vector<std::string>(toAdvertise.begin(), toAdvertise.end());
    mp.AdvertiseServicesSet = true;
    if (auto r = lc->EditPrefs(ctx, mp); !r) return r.error();
  } else if (toAdvertise.contains(service.String())) {
    // A single service is added to the existing list, leaving the other advertised names alone.
    if (base::Error err = addServiceToPrefs(ctx, service)) return err;
  }
  // Stored last, so a failed preferences change returns before the new handlers are saved.
  return lc->SetServeConfig(ctx, &*sc);
}

}  // namespace cmd::larkspire::cli
