// The state, preference and login routes over a real backend, read with curl per caller:
// status, content type and text of every check, and the VAV-bus stream's lines (parsed with
// jq).
#include <gtest/gtest.h>

#include <chrono>

#include "base/json/json.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnserver/idle_backend_test.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/localapi_test.h"
#include "vav/store/store.h"

namespace localapi {
namespace {

using testutil::Answer;
using testutil::Caller;

// The exact header values to expect. An empty expected type in a check stands for an answer
// without a Content-Type, as with the 204 and the empty 200 answers.
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

// One check: who asks what, and the exact answer. A body beginning with "~" only has to
// contain the rest.
struct Check {
  // The caller selects the permissions the request has. Further curl arguments go into args, and
  // route is the part below /localapi/v0/, with its query if it has one.
  Caller caller;
  std::string args, route;
  int status;
  std::string_view contentType;
  std::string body;
};

// Adds a table runner to the shared fixture, which supplies the backend, the sockets per caller
// and Curl.
class StateRoutesTest : public testutil::LocalAPIFixture {
 protected:
  // Sends the checks one after the other in table order against the same backend, so an earlier
  // row may affect a later one. The expectations do not abort, so one run shows every row that
  // differs.
  void Run(const std::vector<Check>& checks) {
    for (const Check& c : checks) {
      Answer a = Curl(c.caller, c.args, "/localapi/v0/" + c.route);
      SCOPED_TRACE("caller " + std::to_string(int(c.caller)) + ": " + c.args + " " + c.route);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.contentType, c.contentType);
      // Only a leading "~" loosens the comparison: "~json" passes for any body that contains
      // "json". An empty expected body is compared exactly and so demands an empty answer.
      if (c.body.starts_with("~")) {
        EXPECT_NE(a.body.find(c.body.substr(1)), std::string::npos) << a.body;
      } else {
        EXPECT_EQ(a.body, c.body);
      }
    }
  }
};

// The decoder's own text for a body, as the routes answer it.
std::string decodeError(std::string_view body) {
  // Decodes into the same type as serveStart, so the text matches that route's answer without
  // being written out in the test. The newline is the one that ends every plain-text error here.
  vav::Options o;
  return base::json::Unmarshal(body, o).String() + "\n";
}

// Rows are chosen so that the expected check is the first to fail. Where a route tests the method
// first, a caller who lacks permission sends the wrong method: Nobody's plain request to shutdown
// must give 405, not 403.
TEST_F(StateRoutesTest, PermissionAndMethodChecksInOrder) {
  // S may do everything, U may read and write, R may only read, and N has no permission. N
  // therefore reaches the read check, and R passes it and is stopped at the write check.
  const Caller S = Caller::System, U = Caller::User, R = Caller::ReadOnly, N = Caller::Nobody;
  // Rows without -X are sent by curl as GET, or as POST if -d is given. The last expiry row is
  // 2^63, one above the largest signed 64-bit value, so it must fail in the parser and not reach
  // the backend.
  Run({
      {N, "", "status", 403, kText, "status access denied\n"},
      {N, "", "watch-vav-bus", 403, kText, "watch vav bus access denied\n"},
      {N, "-X POST", "resume-vav-bus", 403, kText, "watch vav bus access denied\n"},
      {R, "", "resume-vav-bus", 400, kText, "want POST\n"},
      {R, "-X POST", "login-interactive", 403, kText, "login access denied\n"},
      {U, "", "login-interactive", 400, kText, "want POST\n"},
      {R, "-X POST", "start", 403, kText, "access denied\n"},
      {U, "", "start", 400, kText, "want POST\n"},
      {U, "-X POST -d '{'", "start", 400, kText, decodeError("{")},
      {R, "-X POST", "logout", 403, kText, "logout access denied\n"},
      {S, "", "logout", 400, kText, "want POST\n"},
      {N, "", "prefs", 403, kText, "prefs access denied\n"},
      {U, "-X POST", "prefs", 405, kText, "unsupported method\n"},
      {R, "-X PATCH -d '{}'", "prefs", 403, kText, "prefs write access denied\n"},
      {U, "-X PATCH -d '['", "prefs", 400, kText, "~json"},
      {R, "-X POST", "check-prefs", 403, kText, "checkprefs access denied\n"},
      {U, "", "check-prefs", 405, kText, "unsupported method\n"},
      {U, "-X POST -d 'nope'", "check-prefs", 400, kText, "invalid JSON body\n"},
      {R, "-X POST", "reset-auth", 403, kText, "reset-auth modify access denied\n"},
      {U, "", "reset-auth", 405, kText, "use POST\n"},
      {R, "", "profiles/", 403, kText, "profiles access denied\n"},
      {R, "", "set-use-exit-node-enabled", 405, kText, "use POST\n"},
      {R, "-X POST", "set-use-exit-node-enabled?enabled=true", 403, kText, "access denied\n"},
      {U, "-X POST", "set-use-exit-node-enabled", 400, kText, "invalid 'enabled' parameter\n"},
      {U, "-X POST", "set-use-exit-node-enabled?enabled=yes", 400, kText,
       "invalid 'enabled' parameter\n"},
      {U, "-X POST -d enabled=true", "set-use-exit-node-enabled", 400, kText,
       "invalid 'enabled' parameter\n"},  // a query parameter: the form body does not count
      {N, "", "shutdown", 405, kText, "only POST allowed\n"},
      {R, "-X POST", "shutdown", 403, kText, "shutdown access denied\n"},
      {S, "-X POST", "shutdown", 403, kText, "shutdown access denied by policy\n"},
      {R, "-X POST", "disconnect-control", 403, kText, "access denied\n"},
      {U, "", "disconnect-control", 405, kText, "use POST\n"},
      {R, "-X POST", "reload-config", 403, kText, "access denied\n"},
      {U, "", "reload-config", 405, kText, "use POST\n"},
      {N, "", "set-gui-visible", 405, kText, "use POST\n"},
      {N, "-X POST -d '{'", "set-gui-visible", 400, kText, "invalid JSON body\n"},
      {R, "-X POST", "set-expiry-sooner", 403, kText, "access denied\n"},
      {U, "", "set-expiry-sooner", 405, kText, "POST required\n"},
      {U, "-X POST", "set-expiry-sooner", 400, kText,
       "missing 'expiry' parameter, a unix timestamp\n"},
      {U, "-X POST -d expiry=soon", "set-expiry-sooner", 400, kText,
       "can't parse expiry time, expects a unix timestamp\n"},
      {U, "-X POST", "set-expiry-sooner?expiry=9223372036854775808", 400, kText,
       "can't parse expiry time, expects a unix timestamp\n"},
  });
}

// These requests pass the permission checks, so most of the answers show how a handler turns a
// backend result into a status, a type and a body. The remaining rows cover the methods refused
// below profiles/.
TEST_F(StateRoutesTest, AnswersOfTheBackend) {
  const Caller S = Caller::System, U = Caller::User, N = Caller::Nobody;
  // Note the two ways to refuse preferences: check-prefs reports a bad host name with status 200,
  // while a refused PATCH is a 400; both carry the text under Error. "True" with a capital is a
  // readable boolean, so that row gets past the parser and fails in the backend.
  Run({
      {S, "-X POST -d '{\"IsVisible\":true,\"SessionID\":\"s\"}'", "set-gui-visible", 200, "", ""},
      {N, "-X POST -d '{}'", "set-gui-visible", 200, "", ""},
      {U, "-X POST -d '{}'", "check-prefs", 200, kJSON, "{}\n"},
      {U, "-X POST -d '{\"Hostname\":\"badhostname.larkspire.\"}'", "check-prefs", 200, kJSON,
       "{\"Error\":\"bad hostname [test]\"}\n"},
      // The edit pipeline's refusal is a JSON answer, not a plain-text one.
      {U, "-X PATCH -d '{\"InternalExitNodePriorSet\":true}'", "prefs", 400, kJSON,
       "{\"Error\":\"can't set Internal fields\"}\n"},
      {U, "-X POST", "reload-config", 200, kJSON, "{\"Reloaded\":false,\"Err\":\"\"}\n"},
      {U, "-X POST", "disconnect-control", 200, "", ""},
      // The epoch itself reaches the backend, which refuses without a coordination client.
      {U, "-X POST -d expiry=0", "set-expiry-sooner", 400, kText, "not running\n"},
      {U, "-X POST", "set-use-exit-node-enabled?enabled=True", 500, kText,
       "no exit node IP to enable & prior exit node IP was never resolved an a node\n"},
      {U, "-X POST -d session=nope", "resume-vav-bus", 404, kText,
       "no VAV bus watch session \"nope\"\n"},
      {U, "-X PATCH", "profiles/", 405, kText, "use GET or PUT\n"},
      {U, "-X POST", "profiles/current", 405, kText, "use GET\n"},
      {U, "", "profiles/no-such-id", 404, kText, "Profile not found\n"},
      {U, "-X PATCH", "profiles/no-such-id", 405, kText, "use POST or DELETE\n"},
  });
}

// The machine key is shared by every profile: only LocalSystem (or a local administrator) may
// drop it, not even the user who owns the current profile.
TEST_F(StateRoutesTest, ResetAuthOnlyByLocalSystemOrAnAdmin) {
  // Hands the backend an idle coordination client whenever it asks for one, since it cannot build
  // its own here: the PUT in ProfilesListCreateAndRead fails for that reason.
  b_->SetControlClientGetterForTesting(
      [](const control::controlclient::Options&)
          -> base::Result<std::shared_ptr<control::controlclient::Client>> {
        return std::make_shared<ipnserver::testutil::IdleClient>();
      });
  // Counts the log lines that are exactly this text since the test began. The number is a running
  // total and not the change since the last call, hence the expected 0, 1 and again 1.
  auto cleared = [&] {
    int n = 0;
    for (const auto& l : Logs()) n += l == "machine key cleared";
    return n;
  };
  Run({{Caller::User, "-X POST", "reset-auth", 403, kText, "reset-auth modify access denied\n"}});
  // The status alone would not show that the key was left untouched; the count proves that the
  // refusal came before the backend acted.
  EXPECT_EQ(cleared(), 0);
  Run({{Caller::System, "-X POST", "reset-auth", 204, "", ""}});
  EXPECT_EQ(cleared(), 1);

  // Owning the current profile is not enough.
  b_->SetCurrentUser(
      std::make_shared<testutil::TestActor>(HandlerFor(Caller::User).Actor->UserID().String()));
  // The same user is asked again, now as the backend's current user, and so is the password
  // caller. Both must still be refused, because mayChangeMachineState does not look at who owns
  // the profile.
  Run({{Caller::User, "-X POST", "reset-auth", 403, kText, "reset-auth modify access denied\n"},
       {Caller::Password, "-X POST -u x:lapi-secret", "reset-auth", 403, kText,
        "reset-auth modify access denied\n"}});
  // Still the one clearing by LocalSystem: neither refusal added another.
  EXPECT_EQ(cleared(), 1);
}

// Follows one host name through the whole path: edited over HTTP by one caller, then looked for in
// the answer, in the backend and in a later read by another caller.
TEST_F(StateRoutesTest, PrefsReadAndEdit) {
  Answer got = Curl(Caller::ReadOnly, "", "/localapi/v0/prefs");
  // A fatal check, because the type and the body of a failed request would only produce misleading
  // follow-up failures.
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, kJSON);
  EXPECT_TRUE(got.body.starts_with("{\n\t\"ControlURL\": ")) << got.body;  // tab-indented

  // With -I curl sends HEAD. This shows that HEAD is accepted beside GET and reports the same
  // status and type.
  Answer head = Curl(Caller::ReadOnly, "-I", "/localapi/v0/prefs");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, kJSON);

  // The body is a masked edit: HostnameSet marks Hostname as the field to change, and the fields
  // not marked keep their values.
  Answer edit = Curl(Caller::User, "-X PATCH -d '{\"HostnameSet\":true,\"Hostname\":\"lapi-h\"}'",
                     "/localapi/v0/prefs");
  ASSERT_EQ(edit.status, 200) << edit.body;
  // The tab before the key shows that the answer to an edit is indented like the answer to a read.
  EXPECT_NE(edit.body.find("\t\"Hostname\": \"lapi-h\""), std::string::npos) << edit.body;
  // Asks the backend directly, so an answer that merely echoed the request would not be enough.
  EXPECT_EQ(b_->Prefs()->Hostname, "lapi-h");
  EXPECT_NE(Curl(Caller::ReadOnly, "", "/localapi/v0/prefs").body.find("\"lapi-h\""),
            std::string::npos);
}

TEST_F(StateRoutesTest, StatusWithAndWithoutPeers) {
  namespace tu = ipnlocal::testutil;
  // Node 1 is the node itself and 2 and 3 are its peers, so a status with peers has two entries.
  b_->SetNetMap(
      tu::Map(tu::MakeNode({.id = 1}), {tu::MakeNode({.id = 2}), tu::MakeNode({.id = 3})}));
  // An unreadable value falls back to including peers.
  struct Case {
    // The expected text is what jq prints, with its newline. jq gives length 0 for null as well as
    // for an empty object, so "0" holds whether the Peer key is absent or empty.
    std::string query, peers;
  } cases[] = {
      {"", "2\n"},         {"?peers=no", "2\n"}, {"?peers=true", "2\n"}, {"?peers=false", "0\n"},
      {"?peers=0", "0\n"}, {"?peers=F", "0\n"}};
  // The values cover each way through ParseBool: missing, unreadable ("no"), true, and three
  // spellings of false.
  for (const Case& c : cases) {
    // The answer goes straight into jq within the shell, so counting the peers also requires the
    // body to be valid JSON.
    auto [rc, n] = testing::nettest::Shell("curl -s --unix-socket " + SocketPath(Caller::ReadOnly) +
                                           " 'http://larkspire-localapi/localapi/v0/status" +
                                           c.query + "' | jq '.Peer | length'");
    EXPECT_EQ(n, c.peers) << c.query;
  }
}

TEST_F(StateRoutesTest, StatusIsIndentedJSON) {
  // Run with and without peers, because both forms must be indented and carry the backend state.
  for (std::string q : {"", "?peers=false"}) {
    Answer a = Curl(Caller::ReadOnly, "", "/localapi/v0/status" + q);
    ASSERT_EQ(a.status, 200) << q;
    EXPECT_EQ(a.contentType, kJSON);
    EXPECT_TRUE(a.body.starts_with("{\n\t\"")) << a.body.substr(0, 40);
    // Fetches the status a second time for jq; rc is the exit status of jq, the last command of
    // the pipe. The expected state is the one of a backend that has not been started.
    auto [rc, state] = testing::nettest::Shell(
        "curl -s --unix-socket " + SocketPath(Caller::ReadOnly) +
        " 'http://larkspire-localapi/localapi/v0/status" + q + "' | jq -r .BackendState");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(state, "NoState\n") << q;
  }
}

// Covers the list and the current profile, both in compact JSON, and a creation whose failure must
// reach the caller.
TEST_F(StateRoutesTest, ProfilesListCreateAndRead) {
  Answer list = Curl(Caller::User, "", "/localapi/v0/profiles/");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.contentType, kJSON);
  Answer cur = Curl(Caller::User, "", "/localapi/v0/profiles/current");
  ASSERT_EQ(cur.status, 200);
  // A tab would appear only in indented output, so its absence shows the compact form, in contrast
  // to prefs and status.
  EXPECT_EQ(cur.body.find('\t'), std::string::npos);  // not indented

  // The new profile's restart needs a coordination client, which this backend cannot build:
  // the failure is answered with its text.
  Answer put = Curl(Caller::User, "-X PUT", "/localapi/v0/profiles/");
  // A successful creation would be 201. The error of NewProfile becomes a 500 with its text
  // unchanged, followed by a newline.
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, "controlclient.New: no Dialer specified\n");
}

// The body must be valid JSON, because serveStart decodes it before it looks at the state store;
// with a malformed one the test would see 400 instead.
TEST_F(StateRoutesTest, StartRefusedWhileTheStateStoreIsUnhealthy) {
  // Marks the same health item that serveStart asks for. Its error text is not part of the answer,
  // which is a fixed sentence.
  health_->SetUnhealthy(vav::store::kStateStoreHealth, {{{"error", "disk gone"}}});
  Answer a = Curl(Caller::User, "-X POST -d '{}'", "/localapi/v0/start");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "cannot start backend when state store is unhealthy\n");
}

TEST_F(StateRoutesTest, ShutdownPublishesOnlyWhenPolicyAllows) {
  // The subscription is made before the first request, so an event published by either request has
  // a receiver.
  auto client = bus_->Client("lapi-test");
  auto sub = util::eventbus::Subscribe<Shutdown>(client);
  // Does not block, and takes the event it finds from the queue. Each call therefore answers
  // whether something new has arrived.
  auto received = [&] {
    auto r = sub->Events().TryRecv();
    return r.has_value();
  };
  EXPECT_EQ(Curl(Caller::User, "-X POST", "/localapi/v0/shutdown").status, 403);
  // An event that should not come cannot be waited for, so the test allows a short time for a
  // wrongly published one to arrive before it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(received());

  // The only change between the two requests: same caller, same method, so the different answers
  // are due to the policy.
  policy_->allowRestart = true;
  Answer a = Curl(Caller::User, "-X POST", "/localapi/v0/shutdown");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The event is published after the answer has been flushed, so curl may return before it
  // arrives. Hence the polling, for at most five seconds.
  EXPECT_TRUE(testing::nettest::Eventually(received, 5 * base::Second));
  client->Close();
}

// All masks here are refused, so each request ends at once; an accepted one would open a stream
// that stays open.
TEST_F(StateRoutesTest, WatchMasks) {
  const Caller R = Caller::ReadOnly;
  // The first four fail in the parser: letters, a minus, a plus (written %2B, since a bare plus in
  // a query means a space) and 2^64, one above the largest value. The others parse and are refused
  // for their bits: 256 is 0x100 and 524288 is 0x80000, the suspend bit without 0x2.
  Run({
      {R, "", "watch-vav-bus?mask=abc", 400, kText, "bad mask\n"},
      {R, "", "watch-vav-bus?mask=-1", 400, kText, "bad mask\n"},
      {R, "", "watch-vav-bus?mask=%2B2", 400, kText, "bad mask\n"},
      {R, "", "watch-vav-bus?mask=18446744073709551616", 400, kText, "bad mask\n"},
      // 0x80008: the NetMap bit is tested before the suspend bit.
      {R, "", "watch-vav-bus?mask=524296", 400, kText,
       "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
       "NotifyInitialStatus instead\n"},
      // 0x10100: the in-process bit first.
      {R, "", "watch-vav-bus?mask=65792", 400, kText,
       "NotifyInProcessNoDisconnect is only valid for in-process VAV bus subscribers\n"},
      {R, "", "watch-vav-bus?mask=256", 400, kText,
       "the NotifyRateLimit VAV bus subscription bit is no longer supported\n"},
      {R, "", "watch-vav-bus?mask=524288", 400, kText,
       "NotifySuspendWhenBehind requires NotifyInitialState\n"},
  });
}

TEST_F(StateRoutesTest, WatchStreamsOneJSONLinePerMessage) {
  // Initial state and preferences (0x2|0x4), then a preference edit while the watch is open.
  const std::string out = ::testing::TmpDir() + "/lapi-watch-" + std::to_string(getpid()) + ".out";
  // Curl runs in the background and writes to a file that the test reads while it grows. The
  // option -N turns off curl's output buffering, so each message gets there promptly; the time
  // limit ends the watch if the test does not.
  auto watch = testing::nettest::StartHere(
      "curl -s -N --max-time 120 --unix-socket " + SocketPath(Caller::ReadOnly) +
      " 'http://larkspire-localapi/localapi/v0/watch-vav-bus?mask=6' > " + out);
  // Reduces each message to three values: whether it has a session ID, whether it has preferences,
  // and its state. Since jq prints one array per message, the text also shows how many messages
  // have come.
  auto lines = [&] {
    return testing::nettest::Shell(
               "jq -c '[.SessionID != null and .SessionID != \"\", "
               ".Prefs != null, .State]' " +
               out + " 2>&1")
        .second;
  };
  ASSERT_TRUE(testing::nettest::Eventually([&] { return !lines().empty(); }, 30 * base::Second));
  // A single line: the session, the preferences and the state 0 all arrive in one first message
  // and not spread over several.
  EXPECT_EQ(lines(), "[true,true,0]\n");
  Answer edit = Curl(Caller::User, "-X PATCH -d '{\"HostnameSet\":true,\"Hostname\":\"lapi-w\"}'",
                     "/localapi/v0/prefs");
  ASSERT_EQ(edit.status, 200);
  // The edit reaches the stream some time after curl has its answer, so the file is polled. The
  // comparison is with the whole output, so exactly one message may carry the new host name.
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        return testing::nettest::Shell(
                   "jq -r 'select(.Prefs.Hostname == \"lapi-w\") | .Prefs.Hostname' " + out)
                   .second == "lapi-w\n";
      },
      30 * base::Second))
      << testing::nettest::Shell("cat " + out).second;
  // The stream is still open; end it so that no line is cut short while it is read.
  watch.reset();
  // Every line is one complete JSON value.
  EXPECT_EQ(testing::nettest::Shell("wc -l < " + out).second,
            testing::nettest::Shell("jq -c . " + out + " | wc -l").second);
  ::unlink(out.c_str());
}

// Every route that declares its permission refuses a caller without it, and every route that
// declares its methods refuses another method: a route that forgot a check fails here.
TEST_F(StateRoutesTest, EveryDeclaredRouteChecksItsPermissionAndMethods) {
  // Counts the routes that were really tested, so that the test cannot pass by skipping them all.
  int probed = 0;
  for (const auto& [name, route] : Routes()) {
    const RouteFlags& f = route.Flags;
    // A route that declares no permission gives nothing to compare with and is skipped.
    // Permit::None is a declaration: such a route goes on to the method check, though no 403 is
    // expected of it.
    if (f.Need == Permit::Unspecified) continue;
    // Uses a method the route accepts, so that a route which tests the method first still gets as
    // far as its permission check.
    std::string method = f.Methods.empty() ? "GET" : f.Methods.front();
    // HEAD needs -I as well: with -X HEAD alone curl would wait for a body that never comes.
    std::string args = "-X " + method + (method == "HEAD" ? " -I" : "");
    std::string path = "/localapi/v0/" + name;
    SCOPED_TRACE(path);
    // The caller has just too little: Nobody where reading is needed, ReadOnly where writing or
    // certificates are. A check for a weaker permission than the declared one would let ReadOnly
    // through and fail here.
    if (f.Need == Permit::Read) {
      EXPECT_EQ(Curl(Caller::Nobody, args, path).status, 403);
    }
    if (f.Need == Permit::Write || f.Need == Permit::Cert) {
      EXPECT_EQ(Curl(Caller::ReadOnly, args, path).status, 403);
    }
    if (!f.Methods.empty()) {
      // System has every permission, so only the unknown method can be refused. Both codes count
      // because the routes differ: start and logout answer a wrong method with 400, prefs and
      // shutdown with 405.
      int st = Curl(Caller::System, "-X BREW", path).status;
      EXPECT_TRUE(st == 400 || st == 405) << st;
    }
    probed++;
  }
  // An empty route table would leave the loop without a single check and must not count as
  // success.
  EXPECT_GT(probed, 0);
}

}  // namespace
}  // namespace localapi
