/*
 * Runs pingLoop against scripted answers instead of a daemon and checks what it prints, the error
 * it ends with and how often it pings and pauses. A script is a list of words; pingScript hands
 * them out one per ping, and scripted turns a word into a PingResult. The output is captured by
 * swapping the global Stdout for the length of a run, so runs must not overlap. A separate test
 * covers the order in which flags decide the ping type.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/io/io.h"
#include "cmd/larkspire/cli/diag.h"

namespace cmd::larkspire::cli {
namespace {

using vav::ipnstate::PingResult;

// One scripted answer: a pong over a relay region ("varu"), a direct endpoint ("direct", or
// "fast" in under a millisecond), a peer relay ("relay"), one with no path at all ("none"), a
// time-out ("timeout"), or an error text ("err:..."; "local:..." with IsLocalIP).
PingResult scripted(const std::string& kind) {
  // A word that matches no branch below, such as "none", leaves just the name, address and
  // latency: a pong without any path.
  PingResult r;
  r.NodeName = "b.mesh.example.";
  r.NodeIP = "100.64.0.2";
  r.LatencySeconds = 0.0234;
  if (kind == "varu") {
    r.VARURegionID = 1;
    r.VARURegionCode = "r1";
  } else if (kind == "direct" || kind == "fast") {
    r.Endpoint = "10.0.0.2:41641";
    // Set on direct answers so that the peer API case has a URL to print; other ping types ignore
    // it.
    r.PeerAPIURL = "http://100.64.0.2:41000";
    if (kind == "fast") r.LatencySeconds = 0.0004123;  // a LAN's direct path
  } else if (kind == "relay") {
    r.PeerRelay = "10.0.0.3:7777:vni:5";
  } else if (kind.starts_with("err:")) {
    // substr(4) drops "err:", and the branch below drops the six characters of "local:".
    r.Err = kind.substr(4);
  } else if (kind.starts_with("local:")) {
    r.Err = kind.substr(6);
    r.IsLocalIP = true;
  }
  return r;
}

// What one run produced; err is empty when pingLoop succeeded.
struct PingRun {
  std::string out, err;
  int pings = 0, waits = 0;
};

// Takes the options by value, so the shortened time-out does not leak into the caller's table.
// Twenty milliseconds keep the scripted time-outs quick, as these really wait for the deadline.
PingRun pingScript(pingOptions o, const std::vector<std::string>& script) {
  o.timeout = 20 * base::Millisecond;
  PingRun r;
  base::io::Buffer out;
  base::io::Writer* old = Stdout;
  Stdout = &out;
  base::Error err = pingLoop(
      base::Background(), "100.64.0.2", o,
      [&](const base::Context& ctx, const base::netip::Addr&, std::string_view,
          int) -> base::Result<PingResult> {
        // at() throws once the script is used up, so a loop that pings too often fails instead of
        // reading past the end.
        const std::string kind = script.at(size_t(r.pings++));
        if (kind == "timeout") {
          // Blocks until the deadline pingLoop set, so that its check of the context sees a
          // genuine expiry and not a made-up error.
          ctx.Wait();
          return base::Unexpected(ctx.Err());
        }
        return scripted(kind);
      },
      [&](base::Duration d) {
        // The pause is counted and not slept, which lets ten one-second waits pass at once.
        EXPECT_EQ(d, base::Second);
        r.waits++;
      });
  // Put back before the results are read, so later output no longer goes to the local buffer.
  Stdout = old;
  r.out = out.String();
  r.err = err ? err.String() : "";
  return r;
}

std::string repeated(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += line;
  return s;
}

// The scripted 0.0234 s rounds to 23ms, the latency in both pong lines.
const std::string kPongVARU = "pong from b.mesh.example. (100.64.0.2) via VARU(r1) in 23ms\n";
const std::string kPongDirect =
    "pong from b.mesh.example. (100.64.0.2) via 10.0.0.2:41641 in 23ms\n";
// The address is printed with quotes here, unlike in the pong lines.
const std::string kTimedOut = "ping \"100.64.0.2\" timed out\n";

// Each row gives the options, the script and the expected output, error and pauses. Together the
// rows cover the ways the loop can end: a direct path, the count, the first pong of some types, an
// error, or a local address.
TEST(PingLoop, EndsOnDirectPathCountOrFirstPong) {
  pingOptions def;
  pingOptions three;
  three.num = 3;
  // Same count of three, but any path will do, so relayed pongs end in success.
  pingOptions anyPath = three;
  anyPath.untilDirect = false;
  pingOptions lkmp;
  lkmp.lkmp = true;
  pingOptions peerAPI;
  peerAPI.peerAPI = true;
  // Both flags are set to show that the output follows the type actually sent.
  pingOptions peerAPIAndLKMP = peerAPI;
  peerAPIAndLKMP.lkmp = true;
  // Nine relayed answers and a direct one make ten pings, with nine pauses: the direct pong
  // returns before the pause, whereas ten relayed ones pause ten times.
  std::vector<std::string> nineVARU(9, "varu");
  nineVARU.push_back("direct");
  const struct {
    const char* name;
    pingOptions o;
    std::vector<std::string> script;
    std::string out, err;
    int waits;
  } cases[] = {
      {"relayed nine times, then direct", def, nineVARU, repeated(kPongVARU, 9) + kPongDirect, "",
       9},
      {"only relayed", def, std::vector<std::string>(10, "varu"), repeated(kPongVARU, 10),
       "direct connection not established", 10},
      {"any path, three pongs", anyPath, {"varu", "varu", "varu"}, repeated(kPongVARU, 3), "", 3},
      {"three time-outs",
       three,
       {"timeout", "timeout", "timeout"},
       repeated(kTimedOut, 3),
       "no reply",
       0},
      // The count ends on a time-out after relayed pongs: no direct path was found.
      {"relayed, then the last times out",
       three,
       {"varu", "varu", "timeout"},
       repeated(kPongVARU, 2) + kTimedOut,
       "direct connection not established",
       2},
      {"any path, the last times out",
       anyPath,
       {"varu", "timeout", "timeout"},
       kPongVARU + repeated(kTimedOut, 2),
       "",
       1},
      {"LKMP stops at the first pong", lkmp, {"varu"}, kPongVARU, "", 0},
      {"peer relay and no path",
       anyPath,
       {"relay", "none", "direct"},
       "pong from b.mesh.example. (100.64.0.2) via peer-relay(10.0.0.3:7777:vni:5) in 23ms\n"
       "pong from b.mesh.example. (100.64.0.2) via disco in 23ms\n" +
           kPongDirect,
       "",
       3},
      // Under a millisecond, to the microsecond: "0s" would read as no time at all.
      {"a direct pong under a millisecond",
       def,
       {"fast"},
       "pong from b.mesh.example. (100.64.0.2) via 10.0.0.2:41641 in 412µs\n",
       "",
       0},
      {"the daemon's error", def, {"err:no matching peer"}, "", "no matching peer", 0},
      {"an own address",
       def,
       {"local:100.64.0.2 is local Larkspire IP"},
       "100.64.0.2 is local Larkspire IP\n",
       "",
       0},
      {"peer API",
       peerAPI,
       {"direct"},
       "hit peerapi of 100.64.0.2 (b.mesh.example.) at http://100.64.0.2:41000 in 23ms\n",
       "",
       0},
      // LKMP is the type sent, so its pong is what prints.
      {"peer API beside LKMP", peerAPIAndLKMP, {"direct"}, kPongDirect, "", 0},
  };
  for (const auto& c : cases) {
    PingRun r = pingScript(c.o, c.script);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.waits, c.waits) << c.name;
    // Equality shows that the loop also did not stop early: each scripted answer was asked for.
    EXPECT_EQ(r.pings, int(c.script.size())) << c.name;
  }
}

// The flags are added from weakest to strongest without clearing any, so each step shows the new
// one overriding those already set.
TEST(PingLoop, TypeFollowsTheFirstFlagSet) {
  pingOptions o;
  EXPECT_EQ(pingType(o), "disco");
  o.peerAPI = true;
  EXPECT_EQ(pingType(o), "peerapi");
  o.icmp = true;
  EXPECT_EQ(pingType(o), "ICMP");
  o.lkmp = true;
  EXPECT_EQ(pingType(o), "LKMP");
}

}  // namespace
}  // namespace cmd::larkspire::cli
