// whois, whoami, wait, version and metrics.
#include "cmd/larkspire/cli/whois.h"

#include "atomicfile/atomicfile.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "cmd/larkspire/cli/status.h"
#include "util/backoff/backoff.h"
#include "version/version.h"
#include "winapi/iphlpapi_netlink.h"

namespace cmd::larkspire::cli {
namespace {

// The JSON form of whois and whoami.
struct whoisAndLarknet {
  std::optional<larkcfg::Node> Node;
  std::optional<larkcfg::UserProfile> UserProfile;
  std::optional<larkcfg::PeerCapMap> CapMap;
  std::shared_ptr<vav::ipnstate::LarknetStatus> CurrentLarknet;

  LK_RECORD(whoisAndLarknet, LK_FIELD(Node), LK_FIELD(UserProfile), LK_FIELD(CapMap),
            LK_FIELD(CurrentLarknet, ",omitempty"));
};

// The version record and the latest upstream version (never fetched here).
struct versionJSON : version::Meta {
  std::string Upstream;
  LK_RECORD(versionJSON, LK_EMBED(version::Meta), LK_FIELD(Upstream, "upstream,omitempty"));
};

std::string prefixList(const std::optional<std::vector<base::netip::Prefix>>& ps, size_t from) {
  std::string s = "[";
  if (ps)
    for (size_t i = from; i < ps->size(); i++) s += (i > from ? " " : "") + (*ps)[i].String();
  return s + "]";
}

// The first value of the node's "larknet-display-name" capability, when it holds texts.
std::string displayNameCap(const larkcfg::Node& n) {
  auto it = n.CapMap.find(std::string_view("larknet-display-name"));
  if (it == n.CapMap.end() || !it->second || it->second->empty()) return "";
  std::string name;
  if (base::json::Unmarshal(it->second->front().bytes(), name)) return "";
  return name;
}

base::Error writeOut(const std::string& s) {
  if (auto r = Stdout->WriteString(s); r.err) return r.err;
  return nullptr;
}

base::Error runWhoIs(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::string& proto, bool json) {
  if (args.size() > 1) return base::NewError("too many arguments, expected at most one peer");
  if (args.empty()) return base::NewError("missing argument, expected one peer");
  std::string addr = args[0];
  // The daemon takes an address (with a port or not); a peer's name is looked up here.
  if (!base::netip::ParseAddr(addr) && !base::netip::ParseAddrPort(addr)) {
    auto st = localClient().Status(ctx);
    if (!st) return st.error();
    auto ip = ipFromStatus(*st, addr, [&](std::string_view) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    if (!ip) return base::Errorf("no peer named %q: give a peer's name or mesh address", addr);
    addr = *ip;
  }
  auto who = localClient().WhoIsProto(ctx, proto, addr);
  if (!who) return who.error();
  return printWhoIs(*who, nullptr, json);
}

base::Error runWhoami(const base::Context& ctx, const std::vector<std::string>& args, bool json) {
  if (!args.empty()) return base::NewError("too many arguments, expected none");
  auto st = localClient().StatusWithoutPeers(ctx);
  if (!st) return st.error();
  if (!st->LarkspireIPs || st->LarkspireIPs->empty())
    return base::Errorf("no current Larkspire IP address; state: %v", st->BackendState);
  auto who = localClient().WhoIsProto(ctx, "", st->LarkspireIPs->front().String());
  if (!who) return who.error();
  return printWhoIs(*who, st->CurrentLarknet, json);
}

base::Error runWait(const base::Context& parent, const std::vector<std::string>& args,
                    base::Duration timeout) {
  if (!args.empty()) return base::Errorf("unexpected arguments: %q", args);
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (timeout > base::Duration()) std::tie(ctx, cancel) = base::WithTimeout(parent, timeout);
  struct cancelAtEnd {
    base::CancelFunc& f;
    ~cancelAtEnd() {
      if (f) f();
    }
  } atEnd{cancel};
  util::backoff::Backoff bo(
      "wait", [](std::string_view, std::span<const types::logger::Arg>) {}, 2 * base::Second);
  for (;;) {
    auto st = localClient().StatusWithoutPeers(ctx);
    bo.BackOff(ctx, st ? base::Error() : st.error());
    if (st) break;
    if (ctx.Err()) return ctx.Err();
  }
  auto watcher = localClient().WatchVAVBus(ctx, vav::NotifyInitialState);
  if (!watcher) return ctx.Err() ? ctx.Err() : watcher.error();
  base::netip::Addr ip;
  while (!ip.IsValid()) {
    auto n = (*watcher)->Next();
    if (!n) return ctx.Err() ? ctx.Err() : n.error();
    if (n->State != vav::State::Running) continue;
    auto st = localClient().StatusWithoutPeers(ctx);
    if (!st) return st.error();
    if (st->LarkspireIPs && !st->LarkspireIPs->empty()) ip = st->LarkspireIPs->front();
  }
  (*watcher)->Close();
  auto st = localClient().StatusWithoutPeers(ctx);
  if (!st) return st.error();
  if (!st->TUN) return nullptr;
  for (;;) {
    base::Error err = checkForInterfaceIP(ip);
    if (!err) return nullptr;
    bo.BackOff(ctx, err);
    if (ctx.Err()) return ctx.Err();
  }
}

struct versionArgsT {
  bool daemon = false, json = false, upstream = false;
  std::string track;
};

base::Error runVersion(const base::Context& ctx, const std::vector<std::string>& args,
                       const versionArgsT& a) {
  if (!args.empty()) return base::Errorf("too many non-flag arguments: %q", args);
  std::string daemonVersion;
  if (a.daemon) {
    auto st = localClient().StatusWithoutPeers(ctx);
    if (!st) return st.error();
    daemonVersion = st->Version;
  }
  if (a.upstream) return base::NewError("fetching latest version not supported in this build");
  if (a.json) {
    versionJSON v;
    static_cast<version::Meta&>(v) = version::GetMeta();
    v.DaemonLong = daemonVersion;
    auto out = base::json::MarshalIndent(v, "", "\t");
    if (!out) return out.error();
    return writeOut(*out + "\n");
  }
  if (a.daemon)
    return writeOut(base::Sprintf("Client: %s\nDaemon: %s\n", version::String(), daemonVersion));
  return writeOut(version::String() + "\n");
}

base::Error runMetricsPrint(const base::Context& ctx) {
  auto m = localClient().UserMetrics(ctx);
  if (!m) return m.error();
  Stdout->WriteString(*m);
  return nullptr;
}

}  // namespace

base::Error printWhoIs(const client::larkspire::apitype::WhoIsResponse& who,
                       const std::shared_ptr<vav::ipnstate::LarknetStatus>& larknet, bool json) {
  if (json) {
    whoisAndLarknet v{who.Node, who.UserProfile, who.CapMap, larknet};
    auto out = base::json::MarshalIndent(v, "", "  ");
    if (!out) return out.error();
    return writeOut(*out + "\n");
  }
  const larkcfg::Node node = who.Node.value_or(larkcfg::Node{});
  std::string name = node.Name;
  if (name.ends_with('.')) name.pop_back();
  std::string t = "Machine:\n";
  t += base::Sprintf("  Name:\t%s\n", name);
  t += base::Sprintf("  ID:\t%s\n", std::string(node.StableID.String()));
  t += base::Sprintf("  Addresses:\t%s\n", prefixList(node.Addresses, 0));
  if (node.AllowedIPs && node.AllowedIPs->size() > 2)
    t += base::Sprintf("  AllowedIPs:\t%s\n", prefixList(node.AllowedIPs, 2));
  if (node.IsTagged()) {
    std::string tags;
    for (const auto& tag : *node.Tags) tags += (tags.empty() ? "" : ", ") + tag;
    t += base::Sprintf("  Tags:\t%s\n", tags);
  } else {
    const larkcfg::UserProfile up = who.UserProfile.value_or(larkcfg::UserProfile{});
    t += "User:\n";
    t += base::Sprintf("  Name:\t%s\n", up.LoginName);
    t += base::Sprintf("  ID:\t%d\n", int64_t(up.ID.value()));
  }
  if (larknet) {
    std::string display = displayNameCap(node);
    if (display.empty()) display = larknet->Name;
    t += "Larknet:\n";
    t += base::Sprintf("  Name:\t%s\n", display);
    if (!larknet->StableID.IsZero())
      t += base::Sprintf("  ID:\t%s\n", std::string(larknet->StableID.String()));
    t += base::Sprintf("  RurerUZO Suffix:\t%s\n", larknet->RurerUZOSuffix);
  }
  if (base::Error err = writeOut(TabAlign(t, 10, 5))) return err;
  if (!who.CapMap || who.CapMap->empty()) return nullptr;
  std::string c = "Capabilities:\n";
  for (const auto& [cap, values] : *who.CapMap) {
    if (!values || values->empty()) {
      c += base::Sprintf("  - %s\n", std::string(cap));
      continue;
    }
    auto js = base::json::MarshalIndent(*values, "      ", "  ");
    if (!js) return js.error();
    c += base::Sprintf("  - %s:\n      %s\n", std::string(cap), *js);
  }
  return writeOut(c);
}

base::Error checkForInterfaceIP(const base::netip::Addr& ip) {
  auto adapters =
      winapi::GetAdaptersAddresses(winapi::AF_UNSPEC_WIN, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!adapters) return adapters.error();
  for (const auto& a : *adapters)
    for (const auto& u : a.UnicastAddresses)
      if (u.Address.Unmap() == ip) return nullptr;
  return base::Errorf("no interface has IP %v", ip);
}

std::shared_ptr<Command> whoisCmd() {
  static bool json = false;
  static std::string proto;
  auto c = std::make_shared<Command>();
  c->Name = "whois";
  c->ShortUsage = "larkspire whois [--json] ip[:port]";
  c->ShortHelp = "Show the machine and user associated with a Larkspire IP (v4 or v6)";
  c->LongHelp =
      "'larkspire whois' shows the machine and user associated with a Larkspire IP (v4 or v6).";
  c->Flags = newFlagSet("whois", StartStderr);
  c->Flags->BoolVar(&json, "json", false, "output in JSON format");
  c->Flags->StringVar(&proto, "proto", "", "protocol; one of \"tcp\" or \"udp\"; empty means both");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runWhoIs(ctx, args, proto, json);
  };
  return c;
}

std::shared_ptr<Command> whoamiCmd() {
  static bool json = false;
  auto c = std::make_shared<Command>();
  c->Name = "whoami";
  c->ShortUsage = "larkspire whoami [--json]";
  c->ShortHelp = "Show the machine and user identity of the current machine";
  c->LongHelp =
      "'larkspire whoami' shows the machine and user identity of the current machine.\n"
      "\tIt is equivalent to running 'larkspire whois' against one of the current machine's own "
      "Larkspire IP addresses.";
  c->Flags = newFlagSet("whoami", StartStderr);
  c->Flags->BoolVar(&json, "json", false, "output in JSON format");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runWhoami(ctx, args, json);
  };
  return c;
}

std::shared_ptr<Command> waitCmd() {
  static base::Duration timeout;
  auto c = std::make_shared<Command>();
  c->Name = "wait";
  c->ShortUsage = "larkspire wait";
  c->ShortHelp = "Wait for Larkspire interface/IPs to be ready for binding";
  c->LongHelp =
      "Wait for Larkspire resources to become available. The only resource available to\n"
      "wait for is the Larkspire interface and its IPs.\n\n"
      "With no arguments, this command will block until larkspired is up, its backend is in\n"
      "the Running state, and the Larkspire interface is up and has a Larkspire IP address\n"
      "assigned to it. In userspace-networking mode, it waits only for larkspired and the\n"
      "Running state.\n\n"
      "The exit code is 0 on success or non-zero on failure or timeout.\n\n"
      "To wait on a specific address, combine it with the address assertion of the ip\n"
      "command:\n\n"
      "    larkspire wait && larkspire ip --assert=<specific-IP-address>\n\n"
      "A service that binds to a Larkspire IP address can be started with:\n\n"
      "    larkspire wait && /path/to/service [...]\n\n"
      "On Linux, the systemd target larkspire-online.target runs this command.";
  c->Flags = newFlagSet("wait", StartStderr);
  c->Flags->DurationVar(&timeout, "timeout", base::Duration(),
                        "how long to wait before giving up (0 means wait indefinitely)");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runWait(ctx, args, timeout);
  };
  return c;
}

std::shared_ptr<Command> versionCmd() {
  static versionArgsT a;
  auto c = std::make_shared<Command>();
  c->Name = "version";
  c->ShortUsage = "larkspire version [flags]";
  c->ShortHelp = "Print Larkspire version";
  c->Flags = newFlagSet("version", StartStderr);
  c->Flags->BoolVar(&a.daemon, "daemon", false, "also print local node's daemon version");
  c->Flags->BoolVar(&a.json, "json", false, "output in JSON format");
  c->Flags->BoolVar(&a.upstream, "upstream", false,
                    "fetch and print the latest upstream release version from the release server");
  c->Flags->StringVar(&a.track, "track", "",
                      "which track to check for updates: \"stable\", \"release-candidate\", or "
                      "\"unstable\" (dev); empty means same as current");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runVersion(ctx, args, a);
  };
  return c;
}

std::shared_ptr<Command> metricsCmd() {
  auto print = std::make_shared<Command>();
  print->Name = "print";
  print->ShortUsage = "larkspire metrics print";
  print->ShortHelp = "Print current metric values in Prometheus text format";
  print->Exec = [](const base::Context& ctx, const std::vector<std::string>&) {
    return runMetricsPrint(ctx);
  };

  auto write = std::make_shared<Command>();
  write->Name = "write";
  write->ShortUsage = "larkspire metrics write <path>";
  write->ShortHelp = "Write metric values to a file";
  write->LongHelp =
      "The 'larkspire metrics write' command writes metric values to a text file provided as its\n"
      "only argument. It's meant to be used alongside Prometheus node exporter, allowing\n"
      "Larkspire metrics to be consumed and exported by the textfile collector.\n\n"
      "As an example, to export Larkspire metrics on an Ubuntu system running node exporter,\n"
      "you can regularly run 'larkspire metrics write "
      "/var/lib/prometheus/node-exporter/larkspired.prom'\n"
      "using cron or a systemd timer.";
  write->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Error {
    if (args.size() != 1) return base::NewError("usage: larkspire metrics write <path>");
    auto m = localClient().UserMetrics(ctx);
    if (!m) return m.error();
    // The names metrics print shows: the file is read by the same collectors.
    return atomicfile::WriteFile(args[0], rebrandOutput(*m), 0644);
  };

  auto c = std::make_shared<Command>();
  c->Name = "metrics";
  c->ShortUsage = "larkspire metrics <subcommand> [flags]";
  c->ShortHelp = "Show Larkspire metrics";
  c->LongHelp =
      "The 'larkspire metrics' command shows Larkspire user-facing metrics (as opposed to\n"
      "'larkspire debug metrics', which shows internal metrics).\n\n"
      "For more information about Larkspire metrics, refer to\n"
      "https://larkspire.com/s/client-metrics";
  c->Usage = usageFuncNoDefaultValues;
  c->Subcommands = {print, write};
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Error {
    if (!args.empty()) return base::Errorf("larkspire metrics: unknown subcommand: %s", args[0]);
    return runMetricsPrint(ctx);
  };
  return c;
}

}  // namespace cmd::larkspire::cli
