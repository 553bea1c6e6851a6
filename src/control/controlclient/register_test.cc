/*
 * Runs Direct's login calls against an in-process TestServer and checks three things: the returned
 * URL or error, the login state from GetPersist, and the requests the server received. Some tests
 * use the server's own control logic, others put scripted answers on the register path with
 * SetOverride. Client ties a Direct to a server and to a log sink, so tests can also prove that
 * keys and login URLs stay out of the log.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/testutil_test.h"
#include "lka/nks.h"
#include "util/vizerror/vizerror.h"

namespace control::controlclient {
namespace {

using testutil::LogSink;
using testutil::TestOptions;
using testutil::TestServer;

// The registration dumps are on for this binary, so the tests see what they would log.
const bool kDumpRegister = (setenv("LK_DEBUG_REGISTER", "1", 1), true);

// The code is put between single quotes for the shell, so it must not contain any itself; the date
// formats below use double quotes for that reason. If python3 cannot be started the result is
// empty, which the date checks then catch as a wait that is too short.
std::string Python(const std::string& code) {
  std::string out;
  FILE* p = popen(("/usr/bin/python3 -c '" + code + "'").c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The log is declared before d, so it is destroyed after the Direct that writes to it. The machine
// key is new for each Client, so to the server each one is another machine.
struct Client {
  TestServer& srv;
  LogSink log;
  types::key::MachinePrivate mk = types::key::NewMachine();
  std::unique_ptr<Direct> d;
  // mutate can change the options before the Direct is built, for example to give an auth key or a
  // stored node key.
  explicit Client(TestServer& s, std::function<void(Options&)> mutate = nullptr) : srv(s) {
    Options o = TestOptions(srv, mk, &log);
    if (mutate) mutate(o);
    auto r = Direct::NewDirect(o);
    EXPECT_TRUE(r);
    d = std::move(*r);
  }
};

// The last register request the server received.
larkcfg::RegisterRequest LastRegister(TestServer& srv) {
  auto regs = srv.Registers();
  // With no request yet, an empty one is returned, so a test fails on its comparisons and does not
  // crash on back().
  return regs.empty() ? larkcfg::RegisterRequest() : regs.back();
}

TEST(RegisterTest, AuthKeyLoginAndLogout) {
  TestServer srv;
  // The server accepts this key without user approval, so one TryLogin finishes the login with an
  // empty URL.
  std::string key = srv.ctl.CreateAuthKey();
  Client c(srv, [&](Options& o) { o.AuthKey = key; });
  auto url = c.d->TryLogin(base::Background(), LoginEphemeral);
  ASSERT_TRUE(url) << url.error().String();
  EXPECT_EQ(*url, "");
  auto p = c.d->GetPersist();
  ASSERT_TRUE(p && !p->PrivateNodeKey.IsZero());
  EXPECT_FALSE(p->NetworkLockKey.IsZero());
  EXPECT_FALSE(p->UserProfile.LoginName.empty());
  auto req = LastRegister(srv);
  // This is the capability version set just before sending, not the 1 the request is first filled
  // with.
  EXPECT_EQ(req.Version, 148);
  EXPECT_EQ(req.NodeKey, p->PrivateNodeKey.Public());
  EXPECT_TRUE(req.Ephemeral);
  ASSERT_TRUE(req.Auth);
  EXPECT_EQ(req.Auth->AuthKey, key);
  EXPECT_FALSE(req.Timestamp) << "unsigned requests carry no timestamp";
  EXPECT_FALSE(c.log.Has("RegisterReq sign error")) << "no subject configured: nothing logged";
  // The secret never reaches the log, not even the registration dump.
  EXPECT_TRUE(c.log.Has("RegisterRequest: {")) << c.log.All();
  EXPECT_FALSE(c.log.Has(key)) << c.log.All();

  EXPECT_FALSE(c.d->TryLogout(base::Background()));
  // Unix time 123 lies far in the past, so the server sees the key as expired at once.
  EXPECT_EQ(LastRegister(srv).Expiry, base::Time::Unix(123, 0));
  auto after = c.d->GetPersist();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->PrivateNodeKey.IsZero()) << "logout empties the login state";
  // The first logout cleared the key, so the second fails locally before a register request is
  // made.
  base::Error err = c.d->TryLogout(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "no nodekey to log out");
}

// The interactive flow: the URL parks the key, the follow-up registers the same key again and
// only the answer without a URL completes the login. The URL, a one-time credential, is never
// logged.
TEST(RegisterTest, InteractiveLoginURL) {
  TestServer srv;
  Client c(srv);
  auto url = c.d->TryLogin(base::Background(), 0);
  ASSERT_TRUE(url) << url.error().String();
  ASSERT_FALSE(url->empty());
  // Until the user approves, the key is parked in the Direct and must not show up as the current
  // one.
  EXPECT_TRUE(c.d->GetPersist()->PrivateNodeKey.IsZero());
  auto first = LastRegister(srv);
  // WaitLoginURL may block until the approval, so the approval comes from a second thread. It
  // polls for up to 200 times 20 ms, about 4 s, so that the follow-up has normally arrived first.
  std::thread approve([&] {
    for (int i = 0; i < 200 && srv.ctl.PendingURLs().size() == 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (LastRegister(srv).Followup == *url) break;
    }
    srv.ctl.ApproveURL(*url);
  });
  auto done = c.d->WaitLoginURL(base::Background(), *url);
  // Joined before the first assertion: ASSERT_TRUE returns on failure, and destroying a thread
  // that is still joinable ends the whole program.
  approve.join();
  ASSERT_TRUE(done) << done.error().String();
  EXPECT_EQ(*done, "") << c.log.All();
  auto second = LastRegister(srv);
  EXPECT_EQ(second.Followup, *url);
  // Both requests must carry the same key, since the approval belongs to the key of the first.
  EXPECT_EQ(second.NodeKey, first.NodeKey);
  EXPECT_EQ(c.d->GetPersist()->PrivateNodeKey.Public(), first.NodeKey);
  EXPECT_FALSE(c.log.Has(*url)) << c.log.All();
  EXPECT_TRUE(c.log.Has("authURL=true")) << c.log.All();
}

// Scripted register answers, each with the error (or outcome) it must give.
TEST(RegisterTest, AnswersAndErrors) {
  TestServer srv;
  std::function<void(base::http::ResponseWriter&, larkcfg::RegisterRequest&)> answer;
  std::vector<larkcfg::RegisterRequest> seen;
  std::mutex mu;
  srv.SetOverride([&](base::http::ResponseWriter& w, base::http::Request& r) {
    // Returning false leaves other paths, such as the key fetch, to the real test server.
    if (r.URL.Path != "/machine/register") return false;
    auto body = base::io::ReadAll(*r.Body);
    larkcfg::RegisterRequest req;
    // Unmarshal returns an error, so false here means that the request was read.
    EXPECT_FALSE(base::json::Unmarshal(*body, req));
    {
      // The handler runs on the server's side while the test thread also uses the list, hence the
      // lock.
      std::lock_guard l(mu);
      seen.push_back(req);
    }
    answer(w, req);
    return true;
  });
  auto reply = [](base::http::ResponseWriter& w, const larkcfg::RegisterResponse& resp) {
    w.WriteString(*base::json::Marshal(resp));
  };

  struct Case {
    std::string name;
    std::function<void(base::http::ResponseWriter&, larkcfg::RegisterRequest&)> answer;
    std::string wantErr;
  } cases[] = {
      {"server error",
       [&](auto& w, auto&) {
         larkcfg::RegisterResponse r;
         r.Error = "invalid auth key";
         reply(w, r);
       },
       "invalid auth key"},
      {"503 without Retry-After",
       [](auto& w, auto&) {
         w.WriteHeader(503);
         w.WriteString("  busy \n");
       },
       "register request: http 503: busy"},
      {"bad JSON", [](auto& w, auto&) { w.WriteString("{"); }, "register request: "},
      {"expired twice",
       [&](auto& w, auto&) {
         larkcfg::RegisterResponse r;
         r.NodeKeyExpired = true;
         reply(w, r);
       },
       "weird: regen=true but server says NodeKeyExpired: nodekey:"},
      {"rotation asked twice",
       [&](auto& w, auto&) {
         larkcfg::RegisterResponse r;
         r.NodeKeySignature = std::vector<uint8_t>{1, 2, 3};
         reply(w, r);
       },
       "server asked to regenerate the node key twice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The override calls through this variable, so setting it switches the one shared server to
    // the next case.
    answer = tc.answer;
    seen.clear();
    // A stored key makes the first attempt a refresh. Without it doLogin would make a new key at
    // once, and the checks on the key order below would mean nothing.
    types::key::NodePrivate current = types::key::NewNode();
    Client c(srv, [&](Options& o) { o.Persist.PrivateNodeKey = current; });
    auto url = c.d->TryLogin(base::Background(), 0);
    ASSERT_FALSE(url);
    // A substring match, as the messages end in parts that vary, such as the node key or the JSON
    // error.
    EXPECT_NE(url.error().String().find(tc.wantErr), std::string::npos) << url.error().String();
    EXPECT_EQ(c.d->GetPersist()->PrivateNodeKey.Public(), current.Public())
        << "a failure stores nothing";
    // An error text from the server is meant for the user, so it has to arrive as a vizerror.
    if (tc.name == "server error") {
      EXPECT_TRUE(util::vizerror::As(url.error()));
    }
    // Both answers ask for regeneration every time. doLoginOrRegen must stop after the second
    // request, whose key is new and whose old key is the stored one.
    if (tc.name == "expired twice" || tc.name == "rotation asked twice") {
      std::lock_guard l(mu);
      ASSERT_EQ(seen.size(), 2u) << "exactly one more attempt";
      EXPECT_EQ(seen[0].NodeKey, current.Public()) << "the first refreshes the current key";
      EXPECT_NE(seen[1].NodeKey, seen[0].NodeKey) << "the second makes a fresh key";
      EXPECT_EQ(seen[1].OldNodeKey, current.Public());
    }
  }

  // A rotation demand followed by a plain answer completes with the second key.
  int n = 0;
  // The first request gets a signature to rotate and each later one an empty answer, which counts
  // as success.
  answer = [&](auto& w, auto&) {
    larkcfg::RegisterResponse resp;
    if (n++ == 0) resp.NodeKeySignature = std::vector<uint8_t>{1, 2, 3};
    reply(w, resp);
  };
  seen.clear();
  types::key::NodePrivate current = types::key::NewNode();
  Client c(srv, [&](Options& o) { o.Persist.PrivateNodeKey = current; });
  auto url = c.d->TryLogin(base::Background(), 0);
  ASSERT_TRUE(url) << url.error().String();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(c.d->GetPersist()->PrivateNodeKey.Public(), seen[1].NodeKey);
  // The replaced key must be stored beside the new one, so that later requests can name it.
  EXPECT_EQ(c.d->GetPersist()->OldPrivateNodeKey.Public(), current.Public());
  // The bytes 1, 2, 3 are no valid signature, so re-signing fails; the login completes all the
  // same.
  EXPECT_TRUE(c.log.Has("Failed re-signing node-key signature")) << c.log.All();
}

// Rate limits: Retry-After in seconds and as an HTTP date (made by Python in all three forms),
// out-of-range waits replaced by 5 to 10 s.
TEST(RegisterTest, RateLimitWaits) {
  TestServer srv;
  std::string retryAfter;
  int status = 429;
  srv.SetOverride([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.URL.Path != "/machine/register") return false;
    // An empty string leaves the header out entirely, which tests the missing case and not an
    // empty value.
    if (!retryAfter.empty()) w.Header().Set("Retry-After", retryAfter);
    w.WriteHeader(status);
    w.WriteString("slow down\n");
    return true;
  });
  // Makes one login with a new Client and returns the wait found in the error. Zero stands for a
  // failed check and lies outside every range expected below.
  auto wait = [&](const std::string& value) -> base::Duration {
    retryAfter = value;
    Client c(srv);
    auto url = c.d->TryLogin(base::Background(), 0);
    EXPECT_FALSE(url);
    if (url) return base::Duration();
    EXPECT_TRUE(util::vizerror::As(url.error()));
    auto* rle = base::As<rateLimitError>(url.error());
    EXPECT_NE(rle, nullptr) << url.error().String();
    if (!rle) return base::Duration();
    EXPECT_EQ(rle->msg, "slow down");
    EXPECT_NE(url.error().String().find("node registration rate limited; will retry after"),
              std::string::npos);
    return rle->retryAfter;
  };
  EXPECT_EQ(wait("7"), 7 * base::Second);
  // One hour is the longest wait taken as given.
  EXPECT_EQ(wait("3600"), base::Hour);
  // Over an hour, zero, negative, not a date and missing: each must fall back to the random wait
  // from 5 s up to, but not including, 10 s.
  for (const std::string v : {"7200", "0", "-3", "soon", ""}) {
    base::Duration d = wait(v);
    EXPECT_GE(d, 5 * base::Second) << v;
    EXPECT_LT(d, 10 * base::Second) << v;
  }
  // Thirty seconds ahead. The date drops the fraction and time passes before it is parsed, so a
  // little under 30 s is expected. The lower bound of 25 s is also above the fallback range, so a
  // date that failed to parse cannot pass.
  const std::string when = "import time; t = time.time() + 30; ";
  for (const std::string form :
       {"import email.utils; print(email.utils.formatdate(t, usegmt=True))",
        "print(time.strftime(\"%A, %d-%b-%y %H:%M:%S GMT\", time.gmtime(t)))",
        "print(time.asctime(time.gmtime(t)))"}) {
    std::string date = Python(when + form);
    SCOPED_TRACE(date);
    base::Duration d = wait(date);
    EXPECT_GT(d, 25 * base::Second);
    EXPECT_LE(d, 31 * base::Second);
  }
  // The handler captures status by reference, so this changes its next answer.
  status = 503;
  EXPECT_EQ(wait("9"), 9 * base::Second) << "503 with Retry-After is a rate limit too";
}

// An empty BackendLogID fails before anything is registered, but after the keys were fetched.
TEST(RegisterTest, MissingBackendLogID) {
  TestServer srv;
  Client c(srv, [](Options& o) { o.Hostinfo->BackendLogID.clear(); });
  auto url = c.d->TryLogin(base::Background(), 0);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().String(), "hostinfo: BackendLogID missing");
  auto reqs = srv.Requests();
  // The single request shows that doLogin stops between fetching the server keys and opening the
  // noise connection.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /key");
}

}  // namespace
}  // namespace control::controlclient

namespace control::controlclient {
namespace {

// A login with an auth key that carries a credential sends the plain key and a node-key
// signature chaining the new node key to the credential.
TEST(RegisterTest, WrappedAuthKeySignsTheNodeKey) {
  TestServer srv;
  std::string plain = srv.ctl.CreateAuthKey();
  auto cred = base::crypto::Ed25519PrivateKey::Generate();
  const auto pub = cred.Public();
  const auto seed = cred.Seed();
  lka::NodeKeySignature credential;
  credential.SigKind = lka::SigCredential;
  credential.KeyID = std::vector<uint8_t>(32, 1);
  credential.WrappingPubkey.assign(pub.Bytes().begin(), pub.Bytes().end());
  // The private part is 64 bytes: the 32-byte seed followed by the 32-byte public key.
  std::vector<uint8_t> priv(seed.Bytes().begin(), seed.Bytes().end());
  priv.insert(priv.end(), pub.Bytes().begin(), pub.Bytes().end());
  // The wrapped form is the plain key, "--LL", the encoded credential, "-" and the encoded private
  // key. Standard base64 has no "-", so the delimiter is unambiguous.
  std::string wrapped = plain + "--LL" + base::Base64::RawStd.Encode(lka::Serialize(credential)) +
                        "-" + base::Base64::RawStd.Encode(priv);
  Client c(srv, [&](Options& o) { o.AuthKey = wrapped; });
  auto url = c.d->TryLogin(base::Background(), 0);
  ASSERT_TRUE(url && url->empty()) << (url ? "" : url.error().String());
  auto req = LastRegister(srv);
  ASSERT_TRUE(req.Auth);
  EXPECT_EQ(req.Auth->AuthKey, plain) << "the credential never leaves the node";
  ASSERT_TRUE(req.NodeKeySignature);
  auto sig = lka::Unserialize(*req.NodeKeySignature);
  ASSERT_TRUE(sig);
  // The signature sent is a rotation made with the credential's private key, not the credential
  // itself.
  EXPECT_EQ(sig->SigKind, lka::SigRotation);
  EXPECT_EQ(sig->Pubkey, req.NodeKey.MarshalBinary());
  EXPECT_FALSE(c.log.Has(base::Base64::RawStd.Encode(priv))) << c.log.All();
}

// A wrapped auth key whose credential does not decode fails the login with the reason: its
// text after "--LL" holds a private key, which is neither sent as the auth key nor logged.
TEST(RegisterTest, BrokenWrappedAuthKeyFailsWithoutSendingIt) {
  TestServer srv;
  const std::string plain = srv.ctl.CreateAuthKey();
  // Any 64 bytes will do, as both cases fail before the private key is used.
  const std::string priv = base::Base64::RawStd.Encode(std::vector<uint8_t>(64, 0x5a));
  struct Case {
    std::string key, err;
  } cases[] = {
      {plain + "--LL!!-" + priv,
       "decoding wrapped auth-key: signature decode: illegal base64 data at input byte 0"},
      {plain + "--LL" + priv, "decoding wrapped auth-key: did not find delimiter"},
  };
  // The first key fails on "!!", which is not base64. In the second the private key follows "--LL"
  // directly, so no "-" separates two parts.
  for (const auto& c : cases) {
    Client cl(srv, [&](Options& o) { o.AuthKey = c.key; });
    auto url = cl.d->TryLogin(base::Background(), 0);
    ASSERT_FALSE(url) << c.key;
    EXPECT_EQ(url.error().String(), c.err);
    // doLogin returns before it contacts the server, so normally there is nothing to go through;
    // the loop reports the leak if a request was sent after all.
    for (const auto& req : srv.Registers()) {
      ASSERT_TRUE(req.Auth);
      EXPECT_EQ(req.Auth->AuthKey.find(priv), std::string::npos) << "the private key was sent";
    }
    EXPECT_FALSE(cl.log.Has(priv)) << cl.log.All();
    // The reason must still be logged, so leaving out the key does not hide why the login failed.
    EXPECT_TRUE(cl.log.Has(c.err)) << cl.log.All();
  }
}

}  // namespace
}  // namespace control::controlclient
