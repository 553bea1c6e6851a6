// debug via, peer-relay-sessions, peer-endpoint-changes and dial-types: address conversion done
// locally, and the daemon's relay sessions, endpoint history and dial plan for a host.
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/status.h"
#include "net/lkaddr/lkaddr.h"

namespace cmd::larkspire::cli {
namespace {

using Args = std::vector<std::string>;

// Sends a LocalAPI request and reads the whole answer; a status outside 2xx is the error, with
// the daemon's text.
base::Result<std::string> localCall(const std::string& method, const std::string& pathAndQuery,
                                    std::string body = "") {
  const std::string url =
      base::Sprintf("http://%s/localapi/v0/%s", client::local::kPseudoHost, pathAndQuery);
  auto req = body.empty() ? base::http::NewRequest(base::Background(), method, url)
                          : base::http::NewRequestWithString(base::Background(), method, url,
                                                             std::move(body));
  if (!req) return base::Unexpected(req.error());
  if (method == "POST") req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = localClient().DoLocalRequest(*req);
  if (!resp) return base::Unexpected(resp.error());
  auto all = base::io::ReadAll(*resp->Body, 16 << 20);
  (void)resp->Body->Close();
  if (!all) return base::Unexpected(all.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    std::string text = *all;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return base::Unexpected(base::Errorf("%s: %s", resp->Status, text));
  }
  return *all;
}

base::Error runPeerEndpointChanges(const base::Context& ctx, const Args& args) {
  if (base::Error err = requireRunning(ctx)) return err;
  if (args.size() != 1 || args[0].empty()) {
    return base::NewError("usage: larkspire debug peer-endpoint-changes <hostname-or-IP>");
  }
  bool own = false;
  auto ip = larkspireIPFromArg(ctx, args[0], &own);
  if (!ip) return ip.error();
  if (own) {
    Stdout->WriteString(base::Sprintf("%v is local Larkspire IP\n", *ip));
    return nullptr;
  }
  if (*ip != args[0]) stdLogf("")("lookup %q => %q", args[0], *ip);
  auto body = localCall("GET", "debug-peer-endpoint-changes?ip=" + *ip);
  if (!body) return body.error();
  std::string out;
  if (base::Error err = base::json::Indent(out, *body, "", "  ")) {
    return base::Errorf("indenting returned JSON: %w", err);
  }
  if (!out.ends_with('\n')) out += '\n';
  ProcessStdout().WriteString(out);
  return nullptr;
}

struct dialTypesArgsT {
  std::string network = "tcp";
} dialTypesArgs;

base::Error runDialTypes(const base::Context& ctx, const Args& args) {
  if (base::Error err = requireRunning(ctx)) return err;
  if (args.size() != 2 || args[0].empty() || args[1].empty()) {
    return base::NewError("usage: larkspire debug dial-types <hostname-or-IP> <port>");
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
  if (ec != std::errc() || end != args[1].data() + args[1].size()) {
    return base::Errorf("invalid port %q: %w", args[1],
                        base::NewError(ec == std::errc::result_out_of_range ? "value out of range"
                                                                            : "invalid syntax"));
  }
  auto ip = larkspireIPFromArg(ctx, args[0]);
  if (!ip) return ip.error();
  if (*ip != args[0]) stdLogf("")("lookup %q => %q", args[0], *ip);
  base::http::Values form;
  form.Set("ip", *ip);
  form.Set("port", std::to_string(port));
  form.Set("network", dialTypesArgs.network);
  auto body = localCall("POST", "debug-dial-types", form.Encode());
  if (!body) return body.error();
  ProcessStdout().WriteString(*body);
  return nullptr;
}

std::string clientLine(const net::udprelay::status::ClientInfo& self,
                       const net::udprelay::status::ClientInfo& other) {
  auto ep = [](const net::udprelay::status::ClientInfo& c) {
    return c.Endpoint.IsValid() ? c.Endpoint.String() : std::string("<no handshake>");
  };
  return base::Sprintf("%s(%s) --> %s(%s), Packets: %d Bytes: %d", ep(self), self.ShortDisco,
                       ep(other), other.ShortDisco, self.PacketsTx, self.BytesTx);
}

base::Error runPeerRelaySessions(const base::Context& ctx, const Args&) {
  auto st = localClient().DebugPeerRelaySessions(ctx);
  if (!st) return st.error();
  std::string t = "Server port: ";
  t += st->UDPPort ? std::to_string(*st->UDPPort)
                   : std::string(
                         "not configured (you can configure the port with 'larkspire set "
                         "--relay-server-port=<PORT>')");
  t += "\n";
  std::vector<net::udprelay::status::ServerSession> sessions =
      st->Sessions.value_or(std::vector<net::udprelay::status::ServerSession>{});
  t += base::Sprintf("Sessions count: %d\n", sessions.size());
  if (!sessions.empty()) {
    t += "\n";
    std::sort(sessions.begin(), sessions.end(),
              [](const auto& a, const auto& b) { return a.VNI < b.VNI; });
    for (const auto& s : sessions) {
      t += base::Sprintf("VNI: %d\n", s.VNI);
      t += base::Sprintf("  %s\n", clientLine(s.Client1, s.Client2));
      t += base::Sprintf("  %s\n", clientLine(s.Client2, s.Client1));
    }
  }
  Stdout->WriteString(t);
  return nullptr;
}

// A site ID in decimal, 0x hexadecimal, 0o or 0 octal, or 0b binary, at most 32 bits.
std::optional<uint32_t> parseSiteID(std::string_view s) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16, s.remove_prefix(2);
  } else if (s.starts_with("0o") || s.starts_with("0O")) {
    base = 8, s.remove_prefix(2);
  } else if (s.starts_with("0b") || s.starts_with("0B")) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Error runVia(const base::Context&, const Args& args) {
  if (args.size() == 1) {
    auto p = base::netip::ParsePrefix(args[0]);
    if (!p) return p.error();
    if (!p->Addr().Is6()) return base::NewError("with one argument, expect an IPv6 CIDR");
    if (!net::lkaddr::IsViaPrefix(*p)) return base::NewError("not a via route");
    if (p->Bits() < 96) return base::NewError("short length, want /96 or more");
    auto b = p->Addr().As16();
    uint32_t site = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
    auto v4 = base::netip::AddrFrom4({b[12], b[13], b[14], b[15]});
    Stdout->WriteString(base::Sprintf("site %v (0x%x), %v\n", site, site,
                                      base::netip::PrefixFrom(v4, p->Bits() - 96)));
    return nullptr;
  }
  if (args.size() == 2) {
    auto site = parseSiteID(args[0]);
    if (!site) {
      return base::Errorf("invalid site-id %q; must be decimal or hex with 0x prefix", args[0]);
    }
    if (*site > 65535) return base::NewError("site-id values over 65535 are currently reserved");
    auto p = base::netip::ParsePrefix(args[1]);
    if (!p) return p.error();
    auto via = net::lkaddr::MapVia(*site, *p);
    if (!via) return via.error();
    Stdout->WriteString(via->String() + "\n");
    return nullptr;
  }
  return base::NewError("expect either <site-id> <v4-cidr> or <v6-route>");
}

}  // namespace

std::shared_ptr<Command> debugViaCmd() {
  return subCmd("via", "larkspire debug via <site-id> <v4-cidr>\nlarkspire debug via <v6-route>",
                "Convert between site-specific IPv4 CIDRs and IPv6 'via' routes", runVia);
}

std::shared_ptr<Command> debugPeerRelaySessionsCmd() {
  return subCmd("peer-relay-sessions", "larkspire debug peer-relay-sessions",
                "Print the current set of active peer relay sessions relayed through this node",
                runPeerRelaySessions);
}

std::shared_ptr<Command> debugPeerEndpointChangesCmd() {
  return subCmd("peer-endpoint-changes", "larkspire debug peer-endpoint-changes <hostname-or-IP>",
                "Print debug information about a peer's endpoint changes", runPeerEndpointChanges);
}

std::shared_ptr<Command> debugDialTypesCmd() {
  auto c = subCmd("dial-types", "larkspire debug dial-types <hostname-or-IP> <port>",
                  "Print debug information about connecting to a given host or IP", runDialTypes);
  c->Flags->StringVar(&dialTypesArgs.network, "network", "tcp",
                      "network type to dial (\"tcp\", \"udp\", etc.)");
  return c;
}

}  // namespace cmd::larkspire::cli
