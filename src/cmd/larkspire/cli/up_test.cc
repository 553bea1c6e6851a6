/*
 * Checks the up command's decisions without a daemon: flags are parsed into an argument record,
 * turned into preferences and compared with a hand-built current record to see whether the result
 * is an error, a bare up, a partial edit or a full start. RestateFixture carries that path for the
 * restate and edit tests, which alter its current record before calling run. Other tests cover the
 * conversion back to flags, shell quoting read back through a real dash, profile matching for
 * switch, and the who-is text. The who-is test redirects the global Stdout and has to put it back.
 */
#include "cmd/larkspire/cli/up.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/profiles.h"
#include "cmd/larkspire/cli/whois.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/netip/netip.h"
#include "testing/tmpdir.h"

namespace cmd::larkspire::cli {
namespace {

using base::netip::MustParseAddr;

// An up flag set for goos with the command line parsed into *a.
std::unique_ptr<FlagSet> parsedUp(upArgsT* a, const std::vector<std::string>& args,
                                  std::string goos = "windows") {
  // Building the flag set writes the defaults for goos into *a, and parsing then overwrites the
  // ones given. The flags keep pointing into *a, so it must outlive the returned set.
  auto fs = newUpFlagSet(goos, a, "up");
  EXPECT_FALSE(fs->Parse(args));
  return fs;
}

TEST(PrefsFromUpArgs, ChecksAndConversions) {
  vav::ipnstate::Status st;
  st.BackendState = "Running";
  st.LarkspireIPs = std::vector{MustParseAddr("100.64.0.1")};
  struct Case {
    std::vector<std::string> args;
    std::string goos, want;
  };
  const Case cases[] = {
      {{"--advertise-routes=10.0.0.1/8"},
       "windows",
       "error: 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8"},
      {{"--exit-node-allow-lan-access"},
       "windows",
       "error: --exit-node-allow-lan-access can only be used with --exit-node"},
      {{"--advertise-tags=eng,tag:1x"},
       "windows",
       "error: tag: \"tag:1x\": tag names must start with a letter, after 'tag:'"},
      {{"--hostname=-x"},
       "windows",
       "error: \"-x\" is not a valid DNS label: must start with a letter or number"},
      {{"--exit-node=100.64.0.1"},
       "windows",
       "error: cannot use 100.64.0.1 as an exit node as it is a local IP address to this machine; "
       "did you mean --advertise-exit-node?"},
      {{"--exit-node=auto:"},
       "windows",
       "error: cannot resolve exit node by hostname while Larkspire is starting up; please use its "
       "Larkspire IP address instead"},
      {{"--netfilter-mode=maybe"}, "linux", "error: invalid value --netfilter-mode=\"maybe\""},
      {{"--advertise-tags=eng,tag:ops", "--exit-node=auto:any"},
       "windows",
       "tags=[tag:eng tag:ops] auto=any exitIP=invalid IP routeAll=true warn="},
      {{"--advertise-exit-node", "--snat-subnet-routes=false", "--netfilter-mode=off"},
       "linux",
       "tags=<none> auto= exitIP=invalid IP routeAll=false warn=--snat-subnet-routes=false is set "
       "with --advertise-exit-node; internet traffic through this exit node may not work as "
       "expected|netfilter=off; configure iptables yourself.|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    upArgsT a;
    auto fs = parsedUp(&a, c.args, c.goos);
    std::string warnings;
    // The bar after each warning makes their number and order part of the comparison.
    auto p = prefsFromUpArgs([&](const std::string& w) { warnings += w + "|"; }, st, c.goos, a);
    std::string got;
    if (!p) {
      got = "error: " + p.error().String();
    } else {
      std::string tags = "<none>";
      if (p->AdvertiseTags) {
        tags = "[";
        for (const auto& t : *p->AdvertiseTags) tags += (tags == "[" ? "" : " ") + t;
        tags += "]";
      }
      got = "tags=" + tags + " auto=" + p->AutoExitNode.String() +
            " exitIP=" + p->ExitNodeIP.String() + " routeAll=" + (p->RouteAll ? "true" : "false") +
            " warn=" + warnings;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A signed-in, running node whose only non-default settings are its coordination URL and
// 10.0.0.0/8.
struct RestateFixture {
  // The flags in fs point into this member, so a fixture must stay where it was built. fs is
  // declared after it and is therefore destroyed first.
  upArgsT a;
  std::unique_ptr<FlagSet> fs;
  vav::Prefs cur;
  upCheckEnv env;

  explicit RestateFixture(const std::vector<std::string>& args) {
    fs = parsedUp(&a, args);
    cur = *vav::NewPrefs();
    cur.ControlURL = "https://c.example";
    cur.WantRunning = true;
    cur.AdvertiseRoutes = std::vector{base::netip::ParsePrefix("10.0.0.0/8").value()};
    env.goos = "windows";
    env.flagSet = fs.get();
    // A copy taken after parsing: changing a later does not reach env. Tests adjust cur and env
    // directly instead.
    env.upArgs = a;
    env.backendState = "Running";
  }
  base::Result<updatePrefsResult> run() {
    // An empty status, so no local address or peer influences the conversion.
    vav::ipnstate::Status st;
    auto p = prefsFromUpArgs([](const std::string&) {}, st, "windows", a);
    EXPECT_TRUE(p);
    return updatePrefs(*p, cur, env);
  }
};

// The command sits after a tab and before a blank line; the tests compare the whole message,
// character for character.
std::string restateMessage(const std::string& command) {
  return "Error: changing settings via 'larkspire up' requires mentioning all\n"
         "non-default flags. To proceed, either re-run your command with --reset or\n"
         "use the command below to explicitly mention the current value of\n"
         "all non-default settings:\n\n\t" +
         command + "\n\n";
}

TEST(RestateRule, SuggestsGivenFlagsThenMissingOnes) {
  // The flags are typed with login-server first, yet the suggestion starts with hostname: given
  // flags come in name order, followed by the unmentioned setting, the route of the fixture.
  RestateFixture f({"--login-server=https://c.example", "--hostname=x"});
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(),
            restateMessage("larkspire up --hostname=x --login-server=https://c.example "
                           "--advertise-routes=10.0.0.0/8"));
}

TEST(RestateRule, QuotesCurrentValuesAndMasksAGivenAuthKey) {
  // The key's prefix stays readable and the rest, its inner dash included, comes back as X.
  // --shields-up=false equals the default but is repeated because it was given.
  RestateFixture f({"--auth-key=lkauth-s3cret-k3y", "--shields-up=false", "--accept-dns"});
  f.cur.Hostname = "my box";
  f.cur.ExitNodeAllowLANAccess = true;
  // Drops the fixture's route, so that only the LAN access and the host name are left to be
  // restated.
  f.cur.AdvertiseRoutes.reset();
  f.cur.ControlURL = "https://login.larkspire.invalid";  // a legacy default: no entry
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(),
            restateMessage("larkspire up --accept-dns --auth-key=lkauth-XXXXXXXXXX "
                           "--shields-up=false --exit-node-allow-lan-access --hostname='my box'"));
}

TEST(RestateRule, BareUpOfASignedInNodeOnlyBringsItUp) {
  RestateFixture f({});
  f.env.backendState = "Stopped";  // after down
  // A login name in Persist is what makes the node count as signed in. Without it, as in the
  // second fixture, the non-default URL and route are reported as settings that would revert.
  f.cur.Persist = std::make_shared<types::persist::Persist>();
  f.cur.Persist->UserProfile.LoginName = "a@example";
  auto r = f.run();
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_TRUE(r->simpleUp);
  // The same without a login asks to restate.
  RestateFixture g({});
  g.env.backendState = "Stopped";
  EXPECT_FALSE(g.run());
}

TEST(PartialEdit, MarksTheGivenFlagsOrEveryFlagWithReset) {
  {
    // The URL is repeated because --reset would otherwise put it back to its default, and a
    // changed URL is refused without --force-reauth.
    RestateFixture f({"--reset", "--login-server=https://c.example"});
    auto r = f.run();
    ASSERT_TRUE(r) << r.error().String();
    ASSERT_TRUE(r->justEditMP);
    const vav::MaskedPrefs& mp = *r->justEditMP;
    EXPECT_TRUE(mp.WantRunningSet && mp.AdvertiseRoutesSet && mp.ExitNodeIPSet &&
                mp.ExitNodeIDSet && mp.CorpDNSSet && mp.RouteAllSet && mp.AdvertiseTagsSet &&
                mp.HostnameSet && mp.ControlURLSet && mp.ShieldsUpSet &&
                mp.ExitNodeAllowLANAccessSet && mp.ForceDaemonSet && mp.RunSSHSet &&
                mp.AppConnectorSet && mp.PostureCheckingSet);
    // up on windows has no operator or nickname flag, so even --reset leaves those fields
    // unmarked.
    EXPECT_FALSE(mp.OperatorUserSet || mp.NoSNATSet || mp.AutoExitNodeSet || mp.ProfileNameSet);
  }
  {
    // Both non-default settings are restated, so adding --ssh passes the restate rule. Only the
    // three given flags and WantRunning are marked; the host name and DNS settings stay untouched
    // on the node.
    RestateFixture f(
        {"--login-server=https://c.example", "--advertise-routes=10.0.0.0/8", "--ssh"});
    auto r = f.run();
    ASSERT_TRUE(r) << r.error().String();
    ASSERT_TRUE(r->justEditMP);
    const vav::MaskedPrefs& mp = *r->justEditMP;
    EXPECT_TRUE(mp.ControlURLSet && mp.AdvertiseRoutesSet && mp.RunSSHSet && mp.WantRunningSet);
    EXPECT_FALSE(mp.HostnameSet || mp.CorpDNSSet);
    EXPECT_TRUE(mp.RunSSH);
  }
  // A changed tag list or a changed coordination URL is no partial edit.
  RestateFixture tags({"--reset", "--login-server=https://c.example", "--advertise-tags=eng"});
  auto r = tags.run();
  ASSERT_TRUE(r);
  // The call succeeds but offers no edit, which leaves runUp to do a full start.
  EXPECT_FALSE(r->justEditMP);
  RestateFixture url({"--reset", "--login-server=https://other.example"});
  EXPECT_EQ(url.run().error().String(), "can't change --login-server without --force-reauth");
}

TEST(PartialEdit, PanelFlagsMarkNothing) {
  vav::MaskedPrefs mp;
  for (const char* f : {"join-key", "panel", "client", "auth-key", "qr", "timeout"})
    updateMaskedPrefsFromUpOrSetFlag(mp, f);
  // These flags steer the command itself and match no preference, so they must be accepted without
  // leaving a mark.
  EXPECT_TRUE(vav::IsEmpty(&mp));
  updateMaskedPrefsFromUpOrSetFlag(mp, "update-check");
  // update-check controls one nested field; marking the whole AutoUpdate group would also
  // overwrite the separate Apply setting.
  EXPECT_TRUE(mp.AutoUpdateSet.CheckSet);
  EXPECT_FALSE(mp.AutoUpdateSet.ApplySet);
  // Pins the size of the table: adding or removing a flag that maps to a preference means changing
  // this number too.
  EXPECT_EQ(flagPrefFields().size(), 26u);
}

TEST(PrefsToFlags, OSDependentFlagsHaveNoValueElsewhere) {
  upCheckEnv env;
  env.goos = "windows";
  vav::Prefs p = *vav::NewPrefs();
  p.AdvertiseRoutes = std::vector{base::netip::ParsePrefix("0.0.0.0/0").value(),
                                  base::netip::ParsePrefix("::/0").value(),
                                  base::netip::ParsePrefix("10.0.0.0/8").value()};
  p.ExitNodeID = larkcfg::StableNodeID("n1");
  // The preferences name the exit node by ID only; the flag's value comes from this address, which
  // the caller has looked up.
  env.curExitNodeIP = MustParseAddr("100.64.0.7");
  auto win = prefsToFlags(env, p);
  EXPECT_EQ(win["unattended"], flagValue(false));
  // Absence is tested with count because operator[] would insert an entry. Where operator[] is
  // used, a missing flag would show up as the empty alternative and fail the comparison.
  EXPECT_EQ(win.count("netfilter-mode"), 0u);
  EXPECT_EQ(win["advertise-routes"], flagValue(std::string("10.0.0.0/8")));
  EXPECT_EQ(win["advertise-exit-node"], flagValue(true));
  EXPECT_EQ(win["exit-node"], flagValue(std::string("100.64.0.7")));
  env.goos = "linux";
  auto lin = prefsToFlags(env, p);
  EXPECT_EQ(lin["netfilter-mode"], flagValue(std::string("on")));
  EXPECT_EQ(lin["stateful-filtering"], flagValue(false));
  EXPECT_EQ(lin.count("unattended"), 0u);
  env.goos = "darwin";
  EXPECT_EQ(prefsToFlags(env, p)["operator"], flagValue(std::string()));
}

TEST(UpFlagSet, PlatformFlagsAndDefaults) {
  upArgsT a;
  auto win = newUpFlagSet("windows", &a, "up");
  EXPECT_TRUE(a.acceptRoutes);
  EXPECT_NE(win->Lookup("unattended"), nullptr);
  EXPECT_EQ(win->Lookup("operator"), nullptr);
  EXPECT_EQ(win->Lookup("nickname"), nullptr);
  // The same record is bound a second time: building the linux set overwrites accept-routes, true
  // from the windows set, with false.
  auto lin = newUpFlagSet("linux", &a, "login");
  EXPECT_FALSE(a.acceptRoutes);
  for (const char* f :
       {"operator", "snat-subnet-routes", "stateful-filtering", "netfilter-mode", "nickname"})
    EXPECT_NE(lin->Lookup(f), nullptr) << f;
  for (const char* f : {"unattended", "json", "reset", "force-reauth", "accept-risk"})
    EXPECT_EQ(lin->Lookup(f), nullptr) << f;
}

TEST(ResolveValue, FileFormIsReadAndTrimmed) {
  ::testing::TmpName path("up_keyXXXXXX");
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp only reserves a unique name here; the file is written by name on the next line.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before resolveValue opens it.
  std::ofstream(path) << "\n  lkauth-abc \n";
  EXPECT_EQ(resolveValue(base::Background(), std::string("file:") + path).value(), "lkauth-abc");
  EXPECT_EQ(resolveValue(base::Background(), "lkauth-x").value(), "lkauth-x");
  // Removes the file both as clean-up and to set up the missing-file case that follows.
  unlink(path);
  auto missing = resolveValue(base::Background(), std::string("file:") + path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().String().find("no such file"), std::string::npos);
}

// Each quoted value reads back as exactly that one word in a POSIX shell.
TEST(FmtFlagValueArg, DashReadsEachValueBackAsOneWord) {
  if (std::system("command -v dash >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: no dash";
  // A true boolean is the bare flag, while false has to be spelled out, since leaving the flag
  // away would mean "not given".
  EXPECT_EQ(fmtFlagValueArg("ssh", true), "--ssh");
  EXPECT_EQ(fmtFlagValueArg("ssh", false), "--ssh=false");
  EXPECT_EQ(fmtFlagValueArg("hostname", std::string()), "--hostname=");
  EXPECT_EQ(fmtFlagValueArg("hostname", std::string("my box")), "--hostname='my box'");
  const std::string values[] = {"plain", "my box", "it's",      "a'b c", "$HOME", "`id`",  "a;b",
                                "x|y&z", "(a)",    "*?[!]",     "~root", "a~b",   "{a,b}", "\\n",
                                "\"q\"", "<in>",   "tab\there", "nl\nx", "'",     "''",    "#c",
                                "a#b",   "%s",     "=",         "-",     "é€"};
  for (const std::string& v : values) {
    const std::string arg = fmtFlagValueArg("x", v);
    // printf repeats its format for each argument and ends each with a NUL. An unquoted "my box"
    // would give "--x=my", NUL, "box", NUL, so a split value cannot pass for a single word.
    std::string script = "printf '%s\\0' " + arg;
    // The script itself travels single-quoted to dash.
    std::string quotedScript = "'";
    // Inside single quotes a quote cannot be escaped, so each one becomes '\'': close, an escaped
    // quote, reopen. The shell started by popen removes this layer and dash receives the script
    // unchanged.
    for (char c : script) quotedScript += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quotedScript += "'";
    FILE* p = popen(("dash -c " + quotedScript).c_str(), "r");
    std::string out;
    char buf[256];
    // The output contains a NUL, so it is appended by the length read, not as a C string.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "--x=" + v + std::string(1, '\0')) << arg;
  }
}

}  // namespace
}  // namespace cmd::larkspire::cli

namespace cmd::larkspire::cli {
namespace {

vav::LoginProfile profile(std::string id, std::string name, std::string domain,
                          std::string display = "") {
  vav::LoginProfile p;
  p.ID = vav::ProfileID(id);
  p.Name = std::move(name);
  p.NetworkProfile.DomainName = std::move(domain);
  p.NetworkProfile.DisplayName = std::move(display);
  return p;
}

// switch names a profile by ID, then domain, then name, then display name: the first kind any
// profile matches decides, and the first such profile wins.
TEST(SwitchProfiles, MatchOrderAndCompletions) {
  // The fields collide on purpose: the first profile's name is the second's ID, the third's
  // display name is the first's ID, and two profiles share the name home.
  const std::vector<vav::LoginProfile> all = {
      profile("p1", "p2", "corp.example", "Corp"),
      profile("p2", "home", "home.example"),
      profile("p3", "home", "p4.example", "p1"),
  };
  const struct {
    std::string arg, want;
  } rows[] = {
      {"p2", "p2"},                                          // an ID beats another profile's name
      {"home", "p2"},                                        // two profiles named alike: the first
      {"corp.example", "p1"}, {"Corp", "p1"}, {"p1", "p1"},  // an ID beats a display name
      {"nope", ""},           {"", ""},
  };
  // The empty argument must find nothing even though the second profile's display name is empty
  // too.
  for (const auto& r : rows)
    EXPECT_EQ(std::string(matchSwitchProfile(all, r.arg).String()), r.want) << r.arg;

  // IDs come first, then networks, then account names, and a word already listed is not repeated:
  // p2 as a name, p1 as a display name and the second home are skipped. The network is the display
  // name, or the domain when there is none, as with home.example.
  EXPECT_EQ(switchCompletions(all),
            (std::vector<std::string>{"p1\tid: p1, Network: Corp, account: p2",
                                      "p2\tid: p2, Network: home.example, account: home",
                                      "p3\tid: p3, Network: p1, account: home",
                                      "Corp\tid: p1, Network: Corp, account: p2",
                                      "home.example\tid: p2, Network: home.example, account: home",
                                      "home\tid: p2, Network: home.example, account: home"}));
}

}  // namespace
}  // namespace cmd::larkspire::cli

namespace cmd::larkspire::cli {
namespace {

// The who-is text: a tagged node prints its tags and no user; allowed prefixes from the third
// on; one trailing dot dropped; the network's display name from the node's capability; the
// capabilities after the columns.
TEST(PrintWhoIs, TextBlocks) {
  base::io::Buffer out;
  // Stdout is a global pointer, so it must be set back before out goes out of scope.
  Stdout = &out;
  client::larkspire::apitype::WhoIsResponse who;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Node":{"StableID":"nS","Name":"box.example.","Addresses":["100.64.0.5/32"],
          "AllowedIPs":["100.64.0.5/32","fd7a:115c:a1e0::5/128","10.0.0.0/8","10.9.0.0/16"],
          "Tags":["tag:a","tag:b"],"CapMap":{"larknet-display-name":["Shown"]}},
          "UserProfile":{"ID":7,"LoginName":"u@x"},"CapMap":{"cap/x":[{"k":1}],"cap/y":null}})",
      who));
  auto net = std::make_shared<vav::ipnstate::LarknetStatus>();
  net->Name = "ex.net";
  net->RurerUZOSuffix = "ex.net";
  ASSERT_FALSE(printWhoIs(who, net, false));
  // The user is in the input but absent here because the node has tags. A capability with values
  // is followed by a colon and indented JSON; cap/y, whose value is null, is just its name.
  EXPECT_EQ(out.String(),
            "Machine:\n"
            "  Name:           box.example\n"
            "  ID:             nS\n"
            "  Addresses:      [100.64.0.5/32]\n"
            "  AllowedIPs:     [10.0.0.0/8 10.9.0.0/16]\n"
            "  Tags:           tag:a, tag:b\n"
            "Larknet:\n"
            "  Name:                Shown\n"
            "  RurerUZO Suffix:     ex.net\n"
            "Capabilities:\n"
            "  - cap/x:\n"
            "      [\n"
            "        {\n"
            "          \"k\": 1\n"
            "        }\n"
            "      ]\n"
            "  - cap/y\n");

  // Two allowed prefixes: no AllowedIPs line; untagged: the user; JSON without a network has
  // no CurrentLarknet.
  out = base::io::Buffer();
  // Cleared so that no tag or capability of the first answer can carry over into this one.
  who = {};
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Node":{"StableID":"n2","Name":"pc","Addresses":["100.64.0.6/32"],
          "AllowedIPs":["100.64.0.6/32","fd7a:115c:a1e0::6/128"]},
          "UserProfile":{"ID":7,"LoginName":"u@x"}})",
      who));
  ASSERT_FALSE(printWhoIs(who, nullptr, false));
  // Column width is set per block, five spaces past the longest label. Without AllowedIPs the
  // longest is Addresses, so Name is followed by ten spaces here and by eleven above.
  EXPECT_EQ(out.String(),
            "Machine:\n  Name:          pc\n  ID:            n2\n  Addresses:     "
            "[100.64.0.6/32]\nUser:\n  Name:     u@x\n  ID:       7\n");
  // Assigning a fresh buffer empties out but keeps its address, so Stdout still points to it.
  out = base::io::Buffer();
  ASSERT_FALSE(printWhoIs(who, nullptr, true));
  EXPECT_EQ(out.String().find("CurrentLarknet"), std::string::npos);
  EXPECT_TRUE(out.String().starts_with("{\n  \"Node\": {")) << out.String();
  Stdout = &ProcessStdout();
}

}  // namespace
}  // namespace cmd::larkspire::cli
