// serve status and funnel status: the configuration as JSON or text trees, the block of ports
// open to the internet, and the checks the serve commands share (running node, feature
// enabling, ingress verification).
#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/json/json.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serveedit.h"
#include "cmd/larkspire/cli/status.h"

namespace cmd::larkspire::cli {

namespace {

// Splits at the last colon and removes IPv6 brackets: "[::1]:443" gives "::1" and "443". Without a
// colon the port comes back empty. Callers that print the host in a URL have to restore the
// brackets.
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), ""};
  std::string host(hp.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, std::string(hp.substr(colon + 1))};
}

// 0 stands for a port that does not parse, for callers that have no way to report an error.
uint16_t portOrZero(std::string_view hp) {
  auto p = parseServePort(splitHostPort(hp).second);
  return p ? *p : 0;
}

std::string funnelLabel(const vav::ServeConfig& sc, const std::string& hp) {
  auto it = sc.AllowFunnel.find(hp);
  // A key stored with false reads the same as a missing one.
  return it != sc.AllowFunnel.end() && it->second ? "Rurazo on" : "larknet only";
}

// The first non-empty field wins, in the order path, proxy, text. With none set, kind and value
// are both empty.
std::string textKindValue(const vav::HTTPHandler& h, std::string* kind) {
  if (!h.Path.empty()) {
    *kind = "path";
    return h.Path;
  }
  if (!h.Proxy.empty()) {
    *kind = "proxy";
    return h.Proxy;
  }
  if (!h.Text.empty()) {
    *kind = "text";
    // Text over 20 bytes is cut to 17 plus "...", so the shown part never exceeds 20 bytes inside
    // its quotes.
    return "\"" + (h.Text.size() > 20 ? h.Text.substr(0, 17) + "..." : h.Text) + "\"";
  }
  kind->clear();
  return "";
}

void printWebStatusTree(std::string& out, const vav::WebServerConfig* wsc, const std::string& hp,
                        bool funnel, bool useTLS, const std::string& svc) {
  if (!wsc) return;
  auto [host, port] = splitHostPort(hp);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string scheme = useTLS ? "https" : "http";
  std::string portPart = ":" + port;
  // Only the scheme's own default port is hidden: https on 443 loses it, while https on 80 still
  // prints ":80".
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) portPart.clear();
  std::string label = funnel ? "Rurazo on" : "larknet only";
  if (!svc.empty()) {
    out += base::Sprintf("%s://%s%s (%s) (%s)\n", scheme, host, portPart, label, svc);
  } else {
    if (scheme == "http") {
      // A node's plain HTTP address is listed twice, first under the short name: "node-a" for
      // "node-a.example.ts.net". A host without a dot is printed whole in both lines.
      out += base::Sprintf("%s://%s%s (%s)\n", scheme, host.substr(0, host.find('.')), portPart,
                           label);
    }
    out += base::Sprintf("%s://%s%s (%s)\n", scheme, host, portPart, label);
  }
  if (!wsc->Handlers) return;
  std::vector<std::pair<std::string, const vav::HTTPHandler*>> mounts;
  size_t w = 0;
  for (const auto& [m, h] : *wsc->Handlers) {
    mounts.emplace_back(m, h.get());
    w = std::max(w, m.size());
  }
  // Shorter mounts come first, so "/" leads; mounts of equal length keep the order of the handler
  // map.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  for (const auto& [m, h] : mounts) {
    std::string kind, value;
    if (h) value = textKindValue(*h, &kind);
    // w is the longest mount's length, so the padding cannot underflow and the kind column lines
    // up.
    out +=
        base::Sprintf("%s %s%s %-5s %s\n", "|--", m, std::string(w - m.size(), ' '), kind, value);
  }
}

void printTCPStatusTree(std::string& out, const vav::ServeConfig& sc,
                        const vav::ipnstate::Status& st) {
  std::string name = st.Self ? st.Self->DNSName : "";
  // The name also builds the key that funnelLabel looks up, and a trailing dot would make that a
  // different key.
  if (name.ends_with('.')) name.pop_back();
  for (const auto& [port, h] : sc.TCP) {
    // Ports without a forward address are the web ones, which the web tree prints.
    if (!h || h->TCPForward.empty()) continue;
    std::string hp = hostPort(name, port);
    std::string label = funnelLabel(sc, hp);
    if (!h->TerminateTLS.empty()) {
      out += base::Sprintf("|-- tcp://%s (TLS-terminated TCP, %s)\n", hp, label);
    } else {
      out += base::Sprintf("|-- tcp://%s (%s)\n", hp, label);
    }
    if (st.LarkspireIPs) {
      for (const auto& a : *st.LarkspireIPs) {
        out += base::Sprintf("|-- tcp://%s\n", hostPort(a.String(), port));
      }
    }
    if (h->TCPForward.starts_with("unix:")) {
      out += base::Sprintf("|--> %s\n", h->TCPForward);
    } else {
      out += base::Sprintf("|--> tcp://%s\n", h->TCPForward);
    }
  }
}

// An unknown or null service prints nothing and is no error. The one error comes from a web key
// whose port does not parse.
base::Error printServiceStatusTree(std::string& out, const vav::ServeConfig& sc,
                                   const vav::ipnstate::Status& st,
                                   const larkcfg::ServiceName& name) {
  auto it = sc.Services.find(name);
  if (it == sc.Services.end() || !it->second) return nullptr;
  const vav::ServiceConfig& svc = *it->second;
  // A tun service is shown as this single line; its TCP and web maps are not listed.
  if (svc.Tun) {
    out += base::Sprintf("tun (L3 forwarding) (%s)\n\n", name.String());
    return nullptr;
  }
  std::string host(name.WithoutPrefix());
  // Without a current larknet the host stays the bare service name.
  if (st.CurrentLarknet) host += "." + st.CurrentLarknet->RurerUZOSuffix;
  for (const auto& [port, h] : svc.TCP) {
    if (!h || h->TCPForward.empty()) continue;
    if (!h->TerminateTLS.empty()) {
      out += base::Sprintf("tcp://%s (TLS-terminated TCP, larknet only) (%s)\n",
                           hostPort(host, port), name.String());
    } else {
      out += base::Sprintf("tcp://%s (larknet only) (%s)\n", hostPort(host, port), name.String());
    }
    out += base::Sprintf("|--> tcp://%s\n\n", h->TCPForward);
  }
  for (const auto& [hp, wsc] : svc.Web) {
    auto port = parseServePort(splitHostPort(hp).second);
    if (!port) return port.error();
    auto ph = svc.TCP.find(*port);
    // TLS is assumed unless the port's entry says HTTP, so a web entry with no TCP entry is shown
    // as https.
    bool useTLS = !(ph != svc.TCP.end() && ph->second && ph->second->HTTP);
    printWebStatusTree(out, wsc.get(), hp, false, useTLS, name.String());
    out += "\n";
  }
  return nullptr;
}

}  // namespace

// The text is gathered in memory and flushed on each way out, so the trees finished before a bad
// port key still reach the user ahead of the error.
base::Error printServeStatusTrees(base::io::Writer* w, const vav::ServeConfig& sc,
                                  const vav::ipnstate::Status& st) {
  std::string out;
  auto flush = [&] {
    w->WriteString(out);
    out.clear();
  };
  // Checked up front so that a web-only configuration does not begin with a stray blank line.
  if (std::any_of(sc.TCP.begin(), sc.TCP.end(),
                  [](const auto& kv) { return kv.second && !kv.second->TCPForward.empty(); })) {
    printTCPStatusTree(out, sc, st);
    out += "\n";
  }
  for (const auto& [hp, wsc] : sc.Web) {
    auto port = parseServePort(splitHostPort(hp).second);
    if (!port) {
      flush();
      return port.error();
    }
    auto ph = sc.TCP.find(*port);
    bool useTLS = !(ph != sc.TCP.end() && ph->second && ph->second->HTTP);
    auto f = sc.AllowFunnel.find(hp);
    printWebStatusTree(out, wsc.get(), hp, f != sc.AllowFunnel.end() && f->second, useTLS, "");
    out += "\n";
  }
  for (const auto& [name, svc] : sc.Services) {
    if (base::Error err = printServiceStatusTree(out, sc, st, name)) {
      flush();
      return err;
    }
  }
  flush();
  return nullptr;
}

void printFunnelWarning(base::io::Writer* w, const vav::ServeConfig& sc) {
  bool warned = false;
  for (const auto& [hp, on] : sc.AllowFunnel) {
    if (!on) continue;
    // The match is by port number alone, on the node's TCP map. Removing the forwarder on 22 while
    // "n.ts:22" is still allowed leads to this warning.
    if (!sc.TCP.contains(portOrZero(hp))) {
      w->WriteString(base::Sprintf("\nWarning: funnel=on for %s, but no serve config\n", hp));
      warned = true;
    }
  }
  // The hint is printed once, after all the warnings.
  if (warned) {
    w->WriteString("         run: `larkspire serve --help` to see how to configure handlers\n");
  }
}

// Returns no error: a failed read becomes a line in the output, so a status listing can carry on
// after it.
void printFunnelStatusWith(base::io::Writer* w, const base::Context& ctx, localServeClient& lc) {
  auto sc = lc.GetServeConfig(ctx);
  if (!sc) {
    w->WriteString(
        base::Sprintf("\n# Rurazo:\n#     - Unable to get Rurazo status: %v\n", sc.error()));
    return;
  }
  if (!sc->IsFunnelOn()) return;
  std::string out = "\n# Rurazo on:\n";
  for (const auto& [hp, on] : sc->AllowFunnel) {
    if (!on) continue;
    auto [host, portText] = splitHostPort(hp);
    uint16_t port = portOrZero(hp);
    bool tcp = IsTCPForwardingOnPort(&*sc, port, larkcfg::ServiceName());
    std::string u = (tcp ? "tcp://" : "https://") + host;
    if (tcp || port != 443) u += ":" + std::to_string(port);
    out += base::Sprintf("#     - %s\n", u);
  }
  w->WriteString(out + "\n");
}

void printFunnelStatus(const base::Context& ctx) {
  printFunnelStatusWith(Stdout, ctx, *sharedServeClient());
}

base::Error serveEnv::runServeStatus(const base::Context& ctx) {
  auto sc = lc->GetServeConfig(ctx);
  if (!sc) return sc.error();
  // JSON output comes before any status query, so it does not depend on the node running.
  if (json) {
    auto j = base::json::MarshalIndent(*sc, "", "  ");
    if (j) stdout_()->WriteString(*j + "\n");
    return nullptr;
  }
  // This reads the configuration again by itself and does not use sc.
  printFunnelStatusWith(stdout_(), ctx, *lc);
  // Returning here also skips the status query below, which would end the process on a node that
  // is not running.
  if (sc->TCP.empty() && sc->Web.empty() && sc->Services.empty() && sc->AllowFunnel.empty()) {
    stdout_()->WriteString("No serve config\n");
    return nullptr;
  }
  auto st = getLocalClientStatusWithoutPeers(ctx);
  if (!st) return st.error();
  if (base::Error err = printServeStatusTrees(stdout_(), *sc, *st)) return err;
  // Warnings go to stderr, so they stay out of piped status output.
  printFunnelWarning(stderr_(), *sc);
  return nullptr;
}

// Ends the process with status 1 when the node is neither running nor starting, so callers handle
// only the remaining errors. A returned status has a non-null Self, which the callers dereference
// without checking.
base::Result<vav::ipnstate::Status> serveEnv::getLocalClientStatusWithoutPeers(
    const base::Context& ctx) {
  auto st = lc->StatusWithoutPeers(ctx);
  if (!st) return base::Unexpected(client::local::fixLarkspiredConnectErrorImpl(st.error()));
  if (auto [desc, ok] = isRunningOrStarting(*st); !ok) {
    stderr_()->WriteString(desc + "\n");
    std::exit(1);
  }
  if (!st->Self) return base::Unexpected(base::NewError("no self node"));
  return st;
}

// Returns at once if the node already holds every capability in caps or the feature query reports
// completion. Otherwise it prints the instructions, then either exits or blocks until the bus
// shows the capabilities.
base::Error serveEnv::enableFeatureInteractive(const base::Context& ctx, std::string_view feature,
                                               const std::vector<std::string>& caps) {
  auto st = getLocalClientStatusWithoutPeers(ctx);
  if (!st) return base::Errorf("getting client status: %w", st.error());
  auto hasAll = [&](const larkcfg::NodeCapMap& m) {
    return std::all_of(caps.begin(), caps.end(),
                       [&](const std::string& c) { return m.contains(std::string_view(c)); });
  };
  if (hasAll(st->Self->CapMap)) return nullptr;
  auto info = lc->QueryFeature(ctx, feature);
  if (!info) return info.error();
  if (info->Complete) return nullptr;
  // Text and URL are separate and either may be empty; each is printed only if present.
  if (!info->Text.empty()) stdout_()->WriteString("\n" + info->Text + "\n");
  if (!info->URL.empty()) stdout_()->WriteString("\n         " + info->URL + "\n\n");
  if (!info->ShouldWait) {
    (void)lc->IncrementCounter(ctx, base::Sprintf("%s_not_awaiting_enablement", feature), 1);
    // Nothing was enabled: the command that needed the feature has failed.
    std::exit(1);
  }
  (void)lc->IncrementCounter(ctx, base::Sprintf("%s_awaiting_enablement", feature), 1);
  auto [wctx, cancel] = base::WithCancel(ctx);
  // Cancels the watch context on return. Destructors run in reverse order, so the watcher is
  // closed first, then freed, and the context is cancelled last.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  auto w = lc->WatchVAVBus(wctx, vav::NotifyWatchOpt{});
  if (!w) fatalf("lost connection to larkspired: %v", w.error());
  // Holds a plain pointer into w, so it must be declared after w to run before the watcher is
  // destroyed.
  struct Closer {
    serveBusWatcher* w;
    ~Closer() { w->Close(); }
  } closeOnReturn{w->get()};
  while (true) {
    auto n = (*w)->Next();
    if (!n) fatalf("lost connection to larkspired: %v", n.error());
    // Notifications about other things carry no SelfChange and are passed over.
    if (!n->SelfChange) continue;
    // One update must show all the capabilities together; if only "https" has arrived while
    // "funnel" is also wanted, the wait goes on.
    if (hasAll(n->SelfChange->CapMap)) break;
  }
  (void)lc->IncrementCounter(ctx, base::Sprintf("%s_enabled", feature), 1);
  stdout_()->WriteString("Success.\n");
  return nullptr;
}

base::Error serveEnv::verifyFunnelEnabled(const base::Context& ctx, uint16_t port) {
  base::Error enableErr = enableFeatureInteractive(ctx, "funnel", {"https", "funnel"});
  // Read again after enabling, because the capabilities may have changed while the user was being
  // waited for.
  auto st = getLocalClientStatusWithoutPeers(ctx);
  if (!st) return base::Errorf("getting client status: %w", st.error());
  // After a failed enabling attempt the full check runs, and its message names the missing
  // capability. After a successful one only the port is left to check.
  if (enableErr) return CheckFunnelAccess(port, st->Self.get());
  return CheckFunnelPort(port, st->Self.get());
}

}  // namespace cmd::larkspire::cli
