// ping: pings a peer at the mesh layer through the daemon and reports the path of each answer,
// until a direct path is found or the count is reached.
#include <cctype>

#include "base/format.h"
#include "base/netip/netip.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/diag.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/status.h"

namespace cmd::larkspire::cli {

// LKMP wins over ICMP, and ICMP over the peer API, when several flags are set; disco is the
// default. pingLoop both sends this type and words its output by it.
std::string pingType(const pingOptions& o) {
  if (o.lkmp) return "LKMP";
  if (o.icmp) return "ICMP";
  if (o.peerAPI) return "peerapi";
  return "disco";
}

// Pings ip until a stopping rule applies. The actual ping and the pause are passed in, so the loop
// can run without a daemon or real delays. It returns null for success, which with untilDirect
// requires a direct answer unless the ping type or a local address ends the loop sooner.
base::Error pingLoop(const base::Context& ctx, const std::string& ip, const pingOptions& o,
                     const pingOnceFunc& ping, const std::function<void(base::Duration)>& wait) {
  const std::string type = pingType(o);
  auto addr = base::netip::ParseAddr(ip);
  if (!addr) return base::Errorf("invalid IP address %q", ip);
  bool anyPong = false;
  for (int64_t n = 1;; n++) {
    // n starts at 1, so a num of 0 never matches and the loop has no count limit.
    const bool last = n == o.num;
    auto [pctx, cancel] = base::WithTimeout(ctx, o.timeout);
    auto res = ping(pctx, *addr, type, int(o.size));
    // Counts as a time-out only if this ping's own deadline expired while the outer ctx is still
    // live; a cancelled command thus ends with the error below instead of another attempt.
    const bool timedOut = !res && base::Is(pctx.Err(), base::DeadlineExceeded) && !ctx.Err();
    cancel();
    if (timedOut) {
      Stdout->WriteString(base::Sprintf("ping %q timed out\n", ip));
      // The next ping follows without a pause, since the time-out has already taken up o.timeout.
      if (!last) continue;
      if (!anyPong) return base::NewError("no reply");
      // A count that ends on a time-out found no direct path either.
      if (o.untilDirect) return base::NewError("direct connection not established");
      return nullptr;
    }
    if (!res) return res.error();
    const vav::ipnstate::PingResult& pr = *res;
    if (!pr.Err.empty()) {
      // Pinging one's own address is an outcome and not a failure: the text is printed and the
      // command succeeds.
      if (pr.IsLocalIP) {
        Stdout->WriteString(pr.Err + "\n");
        return nullptr;
      }
      return base::NewError(pr.Err);
    }
    anyPong = true;
    // To the millisecond, or the microsecond under one: a direct path on a LAN answers faster
    // than a millisecond, and "0s" would read as no time or no answer.
    const base::Duration raw(int64_t(pr.LatencySeconds * 1e9));
    // 0.0234 s is shown as 23ms, and 0.0004123 s as 412µs.
    const base::Duration latency =
        raw.Round(raw < base::Millisecond ? base::Microsecond : base::Millisecond);
    std::string via;
    // A peer relay is named first, then a relay region, then the direct endpoint. With none of
    // them known, the ping type fills the place, as in "via disco".
    if (!pr.PeerRelay.empty()) {
      via = base::Sprintf("peer-relay(%s)", pr.PeerRelay);
    } else if (pr.VARURegionID != 0) {
      via = base::Sprintf("VARU(%s)", pr.VARURegionCode);
    } else {
      via = pr.Endpoint.empty() ? type : pr.Endpoint;
    }
    // The peer API line only for a peer API ping: with --lkmp or --icmp beside, the answer is a
    // pong of that kind, which has no peer API URL to show.
    if (type == "peerapi") {
      Stdout->WriteString(base::Sprintf("hit peerapi of %s (%s) at %s in %s\n", pr.NodeIP,
                                        pr.NodeName, pr.PeerAPIURL, latency.String()));
      return nullptr;
    }
    const std::string port = pr.PeerAPIPort != 0 ? base::Sprintf(", %d", pr.PeerAPIPort) : "";
    Stdout->WriteString(base::Sprintf("pong from %s (%s%s) via %s in %s\n", pr.NodeName, pr.NodeIP,
                                      port, via, latency.String()));
    // These types end at the first pong, whatever the count or untilDirect says.
    if (o.lkmp || o.icmp) return nullptr;
    // A non-empty Endpoint is what counts as direct; relayed answers keep the loop going.
    if (o.untilDirect && !pr.Endpoint.empty()) return nullptr;
    // The pause reports nothing back, so ctx is checked right after it to catch a cancellation. It
    // also follows the last pong, before the count is looked at.
    wait(base::Second);
    if (ctx.Err()) return ctx.Err();
    if (last) {
      if (o.untilDirect) return base::NewError("direct connection not established");
      return nullptr;
    }
  }
}

// Returns null if the daemon is running or starting. Otherwise the state's description is printed
// here and the error carries just exit status 1; failing to reach the daemon gives a connection
// error instead.
base::Error requireRunning(const base::Context& ctx) {
  auto st = localClient().Status(ctx);
  if (!st) return client::local::fixLarkspiredConnectErrorImpl(st.error());
  if (auto [desc, ok] = isRunningOrStarting(*st); !ok) {
    Stdout->WriteString(desc + "\n");
    return base::MakeError<exitStatusError>(1);
  }
  return nullptr;
}

// Strips the HTTP status from a daemon error: "403 Forbidden: access denied" becomes "access
// denied". Text that does not open with three digits and a blank is returned unchanged.
std::string daemonReason(const base::Error& err) {
  std::string text = err.String();
  // "NNN Status Text: reason", as the LocalAPI client words another status than it wanted.
  if (text.size() > 4 && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text[1])) &&
      std::isdigit(static_cast<unsigned char>(text[2])) && text[3] == ' ') {
    // Cuts at the first ": " only, so a reason with colons of its own stays whole: "500 Internal
    // Server Error: dial: refused" leaves "dial: refused".
    if (size_t at = text.find(": "); at != std::string::npos) text.erase(0, at + 2);
  }
  return text;
}

namespace {

// Filled by the flags that pingCmd binds and read by runPing after parsing.
pingOptions pingArgs;

// The daemon's state is checked before the arguments, so a stopped daemon is reported even when
// the usage is wrong too.
base::Error runPing(const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto err = requireRunning(ctx)) return err;
  if (args.size() != 1 || args[0].empty())
    return base::NewError("usage: larkspire ping <hostname-or-IP>");
  bool own = false;
  auto ip = larkspireIPFromArg(ctx, args[0], &own);
  if (!ip) return ip.error();
  // The node's own address is answered here, without sending a ping.
  if (own) {
    Stdout->WriteString(base::Sprintf("%s is local Larkspire IP\n", *ip));
    return nullptr;
  }
  // Logged only when the argument was resolved to something else; an address given literally would
  // just repeat itself.
  if (pingArgs.verbose && *ip != args[0]) stdLogf("")("lookup %q => %q", args[0], *ip);
  return pingLoop(
      ctx, *ip, pingArgs,
      [](const base::Context& c, const base::netip::Addr& a, std::string_view type, int size) {
        return localClient().PingWithOpts(c, a, type, size);
      },
      [&ctx](base::Duration d) { (void)ctx.WaitFor(d); });
}

}  // namespace

// Binds the flags straight to the shared pingArgs, so Exec needs no options passed to it. With the
// defaults the loop ends at a direct path or after 10 pings.
std::shared_ptr<Command> pingCmd() {
  pingOptions& a = pingArgs;
  auto c = std::make_shared<Command>();
  c->Name = "ping";
  c->ShortUsage = "larkspire ping <hostname-or-IP>";
  c->ShortHelp = "Ping a host at the Larkspire layer, see how it routed";
  c->LongHelp =
      "The 'larkspire ping' command pings a peer node from the Larkspire layer\n"
      "and reports which route it took for each response. The first ping or\n"
      "so will likely go over VARU (Larkspire's TCP relay protocol) while NAT\n"
      "traversal finds a direct path through.\n\n"
      "If 'larkspire ping' works but a normal ping does not, that means one\n"
      "side's operating system firewall is blocking packets; 'larkspire ping'\n"
      "does not inject packets into either side's TUN devices.\n\n"
      "By default, 'larkspire ping' stops after 10 pings or once a direct\n"
      "(non-VARU) path has been established, whichever comes first.\n\n"
      "The provided hostname must resolve to or be a Larkspire IP\n"
      "(e.g. 100.x.y.z) or a subnet IP advertised by a Larkspire\n"
      "relay node.";
  c->Flags = newFlagSet("ping", StartStderr);
  c->Flags->BoolVar(&a.verbose, "verbose", false, "verbose output");
  c->Flags->BoolVar(&a.untilDirect, "until-direct", true, "stop once a direct path is established");
  c->Flags->BoolVar(&a.lkmp, "lkmp", false,
                    "do a LKMP-level ping (through WireGuard, but not either host OS stack)");
  c->Flags->BoolVar(&a.icmp, "icmp", false,
                    "do an ICMP-level ping (through WireGuard, but not the local host OS stack)");
  c->Flags->BoolVar(&a.peerAPI, "peerapi", false, "try hitting the peer's peerapi HTTP server");
  c->Flags->IntVar(&a.num, "c", 10, "max number of pings to send. 0 for infinity.");
  c->Flags->DurationVar(&a.timeout, "timeout", 5 * base::Second,
                        "timeout before giving up on a ping");
  c->Flags->IntVar(&a.size, "size", 0,
                   "size of the ping message (disco pings only). 0 for minimum size.");
  c->Exec = runPing;
  // Offers completion of host names for the command's positional argument.
  ffcomplete::Args(c, completeHostArg);
  return c;
}

}  // namespace cmd::larkspire::cli
