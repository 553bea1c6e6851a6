/*
 * Runs Direct against a TestServer inside the test process: option checks, the server-key fetch,
 * the change reports of the setters, the body cap of decode and the sharing of one Noise client.
 * The tests take a full set of Options from TestOptions and alter single fields before calling
 * NewDirect. What the server answers is set through keyHandler or SetOverride, which must be in
 * place before the request is made. Two tests clear NoiseTestClient so that the login depends on
 * the fetched Noise key.
 */
#include "control/controlclient/direct.h"

#include <gtest/gtest.h>

#include <thread>

#include "control/controlclient/direct_internal.h"
#include "control/controlclient/testutil_test.h"

namespace control::controlclient {
namespace {

using testutil::LogSink;
using testutil::TestOptions;
using testutil::TestServer;

// Each case breaks one field of an otherwise complete Options, so the exact error text ties the
// failure to that field's check.
TEST(NewDirectTest, RequiredOptions) {
  TestServer srv;
  auto mk = types::key::NewMachine();
  // Has no monitor set. Its address is not null, so the last case gets past the "no Dialer" check
  // and reaches the NetMon one.
  net::lkdial::Dialer noMon;
  struct Case {
    std::function<void(Options&)> mutate;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.ServerURL.clear(); }, "controlclient.New: no server URL specified"},
      {[](Options& o) { o.GetMachinePrivateKey = nullptr; },
       "controlclient.New: no GetMachinePrivateKey specified"},
      {[](Options& o) { o.Dialer = nullptr; }, "controlclient.New: no Dialer specified"},
      {[&](Options& o) { o.Dialer = &noMon; }, "controlclient.New: Dialer has nil NetMon"},
  };
  for (const auto& c : cases) {
    Options o = TestOptions(srv, mk, nullptr);
    c.mutate(o);
    auto d = Direct::NewDirect(o);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().String(), c.want);
  }
  auto a = Direct::NewDirect(TestOptions(srv, mk, nullptr));
  auto b = Direct::NewDirect(TestOptions(srv, mk, nullptr));
  ASSERT_TRUE(a && b);
  // Compared with the first client's number, not with a constant, since clients made earlier in
  // the process may have taken numbers already.
  EXPECT_EQ((*b)->ClientID(), (*a)->ClientID() + 1) << "client numbers count up";
}

// The key fetch: a JSON answer, a bare legacy key (too old a server), an answer over the 64 KiB
// cap, a failed status and garbage. Trailing slashes of the server URL never reach the path.
TEST(LoadServerPubKeysTest, Answers) {
  TestServer srv;
  auto mk = types::key::NewMachine();
  auto legacy = types::key::NewMachine().Public();
  auto noise = types::key::NewMachine().Public();
  // The third body is 65536 spaces and an "x", 65537 bytes, one more than kMaxKeyAnswer. The
  // fourth is valid JSON, so only its status can make it fail.
  struct Case {
    int status;
    std::string body;
    // Matched as a substring, so the JSON library's exact wording does not matter.
    std::string wantErr;  // empty: success
    bool wantNoiseKey;
  } cases[] = {
      {200,
       base::Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})", legacy.String(),
                     noise.String()),
       "", true},
      {200, base::HexEncode(legacy.UntypedBytes()) + "\n", "", false},
      {200, std::string(64 << 10, ' ') + "x", "fetch control key response: ", false},
      {500, "{}", "fetch control key: 500 Internal Server Error", false},
      {200, "not a key", "json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // Refers to c of this pass, so it must be replaced before a later request; the next pass and
    // the login check below do so.
    srv.keyHandler = [&](base::http::ResponseWriter& w, base::http::Request&) {
      w.WriteHeader(c.status);
      w.WriteString(c.body);
    };
    Options o = TestOptions(srv, mk, nullptr);
    o.ServerURL += "///";
    auto d = Direct::NewDirect(o);
    ASSERT_TRUE(d);
    auto keys = (*d)->loadServerPubKeys(base::Background(), *srv.PlainClient(), (*d)->serverURL());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(keys) << keys.error().String();
      EXPECT_EQ(keys->LegacyPublicKey, legacy);
      // A bare legacy key succeeds too, but leaves PublicKey zero.
      EXPECT_EQ(keys->PublicKey.IsZero(), !c.wantNoiseKey);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_NE(keys.error().String().find(c.wantErr), std::string::npos) << keys.error().String();
    }
  }
  auto q = srv.keyQueries;
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0], "v=148");
  for (const auto& r : srv.Requests()) EXPECT_EQ(r, "GET /key");

  // A bare legacy key makes the login fail for want of a Noise key.
  srv.keyHandler = [&](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteString(base::HexEncode(legacy.UntypedBytes()));
  };
  Options o = TestOptions(srv, mk, nullptr);
  o.NoiseTestClient = nullptr;
  auto d = Direct::NewDirect(o);
  ASSERT_TRUE(d);
  auto url = (*d)->TryLogin(base::Background(), 0);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().String(), "control server is too old; no noise key");
}

// Each setter is called twice with the same value: the first call stores it and returns true, the
// second finds no difference and returns false.
TEST(DirectTest, SettersReportChangesOnce) {
  TestServer srv;
  auto d = Direct::NewDirect(TestOptions(srv, types::key::NewMachine(), nullptr));
  ASSERT_TRUE(d);
  larkcfg::Hostinfo hi;
  hi.Hostname = "other";
  hi.BackendLogID = "x";
  EXPECT_TRUE((*d)->SetHostinfo(&hi));
  EXPECT_FALSE((*d)->SetHostinfo(&hi));
  hi.NetInfo = larkcfg::NetInfo{};
  hi.NetInfo->PreferredVARU = larkcfg::VARURegionID(3);
  EXPECT_FALSE((*d)->SetHostinfo(&hi)) << "descriptions differing only in NetInfo are equal";
  // Still true, so the SetHostinfo call above did not take over the NetInfo it was handed.
  EXPECT_TRUE((*d)->SetNetInfo(&*hi.NetInfo));
  EXPECT_FALSE((*d)->SetNetInfo(&*hi.NetInfo));
  EXPECT_TRUE((*d)->SetLKAHead("head"));
  EXPECT_FALSE((*d)->SetLKAHead("head"));
  EXPECT_TRUE((*d)->SetIPForwardingBroken(true));
  EXPECT_FALSE((*d)->SetIPForwardingBroken(true));
  std::vector<larkcfg::Endpoint> eps{
      {*base::netip::ParseAddrPort("192.0.2.1:41641"), larkcfg::EndpointLocal}};
  EXPECT_TRUE((*d)->newEndpoints(eps));
  EXPECT_FALSE((*d)->newEndpoints(eps));
  eps[0].Type = larkcfg::EndpointSTUN;
  EXPECT_TRUE((*d)->newEndpoints(eps)) << "the type counts";
  // The death checks run the statement in a child process, so d stays usable here.
  EXPECT_DEATH((*d)->SetHostinfo(nullptr), "nil Hostinfo");
  EXPECT_DEATH((*d)->SetNetInfo(nullptr), "nil NetInfo");
}

// decode reads at most 1 MiB of a body, so a longer answer is a JSON error.
TEST(DirectTest, DecodeCapsTheBody) {
  TestServer srv;
  srv.SetOverride([](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.URL.Path != "/big") return false;
    // The whole document is valid JSON, with a string of 2 MiB. Cut at 1 MiB, that string is never
    // closed, so the error comes from parsing and not from the read.
    w.WriteString("{\"Error\":\"" + std::string(2 << 20, 'a') + "\"}");
    return true;
  });
  auto res = srv.PlainClient()->Get(base::Background(), srv.URL() + "/big");
  ASSERT_TRUE(res);
  larkcfg::RegisterResponse resp;
  base::Error err = decode(*res, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("json"), std::string::npos) << err.String();
}

}  // namespace
}  // namespace control::controlclient

namespace control::controlclient {
namespace {

// Concurrent first uses create one Noise client, which later calls share.
TEST(DirectTest, OneNoiseClient) {
  TestServer srv;
  LogSink log;
  Options o = TestOptions(srv, types::key::NewMachine(), &log);
  o.NoiseTestClient = nullptr;
  auto d = *Direct::NewDirect(o);
  // No login has fetched the server's keys yet, so there is nothing to build a client from.
  EXPECT_EQ(d->getNoiseClient().error().String(), "zero serverNoiseKey");
  // The test server speaks no Noise: the logins end at their deadline, after the client exists.
  auto login = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300 * base::Millisecond);
    (void)d->TryLogin(ctx, 0);
    cancel();
  };
  std::thread a(login);
  std::thread b(login);
  a.join();
  b.join();
  auto c1 = d->getNoiseClient();
  auto c2 = d->getNoiseClient();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(*c1, *c2);
  // Equal results above would not reveal a second client that was created in the race and then
  // dropped, so the creations are counted in the log.
  std::string all = log.All();
  size_t n = 0;
  for (size_t at = all.find("creating new noise client"); at != std::string::npos;
       at = all.find("creating new noise client", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 1u) << all;
  EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace control::controlclient
