#include "panel/bwcli/bwcli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "safesocket/safesocket.h"
#include "winapi/testutil_test.h"

namespace panel::bwcli {
namespace {

namespace cli = cmd::larkspire::cli;

TEST(Rebrand, WordPairsAndLinks) {
  const std::string docs = "https://panel.ostrel.net/docs/cli";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Larkspire larkspire LARKSPIRE LarkSpire", "Ostrel ostrel OSTREL LarkSpire"},
      {"larkspired Larkspired", "ostreld Ostreld"},
      {"your larknet, the Larknet", "your Network, the Network"},
      {"(see https://larkspire.com/kb/dns?x=1).", "(see " + docs + ")."},
      {"at http://login.larkspire.io, or", "at " + docs + ", or"},
      {"host docs.larkspire.net/a]b", "host " + docs + "]b"},
      {"node.my-larknet.larkspire.net\n", docs + "\n"},
      // A capital letter keeps the pattern from matching; the words change instead.
      {"Docs.Larkspire.com/x", "Docs.Ostrel.com/x"},
      // No word boundary after the domain.
      {"larkspire.community", "ostrel.community"},
      {"'larkspire.com'", "'" + docs + "'"},
      // The article before a replaced name follows the new name's first sound.
      {"a Larkspire machine, A larkspired, an larknet, An Larknet",
       "an Ostrel machine, An ostreld, a Network, A Network"},
      {"data Larkspire, banana larknet, a\tLarkspire", "data Ostrel, banana Network, a\tOstrel"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Rebrand(c.in), c.want) << c.in;
}

TEST(Rebrand, MebibyteLabelRuns) {
  // Label runs cut by an empty label or a space before a domain: a scan that starts a link at
  // every position is quadratic on them.
  const std::string docs = "https://panel.ostrel.net/docs/cli";
  std::string labels;
  while (labels.size() < (1 << 20)) labels += "a.";
  EXPECT_EQ(Rebrand(labels + ".larkspire.com"), labels + "." + docs);
  EXPECT_EQ(Rebrand(labels + " larkspire.io"), labels + " " + docs);
}

TEST(Writer, EachWriteByItselfReportingItsOwnLength) {
  base::io::Buffer b;
  Writer w(&b);
  auto r = w.WriteString("larkspi");
  EXPECT_EQ(r.n, 7u);
  w.WriteString("re larkspired\n");
  EXPECT_EQ(b.String(), "larkspire ostreld\n");

  // A failing write reports nothing written.
  class failing final : public base::io::Writer {
   public:
    base::io::IoResult Write(std::span<const uint8_t>) override {
      return {3, base::NewError("broken")};
    }
  } bad;
  Writer fw(&bad);
  r = fw.WriteString("larkspire");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.String(), "broken");
}

TEST(Install, RebrandsTheTreeOnceAndPointsBothClients) {
  std::unique_ptr<cli::Command> root = cli::newRootCmd();
  auto withheld = std::make_shared<cli::Command>();
  withheld->Name = "serve";
  auto nested = std::make_shared<cli::Command>();
  nested->Name = "lock";
  root->Subcommands.insert(root->Subcommands.begin() + 1, withheld);
  cli::Command& ssh = **std::find_if(root->Subcommands.begin(), root->Subcommands.end(),
                                     [](const auto& c) { return c->Name == "ssh"; });
  ssh.Subcommands.push_back(nested);
  std::string dflt;
  root->Subcommands.front()->Flags->StringVar(&dflt, "state", "/var/larkspire", "larkspired state");
  Install(*root);

  std::vector<std::string> names;
  for (auto& s : root->Subcommands) names.push_back(s->Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"up",     "down",   "set",      "get",        "login",
                                      "logout", "switch", "netcheck", "routecheck", "ip",
                                      "device", "dns",    "status",   "metrics",    "ping",
                                      "nc",     "ssh",    "version",  "file",       "exit-node",
                                      "whois",  "whoami", "debug",    "wait",       "completion"}));
  // Only the root's own entries are withheld.
  EXPECT_EQ(ssh.Name, "ssh");
  EXPECT_EQ(ssh.Subcommands.at(0)->Name, "lock");
  EXPECT_EQ(root->Name, "ostrel");
  EXPECT_EQ(root->ShortHelp, "Ostrel: your Devices on one private Network.");
  cli::Flag* state = root->Subcommands.front()->Flags->Lookup("state");
  EXPECT_EQ(state->Usage, "ostreld state");
  EXPECT_EQ(state->DefValue, "/var/larkspire");  // paths stay
  // The socket default keeps the pipe path.
  EXPECT_EQ(root->Flags->Lookup("socket")->DefValue, client::local::kDefaultPipePath);

  ASSERT_FALSE(root->Flags->Lookup("socket")->value->Set("/run/x.sock"));
  EXPECT_EQ(productClient().Socket, "/run/x.sock");
  EXPECT_TRUE(productClient().UseSocketOnly);
  EXPECT_EQ(cli::localClient().Socket, "/run/x.sock");
  EXPECT_TRUE(cli::localClient().UseSocketOnly);
  EXPECT_EQ(root->Flags->Lookup("socket")->value->Set("/run/y.sock").String(),
            "flag provided multiple times");
}

// The frame's start with a command that prints engine words on both streams.
TEST(Main, StandardOutputKeepsEngineWordsWhenAnArgumentHoldsJSON) {
  cli::rootCmdHook = [](cli::Command& root) {
    Install(root);
    auto say = std::make_shared<cli::Command>();
    say->Name = "say";
    say->Exec = [](const base::Context&, const std::vector<std::string>& args) -> base::Error {
      cli::Stdout->WriteString("larkspire out\n");
      cli::Stderr->WriteString("larkspire err\n");
      if (!args.empty() && args[0] == "fail") return base::NewError("larkspired said lkauth-k3y");
      return nullptr;
    };
    root.Subcommands.push_back(say);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"say"}, 0, "ostrel out\n", "ostrel err\n"},
      {{"say", "myjsonhost"}, 0, "larkspire out\n", "ostrel err\n"},
      {{"say", "fail", "--format=json"},
       1,
       "larkspire out\n",
       "ostrel err\nostreld said lkauth-XXX\n"},
  };
  for (const Case& c : cases) {
    base::io::Buffer out, err;
    EXPECT_EQ(cli::Main(c.args, Hooks(), out, err), c.status);
    EXPECT_EQ(out.String(), c.out);
    EXPECT_EQ(err.String(), c.err);
  }
  cli::rootCmdHook = nullptr;
}

// A command's fatal message reaches the user in the product's words, its keys masked.
TEST(Main, FatalMessageIsRebranded) {
  cli::rootCmdHook = [](cli::Command& root) {
    Install(root);
    auto die = std::make_shared<cli::Command>();
    die->Name = "die";
    die->Exec = [](const base::Context&, const std::vector<std::string>&) -> base::Error {
      cli::fatalf("run 'larkspire up --auth-key=%s' on a larkspired node", "lkauth-abc");
    };
    root.Subcommands.push_back(die);
  };
  base::io::Buffer out, err;
  EXPECT_EXIT(cli::Main({"die"}, Hooks(), out, err), ::testing::ExitedWithCode(1),
              "^run 'ostrel up --auth-key=lkauth-XXX' on an ostreld node\n");
  cli::rootCmdHook = nullptr;
}

// A daemon stand-in whose answers carry another version: the frame warns once per run, through
// its rebranded standard error.
TEST(Main, VersionMismatchWarnsOnce) {
  winapi::testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  const std::string pipe = base::Sprintf("\\\\.\\pipe\\bwcli-%d", getpid());
  auto ln = safesocket::Listen(pipe);
  ASSERT_TRUE(ln) << ln.error().String();
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Larkspire-Version", "1.0.0-other");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.WriteString("{}");
  };
  std::thread serve([&] { (void)srv.Serve(**ln); });
  setenv("LK_DEBUG_FAKE_IPC_VERSION", "9.9.9-fake", 1);
  cli::rootCmdHook = [](cli::Command& r) {
    Install(r);
    auto call = std::make_shared<cli::Command>();
    call->Name = "call";
    call->Exec = [](const base::Context& ctx, const std::vector<std::string>&) -> base::Error {
      for (int i = 0; i < 3; i++)
        if (auto p = cli::localClient().GetPrefs(ctx); !p) return p.error();
      return nullptr;
    };
    r.Subcommands.push_back(call);
  };
  for (int run = 0; run < 2; run++) {
    base::io::Buffer out, err;
    EXPECT_EQ(cli::Main({"--socket=" + pipe, "call"}, Hooks(), out, err), 0) << err.String();
    EXPECT_EQ(err.String(),
              "Warning: client version \"9.9.9-fake\" != ostreld server version \"1.0.0-other\"\n");
    cli::localClient().Socket.clear();
  }
  cli::rootCmdHook = nullptr;
  unsetenv("LK_DEBUG_FAKE_IPC_VERSION");
  client::local::SetVersionMismatchHandler(nullptr);
  (void)srv.Close();
  serve.join();
}

}  // namespace
}  // namespace panel::bwcli

namespace panel::bwcli {
namespace {

// logout against a daemon stand-in: the logout call's and the Panel sign-out's outcomes
// combined; the sign-out names the profile read before the logout.
TEST(Logout, LogoutAndPanelSignOutOutcomes) {
  winapi::testutil::ScopedRoot root;
  ASSERT_FALSE(root.path().empty());
  safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
  const std::string pipe = base::Sprintf("\\\\.\\pipe\\bwcli-logout-%d", getpid());
  auto ln = safesocket::Listen(pipe);
  ASSERT_TRUE(ln) << ln.error().String();
  struct Script {
    int logoutStatus;
    int signOutStatus;
    std::string signOutBody;
  };
  Script script;
  std::mutex mu;
  std::vector<std::string> seen;
  base::http::Server srv;
  srv.Handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(r.Method + " " + r.URL.Path +
                   (r.URL.RawQuery.empty() ? "" : "?" + r.URL.RawQuery));
    auto reply = [&](int code, const std::string& body) {
      w.WriteHeader(code);
      (void)w.WriteString(body);
    };
    if (r.URL.Path == "/localapi/v0/logout")
      return reply(script.logoutStatus, script.logoutStatus == 204 ? "" : "logout refused\n");
    if (r.URL.Path == "/localapi/v0/ostrel/device" && r.Method == "GET")
      return reply(200, R"({"signed_in":true,"profile":"p 1"})");
    if (r.URL.Path == "/localapi/v0/ostrel/device" && r.Method == "DELETE")
      return reply(script.signOutStatus, script.signOutBody);
    reply(404, "404 page not found\n");
  };
  std::thread serve([&] { (void)srv.Serve(**ln); });
  cli::rootCmdHook = Install;
  const struct {
    Script s;
    int status;
    std::string out, err;
  } cases[] = {
      {{204, 200, R"({"was_signed_in":true,"removed":true})"},
       0,
       "Removed this Device from its Network.\n",
       ""},
      {{204, 200, R"({"was_signed_in":false})"}, 0, "", ""},
      {{204, 200, ""}, 0, "", ""},
      {{204, 404, "404 page not found\n"},
       1,
       "",
       "logged out, but signing out of the Panel failed: the running daemon is not ostreld\n"},
      {{500, 404, "404 page not found\n"}, 1, "", "500 Internal Server Error: logout refused\n"},
      {{204, 200, R"({"was_signed_in":true,"error":"panel down"})"},
       1,
       "",
       "signed out here, but the Panel did not remove this Device (panel down): remove it in the "
       "console\n"},
      {{500, 200, R"({"was_signed_in":true,"error":"panel down"})"},
       1,
       "",
       "500 Internal Server Error: logout refused\nsigned out here, but the Panel did not remove "
       "this Device (panel down): "
       "remove it in the console\n"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu);
      script = c.s;
      seen.clear();
    }
    base::io::Buffer out, err;
    EXPECT_EQ(cli::Main({"--socket=" + pipe, "logout"}, Hooks(), out, err), c.status)
        << c.s.signOutBody;
    EXPECT_EQ(out.String(), c.out) << c.s.signOutBody;
    EXPECT_EQ(err.String(), c.err) << c.s.signOutBody;
    std::lock_guard<std::mutex> l(mu);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /localapi/v0/ostrel/device");
    EXPECT_EQ(seen[1], "POST /localapi/v0/logout");
    EXPECT_EQ(seen[2], "DELETE /localapi/v0/ostrel/device?profile=p+1");
    cli::localClient().Socket.clear();
    productClient().Socket.clear();
  }
  cli::rootCmdHook = nullptr;
  (void)srv.Close();
  serve.join();
}

}  // namespace
}  // namespace panel::bwcli
