#include "panel/bwcli/panelup.h"
#include "panel/bwcli/profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/io/io.h"
#include "cmd/larkspire/cli/up.h"
#include "safesocket/safesocket.h"
#include "testing/panel/panel.h"
#include "testing/tmpdir.h"
#include "winapi/testutil_test.h"

namespace panel::bwcli {
namespace {

namespace cli = cmd::larkspire::cli;

// A daemon stand-in on a pipe: the Panel routes (ostrel/device, or brackwood/device when
// `brackwood`), status and prefs. It records every request as "METHOD path body".
class stubDaemon {
 public:
  explicit stubDaemon(std::string backendState) : state_(std::move(backendState)) {
    pipe_ = base::Sprintf("\\\\.\\pipe\\bwcli-up-%d-%d", getpid(), ++seq_);
    auto ln = safesocket::Listen(pipe_);
    EXPECT_TRUE(ln) << ln.error().String();
    ln_ = std::move(*ln);
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      const std::string path = r.URL.Path;
      auto body = base::io::ReadAll(*r.Body);
      std::lock_guard lock(mu_);
      seen_.push_back(r.Method + " " + path + (body && !body->empty() ? " " + *body : ""));
      auto reply = [&](int code, const std::string& text) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(code);
        (void)w.WriteString(text);
      };
      const std::string route =
          brackwood ? "/localapi/v0/brackwood/device" : "/localapi/v0/ostrel/device";
      if (panelRoutes && path == route) {
        if (r.Method == "GET") return reply(200, signedIn ? R"({"signed_in":true})" : "{}");
        if (r.Method == "POST" && refuseToken) return reply(400, "bad token\n");
        return reply(200, "{}");
      }
      if (path == "/localapi/v0/status") return reply(200, R"({"BackendState":")" + state_ + "\"}");
      if (path == "/localapi/v0/prefs") return reply(200, "{}");
      if (path == "/localapi/v0/profiles/current")
        return reply(200, R"({"ID":"1","UserProfile":{"LoginName":")" + loginName + "\"}}");
      if (path == "/localapi/v0/profiles/")
        return r.Method == "GET" ? reply(200, "[]") : reply(201, "");
      reply(404, "404 page not found\n");
    };
    serve_ = std::thread([this] { (void)srv_.Serve(*ln_); });
    lc.Socket = pipe_;
    lc.UseSocketOnly = true;
  }
  ~stubDaemon() {
    (void)srv_.Close();
    serve_.join();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  client::local::Client lc;
  bool signedIn = false, brackwood = false, refuseToken = false, panelRoutes = true;
  std::string loginName;  // of the current profile; empty: never logged in

 private:
  static inline int seq_ = 0;
  std::string state_, pipe_;
  std::unique_ptr<base::net::Listener> ln_;
  base::http::Server srv_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The wrapped up (or login) over a recording stand-in for the ordinary run.
struct wrapped {
  cli::upArgsT args;
  std::shared_ptr<cli::Command> cmd = std::make_shared<cli::Command>();
  std::string ran;  // the flags the ordinary run saw as given, with their values
  base::Error ordinaryErr;

  wrapped(client::local::Client& lc, bool login) {
    cmd->Name = login ? "login" : "up";
    cmd->Flags = cli::newUpFlagSet("windows", &args, cmd->Name);
    cmd->Exec = [this](const base::Context&, const std::vector<std::string>&) {
      for (cli::Flag* f : cmd->Flags->Given()) ran += f->Name + "=" + f->value->String() + " ";
      return ordinaryErr;
    };
    wrapUp(*cmd, lc, login);
  }
  base::Error run(const std::vector<std::string>& argv) {
    EXPECT_FALSE(cmd->Flags->Parse(argv));
    return cmd->Exec(base::Background(), cmd->Flags->Args());
  }
};

class PanelUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    safesocket::testing::SetClockForTest(nullptr, base::Now().Add(-base::Hour));
    auto url = panel_.ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(url) << url.error().String();
    url_ = *url;
    panel_.SetCredentials("http://coord.example:8080", "lkauth-fromPanel1");
    panel_.AddJoinKey("ojoin-good");
    cli::Stdout = &out_;
    cli::Stderr = &err_;
  }
  void TearDown() override {
    cli::Stdout = &cli::ProcessStdout();
    cli::Stderr = &cli::ProcessStderr();
    panel_.Close();
  }
  winapi::testutil::ScopedRoot root_;
  testing::panel::Server panel_{{}};
  std::string url_;
  base::io::Buffer out_, err_;
};

TEST_F(PanelUp, JoinKeyHandsTheTokenToTheDaemonAndSetsTheOrdinaryFlags) {
  stubDaemon d("NeedsLogin");
  wrapped w(d.lc, false);
  ASSERT_FALSE(w.run({"--join-key=ojoin-good", "--panel=" + url_ + "/"}));
  EXPECT_EQ(w.ran,
            "accept-routes=true auth-key=lkauth-fromPanel1 join-key=ojoin-good "
            "login-server=http://coord.example:8080 panel=" +
                url_ + "/ reset=true ");
  const auto seen = d.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /localapi/v0/ostrel/device");
  EXPECT_EQ(seen[1], "GET /localapi/v0/status");
  EXPECT_TRUE(seen[2].starts_with("POST /localapi/v0/ostrel/device {\"panel_url\":\"" + url_ +
                                  "\",\"device_id\":"))
      << seen[2];
  EXPECT_NE(seen[2].find("\"coordinator_url\":\"http://coord.example:8080\""), std::string::npos);
  EXPECT_EQ(out_.String(), "");
}

TEST_F(PanelUp, DeviceCodeSignInPrintsTheLinkAndSetsShieldsUp) {
  stubDaemon d("NoState");
  d.signedIn = true;   // a stored token does not count while the backend needs a login
  d.brackwood = true;  // the older route is asked when the first is unknown
  wrapped w(d.lc, false);
  std::thread approve([&] {
    for (int i = 0; i < 200 && !panel_.SetSignInState("", "approved"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  });
  base::Error err = w.run({"--panel=" + url_, "--client=greywharf", "--accept-routes=false"});
  approve.join();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(w.ran,
            "accept-routes=false auth-key=lkauth-fromPanel1 client=greywharf "
            "login-server=http://coord.example:8080 panel=" +
                url_ + " reset=true shields-up=true ");
  EXPECT_TRUE(err_.String().starts_with("\nTo add this Device to your Network, open\n\n\t"))
      << err_.String();
  const auto seen = d.Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /localapi/v0/brackwood/device"), seen.end());
  EXPECT_NE(seen.back().find("\"client\":\"greywharf\""), std::string::npos) << seen.back();
}

TEST_F(PanelUp, SignedInDeviceOnlyReconnects) {
  stubDaemon d("Stopped");
  d.signedIn = true;
  wrapped w(d.lc, false);
  ASSERT_FALSE(w.run({"--client=greywharf"}));
  EXPECT_EQ(out_.String(), "Ostrel is up.\n");
  EXPECT_EQ(w.ran, "");
  EXPECT_TRUE(d.Seen().back().starts_with("PATCH /localapi/v0/prefs "));
  EXPECT_NE(d.Seen().back().find("\"WantRunningSet\":true"), std::string::npos);

  wrapped again(d.lc, false);
  EXPECT_EQ(again.run({"--hostname=x"}).String(),
            "this Device is already signed in: change settings with 'ostrel set', sign in to "
            "another Network with 'ostrel login', or run 'ostrel logout' and sign in again");
}

// A node logged in without the Panel (no token, backend past NeedsLogin): an up that sets
// something is the ordinary up, which answers with the restate rule or the edit; a bare up
// reconnects it. A node whose profile never logged in still signs in to the Panel.
TEST_F(PanelUp, NodeLoggedInWithoutThePanelKeepsTheOrdinaryUp) {
  const std::string noPanel = "--panel=http://127.0.0.1:1";  // nothing listens there
  for (const char* state : {"Running", "Stopped"}) {
    SCOPED_TRACE(state);
    stubDaemon d(state);
    wrapped w(d.lc, false);
    w.ordinaryErr = base::NewError("restate");
    EXPECT_EQ(w.run({"--hostname=alpha2", noPanel}).String(), "restate");
    EXPECT_EQ(w.ran, "hostname=alpha2 panel=http://127.0.0.1:1 ");
    for (const auto& s : d.Seen()) EXPECT_FALSE(s.starts_with("POST ")) << s;
  }
  stubDaemon d("Stopped");
  d.loginName = "test@example.com";
  wrapped bare(d.lc, false);
  ASSERT_FALSE(bare.run({noPanel}));
  EXPECT_EQ(out_.String(), "Ostrel is up.\n");
  EXPECT_EQ(bare.ran, "");
  EXPECT_TRUE(d.Seen().back().starts_with("PATCH /localapi/v0/prefs ")) << d.Seen().back();

  stubDaemon fresh("Stopped");
  wrapped signIn(fresh.lc, false);
  EXPECT_TRUE(signIn.run({noPanel}));  // the Panel cannot be reached
  EXPECT_EQ(signIn.ran, "");
  for (const auto& s : fresh.Seen()) EXPECT_FALSE(s.starts_with("PATCH ")) << s;
}

TEST_F(PanelUp, FailedOrdinaryRunSignsTheDeviceOutAndReturnsItsError) {
  stubDaemon d("NeedsLogin");
  wrapped w(d.lc, true);
  w.ordinaryErr = base::NewError("can't change --login-server without --force-reauth");
  EXPECT_EQ(w.run({"--join-key=ojoin-good", "--panel=" + url_}).String(),
            "can't change --login-server without --force-reauth");
  const auto seen = d.Seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "PUT /localapi/v0/profiles/");  // login: a new empty profile first
  EXPECT_EQ(seen.back(), "DELETE /localapi/v0/ostrel/device");
}

// The ordinary run may also stop the program (the restate rule, a bad preference): the device is
// signed out before the exit.
TEST_F(PanelUp, OrdinaryRunThatStopsTheProgramSignsTheDeviceOut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "skipped: the forked child of this death test needs new threads, which the "
                  "thread sanitizer does not start after a fork";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  stubDaemon d("NeedsLogin");
  cli::upArgsT args;
  auto fatalOrdinary = std::make_shared<cli::Command>();
  fatalOrdinary->Name = "up";
  fatalOrdinary->Flags = cli::newUpFlagSet("windows", &args, "up");
  fatalOrdinary->Exec = [](const base::Context&, const std::vector<std::string>&) -> base::Error {
    cli::fatalf("%s", "can't change --login-server without --force-reauth");
  };
  wrapUp(*fatalOrdinary, d.lc, false);
  ASSERT_FALSE(fatalOrdinary->Flags->Parse({"--join-key=ojoin-good", "--panel=" + url_}));
  EXPECT_EXIT((void)fatalOrdinary->Exec(base::Background(), {}), ::testing::ExitedWithCode(1),
              "can't change --login-server without --force-reauth");
  ASSERT_FALSE(d.Seen().empty());
  EXPECT_EQ(d.Seen().back(), "DELETE /localapi/v0/ostrel/device");
}

TEST_F(PanelUp, Refusals) {
  stubDaemon d("NeedsLogin");
  {
    wrapped w(d.lc, false);
    EXPECT_EQ(w.run({"--join-key=k", "--auth-key=lkauth-x"}).String(),
              "--join-key cannot be combined with --login-server or --auth-key");
  }
  {
    wrapped w(d.lc, false);
    EXPECT_EQ(w.run({"--client=Greywharf"}).String(),
              "--client \"Greywharf\": use lowercase letters, digits and hyphens, such as "
              "\"greywharf\"");
  }
  {
    d.refuseToken = true;
    wrapped w(d.lc, false);
    EXPECT_EQ(w.run({"--join-key=ojoin-good", "--panel=" + url_}).String(),
              "handing the Device token to ostreld: ostreld: 400 Bad Request: bad token");
    EXPECT_EQ(w.ran, "");
  }
  {  // Neither Panel route known.
    stubDaemon old("NeedsLogin");
    old.panelRoutes = false;
    auto r = deviceStatus(base::Background(), old.lc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrNotOstreld);
    EXPECT_EQ(old.Seen(), (std::vector<std::string>{"GET /localapi/v0/ostrel/device",
                                                    "GET /localapi/v0/brackwood/device"}));
  }
}

TEST(PanelValues, ClientAndJoinKeyResolution) {
  setenv("OSTREL_CLIENT", " greywharf ", 1);
  EXPECT_EQ(resolveClient("").value(), "greywharf");
  unsetenv("OSTREL_CLIENT");
  EXPECT_EQ(resolveClient("").value(), "");
  EXPECT_FALSE(resolveClient(std::string(33, 'a')));
  EXPECT_TRUE(resolveClient(std::string(32, 'a')));
  EXPECT_FALSE(resolveClient("grey_wharf"));

  ::testing::TmpName path("joinkeyXXXXXX");
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "  ojoin-file\n";
  EXPECT_EQ(resolveJoinKey(std::string("file:") + path).value(), "ojoin-file");
  setenv("OSTREL_JOIN_KEY", "ojoin-env", 1);
  EXPECT_EQ(resolveJoinKey("").value(), "ojoin-env");
  unsetenv("OSTREL_JOIN_KEY");
  unlink(path);
  auto missing = resolveJoinKey(std::string("file:") + path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().String().starts_with("reading the Join key: open "))
      << missing.error().String();
}

}  // namespace
}  // namespace panel::bwcli

namespace panel::bwcli {
namespace {

// switch remove names a Panel profile by id, network or account, and refuses a shared name.
TEST(MatchProfile, OneProfileOrTheReason) {
  auto profile = [](std::string id, std::string network, std::string account) {
    bwconfig::Profile p;
    p.id = std::move(id);
    p.network = std::move(network);
    p.account = std::move(account);
    return p;
  };
  const std::vector<bwconfig::Profile> ps = {
      profile("a1", "corp", "ann@corp"),
      profile("b2", "home", "ann@corp"),
      profile("c3", "a1", "bob@home"),
  };
  const struct {
    std::string arg, want;
  } rows[] = {
      {"a1", "a1"},  // the id wins over another's network
      {"home", "b2"},
      {"bob@home", "c3"},
      {"ann@corp",
       "error: \"ann@corp\" names more than one Network: use the ID from 'ostrel switch --list'"},
      {"nope", "error: no Network \"nope\": see 'ostrel switch --list'"},
  };
  for (const auto& r : rows) {
    auto got = matchProfile(ps, r.arg);
    EXPECT_EQ(got ? *got : "error: " + got.error().String(), r.want) << r.arg;
  }
}

}  // namespace
}  // namespace panel::bwcli
