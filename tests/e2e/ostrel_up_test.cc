// The real ostrel's up and login against a real ostreld and the test coordination server: an
// auth-key login, the restate message, a partial edit, a forced re-authentication, a second
// profile; then interactive logins: JSON objects, QR codes decoded with zbarimg, --timeout and an
// interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One ostrel run against a node's daemon (its stand-in root), in the background; its standard
// output and error go to files.
class Ostrel {
 public:
  // inNamespace: run in the node's namespace (to reach servers on the bridge).
  Ostrel(const Node& n, const std::string& dir, std::vector<std::string> args,
         bool inNamespace = false) {
    static int seq = 0;
    const std::string base = base::Sprintf("%s/ostrel%d", dir, ++seq);
    out_ = base + ".out";
    err_ = base + ".err";
    const std::string bin = BinPath("ostrel");
    // The daemon's own version as the client's, so that a daemon built at another revision
    // does not add the mismatch warning to what the tests compare.
    std::vector<std::string> env = {"LK_WINAPI_ROOT=" + n.Root(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "USER=root",
                                    "LK_DEBUG_FAKE_IPC_VERSION=" + n.Status(".Version")};
    args.insert(args.begin(), bin);
    if (inNamespace) args.insert(args.begin(), {"ip", "netns", "exec", n.Ns().Name()});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int outFd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outFd, 1);
      dup2(errFd, 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(outFd);
    close(errFd);
  }
  ~Ostrel() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Out() const { return readFile(out_); }
  std::string Err() const { return readFile(err_); }
  void Signal(int sig) const { kill(pid_, sig); }
  // Whether it has ended (its status is then kept for Wait).
  bool Exited() {
    int st = 0;
    if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_ >= 0;
  }
  // Waits for the exit status; -1 (the process killed) when it does not end within limit.
  int Wait(base::Duration limit = 60 * base::Second) {
    const base::Time end = base::Now().Add(limit);
    while (status_ < 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (base::Now().After(end)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        ADD_FAILURE() << "ostrel did not end\nstdout: " << Out() << "\nstderr: " << Err();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  // Waits until pred holds of (stdout, stderr); false after limit.
  bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
               base::Duration limit = 30 * base::Second) {
    const base::Time end = base::Now().Add(limit);
    while (!pred(Out(), Err())) {
      if (base::Now().After(end)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// The sign-in link printed on standard error, or "".
std::string printedLink(const std::string& err) {
  const std::string head = "\nTo authenticate, visit:\n\n\t";
  const size_t a = err.find(head);
  if (a == std::string::npos) return "";
  const size_t b = err.find("\n\n", a + head.size());
  if (b == std::string::npos) return "";
  return err.substr(a + head.size(), b - a - head.size());
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool approve(const Mesh& m, const std::string& url) {
  const std::string out = m.Admin("-f -G -X POST --data-urlencode " + quote("url=" + url) +
                                  " http://coord/approve && echo approved");
  return out.ends_with("approved");
}

// jq -r expr applied to the daemon's answer on a LocalAPI path (read with curl).
std::string apiJQ(const Node& n, const std::string& path, const std::string& expr) {
  return Sh(
      base::Sprintf("curl -sS -f --max-time 10 --unix-socket %s "
                    "http://larkspire-localapi/localapi/v0/%s | jq -r %s",
                    quote(n.Pipe()), path, quote(expr)));
}

// Every full map from now on names the test relay, so that logged-in nodes reach Running.
bool relayForAll(const Mesh& m) {
  const std::string relay = Sh("printf '%s' " + quote(m.RelayMapJSON()) + " | jq -c .VARUMap");
  return m.Admin("-f -X POST --data-binary " + quote(relay) + " http://coord/varumap && echo ok")
      .ends_with("ok");
}

// Waits until the node's backend is in state.
bool waitState(const Node& n, const std::string& state) {
  return ::testing::nettest::Eventually([&] { return n.Status(".BackendState") == state; },
                                        30 * base::Second);
}

std::string masked(const std::string& key) {
  return "lkauth-" + std::string(key.size() - std::string("lkauth-").size(), 'X');
}

// The restate rule's refusal suggesting "ostrel up" with flags, in the product's words.
std::string restate(const std::string& flags) {
  return "Error: changing settings via 'ostrel up' requires mentioning all\n"
         "non-default flags. To proceed, either re-run your command with --reset or\n"
         "use the command below to explicitly mention the current value of\n"
         "all non-default settings:\n\n\tostrel up " +
         flags + "\n\n";
}

TEST(OstrelUp, AuthKeyRestatePartialEditForceReauthAndLogin) {
  LK_MESH_REQUIRE("curl", "jq");
  Mesh m({.Tag = "oup1", .Net = "10.77.21"});
  ASSERT_TRUE(m.Setup());
  ASSERT_TRUE(relayForAll(m));
  Node* a = m.AddNode("alpha");
  ASSERT_TRUE(a->Start());
  const std::string U = m.ControlURL(), key = m.AuthKey();
  ASSERT_TRUE(key.starts_with("lkauth-")) << key;

  {  // An auth-key login reaches Running; with a key no link is printed, and so no "Success.".
    Ostrel o(*a, m.Dir(), {"up", "--login-server=" + U, "--auth-key=" + key, "--shields-up"});
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_EQ(o.Err(), "");
    EXPECT_EQ(o.Out(), "");
    EXPECT_EQ(a->Status(".BackendState"), "Running") << a->Log();
  }
  {  // Logged in without the Panel (no device token): down, then a bare up reconnects.
    Ostrel down(*a, m.Dir(), {"down"});
    EXPECT_EQ(down.Wait(), 0) << down.Err();
    EXPECT_TRUE(waitState(*a, "Stopped")) << a->Status(".BackendState");
    Ostrel up(*a, m.Dir(), {"up"});
    EXPECT_EQ(up.Wait(), 0) << up.Err();
    EXPECT_EQ(up.Out(), "Ostrel is up.\n");
    EXPECT_EQ(up.Err(), "");
    EXPECT_TRUE(waitState(*a, "Running")) << a->Log();
  }
  {  // Logged in without the Panel: an up that sets something is the ordinary up, whose restate
     // rule names the coordination server, not a sign-in at the Panel.
    Ostrel o(*a, m.Dir(), {"up", "--hostname=alpha2"});
    EXPECT_EQ(o.Wait(), 1);
    EXPECT_EQ(o.Err(), restate("--hostname=alpha2 --login-server=" + U + " --shields-up"));
  }
  {  // A setting left out is named in the suggested command; the given key stays masked.
    const std::string key2 = m.AuthKey();
    Ostrel o(*a, m.Dir(), {"up", "--login-server=" + U, "--hostname=x", "--auth-key=" + key2});
    EXPECT_EQ(o.Wait(), 1);
    EXPECT_EQ(o.Err(), restate("--auth-key=" + masked(key2) + " --hostname=x --login-server=" + U +
                               " --shields-up"));
  }
  {  // Restating everything on a running node is a partial edit.
    Ostrel o(*a, m.Dir(), {"up", "--login-server=" + U, "--shields-up", "--hostname=x"});
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_EQ(o.Err(), "");
    EXPECT_EQ(apiJQ(*a, "prefs", "[.Hostname, .ShieldsUp, .WantRunning] | @tsv"), "x\ttrue\ttrue");
  }
  {  // set refuses a host name that is no DNS name before anything reaches the daemon.
    const std::pair<std::string, std::string> bad[] = {
        {"bad name!", "\"bad name!\" contains invalid character ' '"},
        {"bad_name", "\"bad_name\" is not a valid DNS label: contains invalid character '_'"},
        {"-x", "\"-x\" is not a valid DNS label: must start with a letter or number"},
    };
    for (const auto& [name, why] : bad) {
      Ostrel o(*a, m.Dir(), {"set", "--hostname=" + name});
      EXPECT_EQ(o.Wait(), 1) << name;
      EXPECT_EQ(o.Err(), why + "\n");
    }
    EXPECT_EQ(apiJQ(*a, "prefs", ".Hostname"), "x");
    Ostrel ok(*a, m.Dir(), {"set", "--hostname=x."});
    EXPECT_EQ(ok.Wait(), 0) << ok.Err();
    Ostrel same(*a, m.Dir(), {"set", "--hostname=x"});
    EXPECT_EQ(same.Wait(), 0) << same.Err();
  }
  {  // --force-reauth ends only once the node runs with a new node key (approving a sign-in
     // link should the server ask for one).
    const std::string oldKey = a->NodeKey();
    ASSERT_FALSE(oldKey.empty());
    Ostrel o(*a, m.Dir(),
             {"up", "--login-server=" + U, "--shields-up", "--hostname=x", "--force-reauth"});
    ASSERT_TRUE(o.WaitFor([&](auto&, auto& err) {
      return o.Exited() || !printedLink(err).empty();
    })) << o.Err()
        << a->Log();
    if (!o.Exited()) {
      ASSERT_TRUE(approve(m, printedLink(o.Err())));
      EXPECT_EQ(o.Wait(), 0) << o.Err();
      EXPECT_TRUE(o.Err().ends_with("\n\nSuccess.\n")) << o.Err();
    } else {
      EXPECT_EQ(o.Wait(), 0) << o.Err();
    }
    EXPECT_NE(a->NodeKey(), oldKey);
    EXPECT_EQ(a->Status(".BackendState"), "Running");
  }
  {  // login adds a second profile and switches to it. The test coordination server has one user,
     // and the daemon keeps one profile per user and coordination URL: the second login names the
     // same server with a trailing slash.
    const std::string firstID = apiJQ(*a, "profiles/current", ".ID");
    Ostrel o(
        *a, m.Dir(),
        {"login", "--login-server=" + U + "/", "--auth-key=" + m.AuthKey(), "--nickname=second"});
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_EQ(apiJQ(*a, "profiles/", "length"), "2") << apiJQ(*a, "profiles/", ".") << o.Err();
    EXPECT_EQ(apiJQ(*a, "profiles/current", ".Name"), "second");
    EXPECT_NE(apiJQ(*a, "profiles/current", ".ID"), firstID);
    EXPECT_EQ(a->Status(".BackendState"), "Running");
  }
  {  // Removing the current profile says that this machine is now logged out of it.
    const std::string second = apiJQ(*a, "profiles/current", ".ID");
    Ostrel o(*a, m.Dir(), {"switch", "remove", second});
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_EQ(o.Out(),
              "That was the current Network: this machine is logged out now. Switch to another "
              "Network with 'ostrel switch', or sign in with 'ostrel up'.\n");
    EXPECT_EQ(apiJQ(*a, "profiles/", "length"), "1");
    EXPECT_TRUE(waitState(*a, "NeedsLogin")) << a->Status(".BackendState");
  }
}

TEST(OstrelUp, InteractiveJSONQRCodesTimeoutAndInterrupt) {
  LK_MESH_REQUIRE("curl", "jq", "zbarimg", "base64");
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    GTEST_SKIP() << "skipped: python3-pil is not installed";
  Mesh m({.Tag = "oup2", .Net = "10.77.22"});
  ASSERT_TRUE(m.Setup());
  ASSERT_TRUE(relayForAll(m));
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(b->Start());
  const std::string U = m.ControlURL();

  {  // An unknown QR format is logged and the run goes on, until --timeout ends it.
    Ostrel o(*b, m.Dir(),
             {"up", "--login-server=" + U, "--qr", "--qr-format=medium", "--timeout=3s"});
    EXPECT_EQ(o.Wait(), 1);
    const std::string err = o.Err();
    EXPECT_FALSE(printedLink(err).empty()) << err;
    EXPECT_NE(err.find("\nunknown QR code format: \"medium\"\n"), std::string::npos) << err;
    EXPECT_TRUE(
        err.ends_with("timeout waiting for Ostrel service to enter a Running state; check "
                      "health with \"ostrel status\"\n"))
        << err;
  }
  for (const std::string form : {"small", "large", "ascii"}) {
    SCOPED_TRACE(form);
    Ostrel o(*b, m.Dir(),
             {"up", "--login-server=" + U, "--qr", "--qr-format=" + form, "--timeout=3s"});
    EXPECT_EQ(o.Wait(), 1);
    const std::string err = o.Err(), link = printedLink(err);
    ASSERT_FALSE(link.empty()) << err;
    const size_t a = err.find(link) + link.size() + 2, b2 = err.find("timeout waiting");
    ASSERT_LT(a, b2);
    const std::string qr = m.Dir() + "/qr-" + form;
    std::ofstream(qr + ".txt") << err.substr(a, b2 - a);
    EXPECT_EQ(Sh(base::Sprintf("/usr/bin/python3 %s/text_to_png.py %s %s.txt %s.png && zbarimg "
                               "--raw -q %s.png 2>/dev/null",
                               LK_QR_TESTDATA, form, qr, qr, qr)),
              link);
  }
  {  // An interrupt while waiting ends the run with status 1.
    Ostrel o(*b, m.Dir(), {"up", "--login-server=" + U});
    ASSERT_TRUE(o.WaitFor([](auto&, auto& err) { return !printedLink(err).empty(); })) << o.Err();
    o.Signal(SIGINT);
    EXPECT_EQ(o.Wait(), 1);
    EXPECT_TRUE(o.Err().ends_with("\ncontext canceled\n")) << o.Err();
  }
  {  // up --json: the link object (tab-indented, with its QR code), then the final state.
    Ostrel o(*b, m.Dir(), {"up", "--json", "--login-server=" + U});
    ASSERT_TRUE(o.WaitFor([](auto& out, auto&) { return out.find("\n}\n") != std::string::npos; }))
        << o.Out() << o.Err();
    const std::string first = m.Dir() + "/first.json";
    std::ofstream(first) << o.Out();
    const std::string link = Sh("jq -r .AuthURL " + first);
    ASSERT_TRUE(link.starts_with("http")) << o.Out();
    EXPECT_EQ(Sh("jq -r .BackendState " + first), "NeedsLogin");
    EXPECT_NE(o.Out().find("{\n\t\"AuthURL\": "), std::string::npos) << o.Out();
    EXPECT_EQ(Sh(base::Sprintf("jq -r .QR %s | sed 's|^data:image/png;base64,||' | base64 -d > "
                               "%s/qr.png && zbarimg --raw -q %s/qr.png 2>/dev/null",
                               first, m.Dir(), m.Dir())),
              link);
    ASSERT_TRUE(approve(m, link));
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_TRUE(o.Out().ends_with("}\n{\n  \"BackendState\": \"Running\"\n}\n")) << o.Out();
    const std::string all = m.Dir() + "/all.json";
    std::ofstream(all) << o.Out();
    EXPECT_EQ(Sh("jq -c .BackendState " + all), "\"NeedsLogin\"\n\"Running\"");
    EXPECT_EQ(o.Err().find("Success."), std::string::npos) << o.Err();
  }
}

// Waits for a device-code sign-in's code on an up's standard error; false when the run ended.
bool waitSignInCode(Ostrel& o) {
  return o.WaitFor([&](auto&, auto& err) {
    return o.Exited() ||
           err.find("\nand check that the page shows the code\n\n\t") != std::string::npos ||
           err.find("\nand enter the code\n\n\t") != std::string::npos;
  }) && !o.Exited();
}

// A Panel sign-in by device code through the real programs: the link and code, the token at the
// daemon, the Panel's coordinator URL and auth key used, accept-routes and shields-up set; then a
// bare up only reconnects, and up with a setting flag is refused.
TEST(OstrelUp, PanelSignInHandsTheTokenToTheDaemon) {
  LK_MESH_REQUIRE("curl", "jq", "ip");
  Mesh m({.Tag = "oup3", .Net = "10.77.23"});
  ASSERT_TRUE(m.Setup());
  ASSERT_TRUE(relayForAll(m));
  TestPanel panel(m, 18051);
  const std::string key = m.AuthKey();
  panel.SetCredentials(m.ControlURL(), key);
  Node* n = m.AddNode("panelnode");
  n->SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
  ASSERT_TRUE(n->Start());
  {
    Ostrel o(*n, m.Dir(), {"up", "--panel=" + panel.URL(), "--hostname=panelnode"}, true);
    ASSERT_TRUE(waitSignInCode(o)) << o.Err();
    EXPECT_TRUE(
        o.Err().starts_with("\nTo add this Device to your Network, open\n\n\t" + panel.URL()))
        << o.Err();
    EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve"), "");
    EXPECT_EQ(o.Wait(), 0) << o.Err() << n->Log();
    EXPECT_EQ(o.Err().find(key), std::string::npos);
    EXPECT_EQ(n->Status(".BackendState"), "Running");
    EXPECT_EQ(apiJQ(*n, "ostrel/device", "[.signed_in, .panel_url] | @tsv"),
              "true\t" + panel.URL());
    EXPECT_EQ(apiJQ(*n, "prefs", "[.ControlURL, .RouteAll, .ShieldsUp] | @tsv"),
              m.ControlURL() + "\ttrue\ttrue");
  }
  {
    Ostrel o(*n, m.Dir(), {"up"}, true);
    EXPECT_EQ(o.Wait(), 0) << o.Err();
    EXPECT_EQ(o.Out(), "Ostrel is up.\n");
  }
  {
    Ostrel o(*n, m.Dir(), {"up", "--hostname=other"}, true);
    EXPECT_EQ(o.Wait(), 1);
    EXPECT_EQ(o.Err(),
              "this Device is already signed in: change settings with 'ostrel set', sign in to "
              "another Network with 'ostrel login', or run 'ostrel logout' and sign in again\n");
  }
}

// After a Panel sign-in only a run that definitely failed signs the device out again: a --timeout
// that expires while the node may still come up keeps the token, and an up --reset of its own is
// no flag given twice.
TEST(OstrelUp, PanelSignInTimeoutKeepsTheTokenAndResetIsNoDuplicate) {
  LK_MESH_REQUIRE("curl", "jq", "ip");
  Mesh m({.Tag = "oup4", .Net = "10.77.24"});
  ASSERT_TRUE(m.Setup());
  TestPanel panel(m, 18052);
  Node* slow = m.AddNode("slow");
  Node* reset = m.AddNode("reset");
  for (Node* n : {slow, reset}) {
    n->SetEnv("OSTREL_PANEL_ALLOW=" + panel.URL());
    ASSERT_TRUE(n->Start());
  }
  {  // No relay map yet: the node cannot reach Running before the timeout.
    panel.SetCredentials(m.ControlURL(), m.AuthKey());
    Ostrel o(*slow, m.Dir(), {"up", "--panel=" + panel.URL(), "--hostname=slow", "--timeout=3s"},
             true);
    ASSERT_TRUE(waitSignInCode(o)) << o.Err();
    EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve"), "");
    EXPECT_EQ(o.Wait(), 1);
    EXPECT_TRUE(
        o.Err().ends_with("timeout waiting for Ostrel service to enter a Running state; check "
                          "health with \"ostrel status\"\n"))
        << o.Err();
    EXPECT_EQ(apiJQ(*slow, "ostrel/device", ".signed_in"), "true");
    // It comes up once the relay map is there, and stays signed in.
    ASSERT_TRUE(relayForAll(m));
    EXPECT_TRUE(m.PushRelayMap(*slow));
    EXPECT_TRUE(waitState(*slow, "Running")) << slow->Log();
    EXPECT_EQ(apiJQ(*slow, "ostrel/device", ".signed_in"), "true");
  }
  {
    panel.SetCredentials(m.ControlURL(), m.AuthKey());
    Ostrel o(*reset, m.Dir(), {"up", "--reset", "--panel=" + panel.URL(), "--hostname=reset"},
             true);
    ASSERT_TRUE(waitSignInCode(o)) << o.Err();
    EXPECT_EQ(panel.Admin("POST", "/sign-ins/approve"), "");
    EXPECT_EQ(o.Wait(), 0) << o.Err() << reset->Log();
    EXPECT_EQ(reset->Status(".BackendState"), "Running");
    EXPECT_EQ(apiJQ(*reset, "ostrel/device", ".signed_in"), "true");
  }
}

}  // namespace
}  // namespace e2e
