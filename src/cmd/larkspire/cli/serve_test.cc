/*
 * Tests the serve and funnel commands at three levels: argument and flag checks, whole command
 * runs, and the wording of messages and help. The argument and message tests call functions or a
 * bare serveEnv directly. The run tests go through a Harness that holds a fake client, so a run
 * edits an in-memory configuration, and the test then reads the output, the returned error and the
 * client's state. That state lasts as long as the Harness, so later runs in one test build on
 * earlier ones and their order matters.
 */
#include "cmd/larkspire/cli/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/serve_testutil.h"
#include "cmd/larkspire/cli/serveedit.h"
#include "testing/tmpdir.h"

namespace cmd::larkspire::cli {
namespace {

using vav::ServeConfig;

// An argument failure has two outputs that are checked apart: the returned error is only a short
// usage hint, while the reason goes to stderr. No arguments at all asks for help, but the same
// empty list is accepted once tun and a service are set. The funnel row shows that the older
// syntax is recognised before the general format error is given, and that the hint names the
// command in use.
TEST(ServeArgs, ValidateTable) {
  struct Case {
    std::vector<std::string> args;
    std::string err, stderrText;
    serveMode mode = serveMode::serve;
  } cases[] = {
      {{}, "flag: help requested", ""},
      {{"--tun", "--service=svc:a"}, "", ""},
      {{"3000", "off", "extra"},
       "try `larkspire serve --help` for usage info",
       "Error: invalid number of arguments (3)\n"},
      {{"3000", "4000"},
       "try `larkspire serve --help` for usage info",
       "Error: invalid argument format\n"},
      {{"tcp", "5432"},
       "try `larkspire serve --help` for usage info",
       "Error: invalid argument format\n"},
      {{"443", "on"},
       "try `larkspire funnel --help` for usage info",
       "Error: the CLI for serve and funnel has changed.\nPlease see "
       "https://larkspire.com/kb/1242/larkspire-serve for more information.\n",
       serveMode::funnel},
  };
  for (const auto& c : cases) {
    serveEnv e;
    // serveEnv keeps a raw pointer to this buffer, so each row gets its own pair and no text
    // carries over to the next row.
    base::io::Buffer err;
    e.testStderr = &err;
    e.subcmd = c.mode;
    std::vector<std::string> args;
    for (const auto& a : c.args) {
      // No flag parser runs here. These two spellings are shorthand of the table that sets the
      // fields directly, and only what is left reaches validateArgs as positional arguments.
      if (a == "--tun") {
        e.tun = true;
      } else if (a.starts_with("--service=")) {
        // The prefix "--service=" is 10 characters long, so "--service=svc:a" yields "svc:a".
        e.service = larkcfg::ServiceName(a.substr(10));
      } else {
        args.push_back(a);
      }
    }
    EXPECT_EQ(errText(e.validateArgs(args)), c.err) << c.args.size();
    EXPECT_EQ(err.String(), c.stderrText);
  }
}

// An older command line is detected by its shape, and the suggestion drops whatever is a default:
// plain "https" gives no port flag and mount "/" gives no --set-path. "https:8443 /app 3000" needs
// both, while a target with a space is quoted so that it can be pasted into a shell. A row that is
// not legacy must also leave the suggestion empty, as with the unknown type "ftp" or a mount that
// contains "..".
TEST(ServeArgs, LegacyInvocations) {
  struct Case {
    std::vector<std::string> args;
    bool legacy;
    std::string suggestion;
  } cases[] = {
      {{"https:8443", "/app", "3000"},
       true,
       "larkspire serve --bg --https 8443 --set-path /app 3000"},
      {{"http:80", "/", "off"}, true, "larkspire serve --bg --http 80 off"},
      {{"https", "/", "text:hi there"}, true, "larkspire serve --bg \"text:hi there\""},
      {{"tcp:5432", "tcp://localhost:5432"},
       true,
       "larkspire serve --bg --tcp 5432 tcp://localhost:5432"},
      {{"tls-terminated-tcp:443", "off"},
       true,
       "larkspire serve --bg --tls-terminated-tcp 443 off"},
      {{"tcp", "5432"}, false, ""},
      {{"https:443", "/a/../b", "3000"}, false, ""},
      {{"3000"}, false, ""},
      {{"ftp:21", "x"}, false, ""},
  };
  for (const auto& c : cases) {
    auto [s, legacy] = isLegacyInvocation(serveMode::serve, c.args);
    EXPECT_EQ(legacy, c.legacy) << c.args[0];
    EXPECT_EQ(s, c.suggestion) << c.args[0];
  }
  EXPECT_TRUE(isLegacyInvocation(serveMode::funnel, {"443", "on"}).second);
  // 70000 does not fit a 16-bit port (the highest is 65535), so the pair is not taken for the
  // older funnel syntax, unlike "443 on" above.
  EXPECT_FALSE(isLegacyInvocation(serveMode::funnel, {"70000", "on"}).second);
}

// In the flag fields 0 means not given, so an untouched serveEnv falls back to https on 443. The
// fields are 64 bits wide, which lets a value such as 70000 arrive whole and be refused by name
// instead of wrapping round to a valid port.
TEST(ServeArgs, TypePortAndMounts) {
  serveEnv e;
  auto tp = srvTypeAndPortFromFlags(e);
  EXPECT_EQ(tp->first, serveType::https);
  EXPECT_EQ(tp->second, 443);
  e.https = 70000;
  EXPECT_EQ(srvTypeAndPortFromFlags(e).error().String(),
            "port number 70000 is too high for https flag");
  // Back in range first, so that the next error comes from two types being set and not from the
  // port limit.
  e.https = 8443;
  e.tcp = 22;
  EXPECT_EQ(srvTypeAndPortFromFlags(e).error().String(),
            "cannot serve multiple types for a single mount point");
  e = serveEnv{};
  e.tun = true;
  e.http = 80;
  EXPECT_FALSE(srvTypeAndPortFromFlags(e));
  // Setting http back to 0 counts as removing the flag, and tun alone is then accepted.
  e.http = 0;
  EXPECT_EQ(srvTypeAndPortFromFlags(e)->first, serveType::tun);

  // One column serves for both results: want is the cleaned path on success and the error text on
  // failure. A missing leading slash is added and a trailing one is kept, but a path that would
  // change under normalisation, such as "/a//b", is refused and not rewritten.
  struct Case {
    std::string in, want;
  } mounts[] = {{"", "/"},
                {"foo", "/foo"},
                {"/foo/", "/foo/"},
                {"api/", "/api/"},
                {"/a//b", "invalid mount point \"/a//b\""},
                {"/a/../b", "invalid mount point \"/a/../b\""}};
  for (const auto& m : mounts) {
    auto r = cleanURLPath(m.in);
    EXPECT_EQ(r ? *r : r.error().String(), m.want) << m.in;
  }
  EXPECT_EQ(cleanMountPoint("").error().String(), "mount point cannot be empty");
  // These variables imitate a MinGW shell, which turns an argument like "/api" into a Windows path
  // below its own install directory. Removing the EXEPATH prefix from "C:/Program Files/Git/api"
  // gives "/api" back, even though the two use different slashes.
  setenv("MSYSTEM", "", 1);
  setenv("EXEPATH", "C:\\Program Files\\Git", 1);
  EXPECT_EQ(*cleanURLPath("C:/Program Files/Git/api"), "/api");
  // The environment belongs to the whole process, so leaving these set would change path cleaning
  // in tests that run later.
  unsetenv("MSYSTEM");
  unsetenv("EXEPATH");
  EXPECT_EQ(parseServePort("0").error().String(), "port number must be non-zero");
}

// Bad flag values are rejected while flags are parsed, so the explanation is looked for in flagOut
// and not in the stderr buffer. Every case has its own Harness, which keeps a search from matching
// text left by an earlier case.
TEST(ServeArgs, FlagValues) {
  Harness r;
  base::Error err =
      r(serveMode::serve, {"--accept-app-caps=example.com/cap/a,nocap", "--bg", "3000"});
  EXPECT_TRUE(err);
  EXPECT_NE(r.flagOut.String().find(
                "\"nocap\" does not match the form {domain}/{name}, where domain must be a fully "
                "qualified domain name"),
            std::string::npos)
      << r.flagOut.String();
  Harness r2;
  // The list is split at each comma, so the doubled comma produces an empty middle entry, and that
  // entry is reported instead of being skipped.
  EXPECT_TRUE(r2(serveMode::serve, {"--accept-app-caps=a.b/c,,d.e/f", "3000"}));
  EXPECT_NE(r2.flagOut.String().find("\"\" does not match"), std::string::npos);
  Harness r3;
  EXPECT_TRUE(r3(serveMode::serve, {"--service=bad", "3000"}));
  EXPECT_NE(r3.flagOut.String().find("invalid service name: \"bad\""), std::string::npos);
  // funnel has no --http.
  Harness r4;
  EXPECT_TRUE(r4(serveMode::funnel, {"--http=80", "3000"}));
}

// A bare port becomes an http proxy to the loopback address, served over https on 443 by default.
// One such command writes two linked entries, a TCP entry for the port and a Web entry for host
// and port, and "off" has to remove both for the configuration to come out as an empty object.
TEST(ServeRun, BackgroundProxyMessageAndConfig) {
  Harness r;
  ASSERT_FALSE(r(serveMode::serve, {"--bg", "3000"})) << r.err.String();
  EXPECT_EQ(r.out.String(),
            "Available within your larknet:\n\n"
            "https://node-a.example.ts.net/\n"
            "|-- proxy http://127.0.0.1:3000\n\n"
            "Serve started and running in the background.\n"
            "To disable the proxy, run: larkspire serve --https=443 off\n");
  EXPECT_EQ(r.J(),
            R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node-a.example.ts.net:443":{"Handlers":)"
            R"({"/":{"Proxy":"http://127.0.0.1:3000"}}}}})");
  // Off removes it again.
  ASSERT_FALSE(r(serveMode::serve, {"--https=443", "off"}));
  EXPECT_EQ(r.J(), "{}");
}

// Without --bg the configuration is filed under the session ID of the bus watch, not at the top
// level, which is why Web stays empty. The ID comes from the first notification, so the watch has
// to be open before anything can be written.
TEST(ServeRun, ForegroundLivesUnderTheWatchSession) {
  Harness r;
  vav::Notify first;
  first.SessionID = "sess-1";
  r.lc->bus = {first, vav::Notify{}};
  ASSERT_FALSE(r(serveMode::serve, {"text:hello"})) << r.err.String();
  EXPECT_TRUE(r.out.String().ends_with("Press Ctrl+C to exit.\n"));
  ASSERT_TRUE(r.lc->config.Foreground.contains("sess-1"));
  EXPECT_TRUE(r.lc->config.Web.empty());
  EXPECT_EQ(r.lc->config.Foreground.at("sess-1")->Web.begin()->second->Handlers->at("/")->Text,
            "hello");
  Harness noSession;
  noSession.lc->bus = {vav::Notify{}};
  EXPECT_EQ(errText(noSession(serveMode::serve, {"3000"})), "missing SessionID");
  // Without a session ID there is no key to file the entry under, so the run must stop before it
  // sends anything.
  EXPECT_EQ(noSession.lc->sets, 0);
}

TEST(ServeRun, TwoWritersGetThePreconditionMessage) {
  Harness r;
  // The hook changes the stored etag after the run has read the configuration and before its write
  // is checked, as a second client would. The write then fails instead of overwriting the other
  // change; the raw error is returned and stderr gets the readable advice.
  r.lc->beforeSet = [&] { r.lc->etag = "someone-else"; };
  EXPECT_EQ(errText(r(serveMode::serve, {"--bg", "3000"})), "Preconditions failed: etag mismatch");
  EXPECT_EQ(r.err.String(), "Another client is changing the serve config; please try again.\n");
}

TEST(ServeRun, ErrorsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string err, stderrText;
  } cases[] = {
      {{"--bg", "--tcp=5432", "--set-path=/x", "tcp://localhost:5432"},
       "try `larkspire serve --help` for usage info",
       "error: cannot mount a path for TCP serve\n\n"},
      {{"--bg", "--tcp=5432", "tcp://db.internal"},
       "try `larkspire serve --help` for usage info",
       "error: failed to apply TCP serve: TCP target \"tcp://db.internal\" must include a "
       "port\n\n"},
      {{"--bg", "--tcp=5432", "db.internal"},
       "try `larkspire serve --help` for usage info",
       "error: failed to apply TCP serve: unable to expand target: non-localhost target "
       "\"tcp://db.internal\" must include a scheme\n\n"},
      {{"--bg", "--https=443", "--proxy-protocol=2", "3000"},
       "PROXY protocol is only supported for TCP forwarding, not HTTP/HTTPS",
       ""},
      {{"--bg", "--tcp=22", "--proxy-protocol=3", "22"},
       "invalid PROXY protocol version 3; must be 1 or 2",
       ""},
      {{"--service=svc:web", "--bg=false", "3000"},
       "Error: --service flag is only compatible with background mode",
       ""},
      {{"--service=svc:web", "3000"}, "service hosts must be tagged nodes", ""},
      {{"--tun", "--bg"}, "tun mode is only supported for services", ""},
      {{"--bg", "text:"},
       "try `larkspire serve --help` for usage info",
       "error: failed apply web serve: unable to serve; text cannot be an empty string\n\n"},
      {{"--bg", "/definitely/not/here"},
       "try `larkspire serve --help` for usage info",
       "error: failed apply web serve: invalid path\n\n"},
  };
  for (const auto& c : cases) {
    Harness r;
    EXPECT_EQ(errText(r(serveMode::serve, c.args)), c.err) << c.args.back();
    EXPECT_EQ(r.err.String(), c.stderrText) << c.args.back();
    // Whatever the reason, a failed command must not have sent a configuration, not even a partly
    // edited one.
    EXPECT_EQ(r.lc->sets, 0) << c.args.back();
  }
}

// Turning off a web port must not tear down a TCP forward that holds the same port. With three
// mounts on one port, "off" without a path concerns all of them, so the user is asked first.
TEST(ServeRun, RemovingWebOnATCPPortAndPrompts) {
  Harness r;
  ASSERT_FALSE(r(serveMode::serve, {"--bg", "--tcp=443", "tcp://localhost:22"}));
  EXPECT_TRUE(r(serveMode::serve, {"--https=443", "off"}));
  EXPECT_EQ(r.err.String(),
            "error: failed to remove web serve: cannot remove web handler; currently serving "
            "TCP\n\n");

  Harness m;
  for (std::string p : {"/a", "/b", "/"}) {
    ASSERT_FALSE(m(serveMode::serve, {"--bg", "--set-path=" + p, "3000"}));
  }
  m.answer = false;
  // The three setup runs have already sent configurations, so the count is compared with this
  // value and not with zero.
  int sets = m.lc->sets;
  ASSERT_FALSE(m(serveMode::serve, {"--https=443", "off"}));
  EXPECT_EQ(m.prompts, 1);
  EXPECT_EQ(m.lc->sets, sets + 1);  // sent unchanged
  EXPECT_EQ(m.lc->config.Web.begin()->second->Handlers->size(), 3u);
  ASSERT_FALSE(m(serveMode::serve, {"--yes", "--https=443", "off"}));
  // The count is still 1 because --yes skips the question, although the stored answer is still no.
  EXPECT_EQ(m.prompts, 1);
  EXPECT_EQ(m.J(), "{}");
}

// Funnel needs two node capabilities, the feature itself and a list of ports, and the list is
// written inside the capability's key, so the values stay empty. Serving the same port again with
// serve withdraws internet access, tells the user, and erases the AllowFunnel entry instead of
// storing false.
TEST(ServeRun, FunnelThenServeClosesTheIngress) {
  Harness r;
  r.lc->status.Self->CapMap["funnel"] = std::nullopt;
  r.lc->status.Self->CapMap["https://larkspire.com/cap/funnel-ports?ports=443,8443"] = std::nullopt;
  ASSERT_FALSE(r(serveMode::funnel, {"--bg", "3000"})) << r.err.String();
  EXPECT_TRUE(r.lc->config.AllowFunnel.at("node-a.example.ts.net:443"));
  EXPECT_TRUE(r.out.String().starts_with("Available on the internet:\n\n"));
  EXPECT_NE(r.out.String().find("Rurazo started and running in the background."),
            std::string::npos);
  ASSERT_FALSE(r(serveMode::serve, {"--bg", "3000"}));
  EXPECT_EQ(r.err.String(), "Removing Rurazo for node-a.example.ts.net:443\n");
  EXPECT_TRUE(r.lc->config.AllowFunnel.empty());
  // A port outside the allowed list.
  r.lc->status.Self->CapMap.erase("https://larkspire.com/cap/funnel-ports?ports=443,8443");
  // The feature capability is still present here. Without the port list, even 443, which worked
  // above, is refused.
  EXPECT_EQ(errText(r(serveMode::funnel, {"--bg", "3000"})), "port 443 is not allowed for funnel");
}

// Only a tagged node may host a service, hence the tag set first. Approval is read from the node's
// "service-host" capability: svc:db is not listed there and gets the message about waiting for an
// admin, while svc:vpn is listed with an address and is reported as available.
TEST(ServeRun, ServiceMessagesAndTun) {
  Harness r;
  r.lc->status.Self->Tags =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"tag:server"});
  ASSERT_FALSE(r(serveMode::serve, {"--service=svc:db", "--tcp=5432", "tcp://localhost:5432"}));
  EXPECT_EQ(r.out.String(),
            "This machine is configured as a service proxy for svc:db, but approval from an admin "
            "is required. Once approved, it will be available in your Larknet as:\n\n"
            "|-- tcp://db.example.ts.net:5432\n"
            "|--> tcp://localhost:5432\n\n"
            "Serve started and running in the background.\n"
            "To disable the proxy, run: larkspire serve --service=svc:db --tcp=5432 off\n"
            "To remove config for the service, run: larkspire serve clear svc:db\n");
  // Configuring a service also advertises it in the preferences, with no separate advertise
  // command.
  EXPECT_EQ(r.lc->prefs.AdvertiseServices, std::vector<std::string>{"svc:db"});

  // Output of successive runs collects in one buffer, so it is emptied before the next exact
  // comparison.
  r.out.Reset();
  r.lc->status.Self->CapMap["service-host"] =
      std::vector{base::json::RawMessage(R"({"svc:vpn":["100.100.0.9"]})")};
  // In tun mode the operating system handles the traffic, so a target has no meaning and the extra
  // argument does no harm.
  ASSERT_FALSE(r(serveMode::serve, {"--service=svc:vpn", "--tun", "ignored"}));
  EXPECT_EQ(r.out.String(),
            "Available within your larknet:\n\n"
            "IPv4 and IPv6 traffic to vpn.example.ts.net is being routed to your operating "
            "system.\n"
            "To disable the service in TUN mode, run: larkspire serve --service=svc:vpn --tun off\n"
            "To remove config for the service, run: larkspire serve clear svc:vpn\n");
  EXPECT_TRUE(r.lc->config.Services.at(larkcfg::ServiceName("svc:vpn"))->Tun);
}

TEST(ServeRun, ResetAndSetRaw) {
  Harness r;
  ASSERT_FALSE(r(serveMode::serve, {"--bg", "3000"}));
  EXPECT_EQ(errText(r(serveMode::serve, {"reset", "x"})), "flag: help requested");
  // Serve and funnel share one configuration, so a reset through funnel also clears what serve has
  // set up.
  ASSERT_FALSE(r(serveMode::funnel, {"reset"}));
  EXPECT_EQ(r.J(), "{}");
}

// Text is shown whole up to 20 characters. A longer one is cut to 17 plus three dots, so 25
// characters also come out 20 wide.
TEST(ServeMessage, TextTruncationAndTCPNotes) {
  serveEnv e;
  vav::ServeConfig sc;
  auto st = fakeClient().status;
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(20, 'x'), "\"" + std::string(20, 'x') + "\""},
           {std::string(25, 'y'), "\"" + std::string(17, 'y') + "...\""}}) {
    auto h = std::make_shared<vav::HTTPHandler>();
    h->Text = text;
    SetWebHandler(sc, h, "node-a.example.ts.net", 8080, "/", false, "");
    std::string msg = e.messageForPort(sc, st, "node-a.example.ts.net", serveType::http, 8080);
    EXPECT_NE(msg.find("http://node-a.example.ts.net:8080/\n|-- text  " + want + "\n"),
              std::string::npos)
        << msg;
  }
  vav::ServeConfig tcp;
  // Port 443 is forwarded with TLS terminated and PROXY protocol version 2. Both notes belong on
  // the line with the host name only; the line with the node's address goes without them.
  SetTCPForwarding(tcp, 443, "127.0.0.1:22", true, 2, "node-a.example.ts.net");
  std::string msg =
      e.messageForPort(tcp, st, "node-a.example.ts.net", serveType::tlsTerminatedTCP, 443);
  EXPECT_NE(msg.find("|-- tcp://node-a.example.ts.net:443 (TLS terminated, PROXY protocol v2)\n"
                     "|-- tcp://100.64.0.1:443\n"
                     "|--> tcp://127.0.0.1:22\n\n"),
            std::string::npos)
      << msg;
}

}  // namespace
}  // namespace cmd::larkspire::cli

namespace cmd::larkspire::cli {
namespace {

TEST(ServeArgs, HelpNamesTheCommand) {
  for (auto [mode, name] : {std::pair{serveMode::serve, "serve"}, {serveMode::funnel, "funnel"}}) {
    auto c = newServeV2Command(std::make_shared<serveEnv>(), mode);
    // The pair deduces name as a plain character pointer, which cannot be joined to a string
    // literal with +, so it is copied into a string.
    const std::string n = name;
    EXPECT_EQ(c->ShortUsage, "larkspire " + n + " <target>\nlarkspire " + n +
                                 " status [--json]\nlarkspire " + n + " reset");
    EXPECT_NE(c->LongHelp.find("    $ larkspire " + n + " --bg 3000\n"), std::string::npos);
    EXPECT_NE(c->LongHelp.find("    $ larkspire " + n + " unix:/var/run/myservice.sock\n"),
              std::string::npos);
    // A percent sign left in the help would point to a format placeholder that was never filled
    // in.
    EXPECT_EQ(c->LongHelp.find('%'), std::string::npos);
    std::vector<std::string> subs;
    for (const auto& s : c->Subcommands) subs.push_back(s->Name);
    const std::vector<std::string> want =
        mode == serveMode::serve
            ? std::vector<std::string>{"status",    "reset",      "drain",     "clear",
                                       "advertise", "get-config", "set-config"}
            : std::vector<std::string>{"status", "reset"};
    // The vectors are compared in order, so moving a subcommand fails this as surely as adding
    // one. Funnel offers only status and reset.
    EXPECT_EQ(subs, want);
  }
}

}  // namespace
}  // namespace cmd::larkspire::cli
