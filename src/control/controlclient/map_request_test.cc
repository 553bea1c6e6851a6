/*
 * Checks the streaming map client end to end against a test control server, then the framing and
 * decoding layers beneath it. A Node logs a client in, a Poll runs its stream on a separate thread
 * and hands full maps to a Recorder, and the test thread waits for a map, log line, event or
 * counter before it checks results. Scripted answers replace the map endpoint for the error cases
 * and the silent stream. Callbacks arrive on other threads, so the lists they fill are guarded by
 * a mutex. The last tests pass raw bytes straight to readMapResponseMessage and decodeMapMessage.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/defer.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/testutil_test.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/eventbus.h"
#include "util/zstdframe/zstdframe.h"

namespace control::controlclient {
namespace {

using testutil::Eventually;
using testutil::LogSink;
using testutil::Metric;
using testutil::TestOptions;
using testutil::TestServer;

// Records the full maps a poll delivers.
class Recorder : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const types::netmap::NetworkMap> nm) override {
    std::lock_guard l(mu_);
    maps_.push_back(std::move(nm));
    cv_.notify_all();
  }
  // Waits (up to 10 s) for a map that satisfies pred.
  std::shared_ptr<const types::netmap::NetworkMap> WaitFor(
      const std::function<bool(const types::netmap::NetworkMap&)>& pred) {
    // The predicate runs over the whole history with mu_ held, so a map delivered before the call
    // still counts, and pred must not call back into the Recorder. If several maps match, the
    // newest wins. A timeout gives null, so callers assert before they dereference.
    std::unique_lock l(mu_);
    std::shared_ptr<const types::netmap::NetworkMap> found;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& m : maps_) {
        if (pred(*m)) found = m;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Oldest first and never trimmed, so a waiter that starts late misses nothing.
  std::vector<std::shared_ptr<const types::netmap::NetworkMap>> maps_;
};

// Keeps the last stored plan in memory. Both methods take the lock so that a poll can store on its
// thread while the test loads.
class DialPlanSlot : public ControlDialPlanner {
 public:
  std::shared_ptr<const larkcfg::ControlDialPlan> Load() override {
    std::lock_guard l(mu);
    return plan;
  }
  void Store(std::shared_ptr<const larkcfg::ControlDialPlan> p) override {
    std::lock_guard l(mu);
    plan = std::move(p);
  }
  std::mutex mu;
  std::shared_ptr<const larkcfg::ControlDialPlan> plan;
};

// A Direct logged in with an auth key.
struct Node {
  // log and mk are declared before d, so the Direct that was given a pointer to log is destroyed
  // first.
  LogSink log;
  types::key::MachinePrivate mk = types::key::NewMachine();
  std::unique_ptr<Direct> d;
  // mutate runs after the defaults and the auth key are set but before NewDirect, so it can
  // override any option.
  Node(TestServer& srv, const std::function<void(Options&)>& mutate = nullptr) {
    Options o = TestOptions(srv, mk, &log);
    o.AuthKey = srv.ctl.CreateAuthKey();
    if (mutate) mutate(o);
    auto r = Direct::NewDirect(o);
    EXPECT_TRUE(r);
    d = std::move(*r);
    // An empty URL means that the auth key was enough and no browser visit is needed.
    auto url = d->TryLogin(base::Background(), 0);
    EXPECT_TRUE(url && url->empty());
  }
};

// Runs a streaming poll on a thread until Stop.
struct Poll {
  Recorder rec;
  base::Context ctx;
  base::CancelFunc cancel;
  // Written by the thread; read it only after the join in Stop.
  base::Error err;
  std::thread t;
  // The thread captures this and refers to d, so a Poll must stay where it is and the Direct must
  // outlive it. The context is set before the thread starts, because the thread reads it at once.
  explicit Poll(Direct& d) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    t = std::thread([this, &d] { err = d.sendMapRequest(ctx, true, &rec); });
  }
  // Cancel comes first, since the join would otherwise wait on a stream that has no end of its
  // own.
  base::Error Stop() {
    cancel();
    t.join();
    return err;
  }
  // Covers tests that leave early through a failed ASSERT: destroying a std::thread that is still
  // joinable terminates the program.
  ~Poll() {
    if (t.joinable()) Stop();
  }
};

// A poll against the test service: the full map, a peer arriving as a delta, keep-alives, and
// the side requests riding in messages (browser URL once, dial plan, clock, version, automatic
// updates as bus events).
TEST(MapRequestTest, StreamFollowsDeltasAndSideRequests) {
  TestServer srv;
  // Three keep-alives then take about 150 ms, which keeps the wait below short.
  srv.ctl.KeepAliveInterval = 50 * base::Millisecond;
  auto bus = util::eventbus::New();
  // Declared before the node and the poll, so on every way out the bus is closed after both are
  // gone.
  base::Defer closeBus([&] { bus->Close(); });
  auto sub = bus->Client("test");
  // Guards times, autoUpdates, versions and opened, which the callbacks fill while the test thread
  // reads them.
  std::mutex mu;
  std::vector<ControlTime> times;
  std::vector<AutoUpdate> autoUpdates;
  std::vector<larkcfg::ClientVersion> versions;
  auto s1 = util::eventbus::SubscribeFunc<ControlTime>(sub, [&](ControlTime t) {
    std::lock_guard l(mu);
    times.push_back(t);
  });
  auto s2 = util::eventbus::SubscribeFunc<AutoUpdate>(sub, [&](AutoUpdate a) {
    std::lock_guard l(mu);
    autoUpdates.push_back(a);
  });
  auto s3 =
      util::eventbus::SubscribeFunc<larkcfg::ClientVersion>(sub, [&](larkcfg::ClientVersion v) {
        std::lock_guard l(mu);
        versions.push_back(v);
      });
  std::vector<std::string> opened;
  DialPlanSlot plans;
  Node a(srv, [&](Options& o) {
    o.Bus = bus;
    o.PopBrowserURL = [&](const std::string& u) {
      std::lock_guard l(mu);
      opened.push_back(u);
    };
    o.DialPlan = &plans;
  });
  // The counters are looked up by name alone and may already hold counts from other tests, so
  // later checks compare with these starting values.
  int64_t keepalives = Metric("controlclient_map_response_keepalive");
  int64_t deltas = Metric("controlclient_map_response_map_delta");

  Poll poll(*a.d);
  auto first = poll.rec.WaitFor([](const auto& nm) { return nm.SelfNode.Valid(); });
  ASSERT_TRUE(first) << a.log.All();
  EXPECT_TRUE(first->Peers.empty());
  EXPECT_EQ(a.d->GetPersist()->NodeID, first->SelfNode->StableID) << "the self node sets NodeID";

  Node b(srv);
  // Recorder implements only NetmapUpdater, so the session cannot pass it a delta. It rebuilds a
  // full map instead, which is why a delta message still shows up here as a map with one peer.
  auto withPeer = poll.rec.WaitFor([](const auto& nm) { return nm.Peers.size() == 1; });
  ASSERT_TRUE(withPeer) << a.log.All();
  EXPECT_GT(Metric("controlclient_map_response_map_delta"), deltas);

  auto nodes = srv.ctl.Nodes();
  types::key::MachinePublic am = a.mk.Public();
  larkcfg::MapResponse msg;
  msg.PopBrowserURL = "https://login.test.example/pop";
  msg.ControlTime = base::Time::Unix(1700000000, 0);
  msg.ClientVersion = larkcfg::ClientVersion{};
  msg.ClientVersion->LatestVersion = "9.9.9";
  msg.DeprecatedDefaultAutoUpdate.Set(true);
  msg.ControlDialPlan = larkcfg::ControlDialPlan{};
  msg.ControlDialPlan->Candidates = std::vector<larkcfg::ControlIPCandidate>{{}};
  (*msg.ControlDialPlan->Candidates)[0].IP = *base::netip::ParseAddr("192.0.2.7");
  msg.Node =
      first->SelfNode.get() ? std::optional<larkcfg::Node>(*first->SelfNode.get()) : std::nullopt;
  // Sent twice on purpose: the clock, version and update events must be published for both
  // messages, while the repeated URL must open the browser only once.
  ASSERT_TRUE(srv.ctl.PushMessage(am, msg));
  ASSERT_TRUE(srv.ctl.PushMessage(am, msg));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return autoUpdates.size() >= 2 && times.size() >= 2 && versions.size() >= 2;
  }));
  ASSERT_TRUE(
      Eventually([&] { return Metric("controlclient_map_response_keepalive") >= keepalives + 3; }));
  poll.Stop();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(opened, std::vector<std::string>{"https://login.test.example/pop"})
        << "the same URL opens the browser once";
    EXPECT_EQ(times[0].ClientID, a.d->ClientID());
    // One match is enough, so clock values from other messages do not fail the check.
    EXPECT_TRUE(std::any_of(times.begin(), times.end(), [](const ControlTime& t) {
      return t.Value.Equal(base::Time::Unix(1700000000, 0));
    }));
    EXPECT_TRUE(autoUpdates[0].Value);
    EXPECT_EQ(versions[0].LatestVersion, "9.9.9");
  }
  auto plan = plans.Load();
  ASSERT_TRUE(plan && plan->Candidates);
  EXPECT_EQ((*plan->Candidates)[0].IP.String(), "192.0.2.7");

  // What the poll asked for.
  for (const auto& n : srv.ctl.Nodes()) {
    // The server now knows two nodes; the machine key picks out the polling one.
    if (n.node.Machine != am) continue;
    EXPECT_EQ(n.lastMap().Version, 148);
    EXPECT_EQ(n.lastMap().Compress, "zstd");
    EXPECT_TRUE(n.lastMap().KeepAlive);
    EXPECT_TRUE(n.lastMap().Stream);
    EXPECT_FALSE(n.lastMap().OmitPeers);
  }

  // A lite update asks for no peers and no stream, and discards the answer.
  EXPECT_FALSE(a.d->sendMapRequest(base::Background(), false, nullptr));
  for (const auto& n : srv.ctl.Nodes()) {
    if (n.node.Machine != am) continue;
    EXPECT_FALSE(n.lastMap().Stream);
    EXPECT_TRUE(n.lastMap().OmitPeers);
  }
}

// Scripted map answers and the error each gives.
TEST(MapRequestTest, StreamErrors) {
  TestServer srv;
  std::function<void(base::http::ResponseWriter&)> answer;
  srv.SetOverride([&](base::http::ResponseWriter& w, base::http::Request& r) {
    // Other paths fall through to the normal handler, so the login in Node still works with the
    // override in place.
    if (r.URL.Path != "/machine/map") return false;
    answer(w);
    return true;
  });
  auto frame = [](const larkcfg::MapResponse& m) {
    return testing::coordserver::FrameMapResponse(m, true);
  };
  larkcfg::MapResponse noNode;
  noNode.Domain = "example";
  // want is the exact error text, or empty where any error will do. Sizes are little-endian: 01 00
  // 00 10 is 0x10000001 = 268435457, one more than the limit. Strings with zero bytes are built
  // with an explicit length, because a plain literal would be cut at the first zero.
  struct Case {
    std::string name;
    std::function<void(base::http::ResponseWriter&)> answer;
    std::string want;
  } cases[] = {
      {"first message without Node", [&](auto& w) { w.WriteString(frame(noNode)); },
       "initial MapResponse lacked node"},
      {"oversized frame", [](auto& w) { w.WriteString(std::string("\x01\x00\x00\x10", 4)); },
       "map response message size 268435457 exceeds max 268435456"},
      {"empty frame", [](auto& w) { w.WriteString(std::string(4, '\0')); }, ""},
      {"not zstd",
       [](auto& w) {
         w.WriteString(
             std::string("\x03\x00\x00\x00"
                         "abc",
                         7));
       },
       ""},
      {"server error",
       [](auto& w) {
         w.WriteHeader(500);
         w.WriteString("oops\n");
       },
       "initial fetch failed 500: oops"},
      {"rate limited",
       [](auto& w) {
         w.Header().Set("Retry-After", "7");
         w.WriteHeader(429);
       },
       "initial fetch failed 429: rate limited:  (retry after 7s)"},
  };
  Node n(srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    Recorder rec;
    base::Error err = n.d->sendMapRequest(base::Background(), true, &rec);
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.String(), c.want);
    }
    if (c.name == "rate limited") {
      // The error must also be found by type, with the wait taken from the Retry-After header.
      auto* rle = base::As<rateLimitError>(err);
      ASSERT_NE(rle, nullptr);
      EXPECT_EQ(rle->retryAfter, 7 * base::Second);
    }
  }
  // The log line spells Node with a capital, unlike the returned error, so this is a separate
  // check.
  EXPECT_TRUE(n.log.Has("initial MapResponse lacked Node"));

  // An unknown default-auto-update value is logged and publishes nothing; a later message
  // without Node is the session's business.
  larkcfg::MapResponse withCap;
  // Having a Node gets this message past the first-message check, so the second frame may lack
  // one.
  withCap.Node = larkcfg::Node{};
  withCap.Node->Name = "self.example.";
  withCap.Node->CapMap["default-auto-update"] =
      std::vector<base::json::RawMessage>{base::json::RawMessage("1")};
  answer = [&](auto& w) {
    w.WriteString(frame(withCap));
    w.WriteString(frame(noNode));
  };
  Recorder rec;
  base::Error err = n.d->sendMapRequest(base::Background(), true, &rec);
  // The handler returns after two frames, so a plain EOF shows that neither message ended the poll
  // by itself.
  EXPECT_TRUE(base::Is(err, base::io::ErrEOF)) << err.String();
  EXPECT_TRUE(n.log.Has("netmap: [unexpected] unknown default-auto-update in CapMap: \"1\""))
      << n.log.All();
}

// No message for 120 s cancels the request; the clock is the client's own.
TEST(MapRequestTest, WatchdogCancelsASilentStream) {
  TestServer srv;
  base::FakeClock clock;
  srv.SetOverride([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.URL.Path != "/machine/map") return false;
    // The header is flushed so that the client starts to read a body that never comes. The 20 s
    // wait below only bounds the handler if the request is not cancelled.
    w.WriteHeader(200);
    w.Flush();
    r.Context().WaitFor(20 * base::Second);
    return true;
  });
  Node n(srv, [&](Options& o) { o.Clock = &clock; });
  Recorder rec;
  base::Error err;
  std::thread t([&] { err = n.d->sendMapRequest(base::Background(), true, &rec); });
  ASSERT_TRUE(Eventually([&] { return n.log.Has("PollNetMap: stream=true"); }));
  ASSERT_TRUE(clock.BlockUntil(1));
  // The answer's header arrives; the watchdog is then reset for the first message.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 119 s is just inside the limit, and the 2 s added later make 121 s. Both steps are on the fake
  // clock, so little real time passes.
  clock.Advance(119 * base::Second);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(n.log.Has("map response long-poll timed out!"));
  clock.Advance(2 * base::Second);
  t.join();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.String();
  EXPECT_TRUE(n.log.Has("map response long-poll timed out!"));
}

// A message is a four-byte little-endian length followed by that many bytes. The first reader
// holds 4 + 3 + 4 = 11 bytes, and each call goes on where the last one stopped.
TEST(ReadMapResponseMessageTest, Framing) {
  std::string buf;
  base::io::StringReader ok(
      std::string("\x03\x00\x00\x00"
                  "abc"
                  "\x00\x00\x00\x00",
                  11));
  auto m = readMapResponseMessage(ok, buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "abc");
  m = readMapResponseMessage(ok, buf);
  ASSERT_TRUE(m);
  // A zero length is a valid empty message, not the end of the stream.
  EXPECT_EQ(*m, "");
  m = readMapResponseMessage(ok, buf);
  // Ending exactly between frames is a plain EOF; ending inside a header or body is an unexpected
  // one.
  EXPECT_TRUE(!m && base::Is(m.error(), base::io::ErrEOF));

  // The largest size is accepted (and read as far as the stream goes).
  base::io::StringReader maxSize(std::string("\x00\x00\x00\x10", 4) + std::string(1000, 'x'));
  m = readMapResponseMessage(maxSize, buf);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::io::ErrUnexpectedEOF)) << m.error().String();
  base::io::StringReader shortHeader(std::string("\x01\x00", 2));
  m = readMapResponseMessage(shortHeader, buf);
  EXPECT_TRUE(!m && base::Is(m.error(), base::io::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace control::controlclient

namespace control::controlclient {
namespace {

// Compresses s with the zstd command-line tool, which must be installed. s stands inside single
// quotes in a shell command, so it must not contain one; the %s format keeps percent signs and
// backslashes literal.
std::string Zstd(const std::string& s) {
  std::string out;
  FILE* p = popen(("printf '%s' '" + s + "' | zstd -q -c").c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Only a byte-exact plain keep-alive is remembered; a remembered payload is a keep-alive without
// decompression; one with extra white space is decoded every time.
TEST(DecodeMapMessageTest, KeepAliveShortcut) {
  // This is the memory between calls: the compressed bytes of the known keep-alive, owned by the
  // caller and empty until one is seen.
  std::string keepAliveZ;
  const std::string spaced = Zstd("{ \"KeepAlive\": true }");
  larkcfg::MapResponse r1;
  ASSERT_FALSE(decodeMapMessage(keepAliveZ, spaced, r1));
  EXPECT_TRUE(r1.KeepAlive);
  EXPECT_TRUE(keepAliveZ.empty());
  const std::string plain = Zstd("{\"KeepAlive\":true}");
  larkcfg::MapResponse r2;
  ASSERT_FALSE(decodeMapMessage(keepAliveZ, plain, r2));
  EXPECT_EQ(keepAliveZ, plain);
  larkcfg::MapResponse r3;
  ASSERT_FALSE(decodeMapMessage(keepAliveZ, plain, r3));
  EXPECT_TRUE(r3.KeepAlive);
  larkcfg::MapResponse r4;
  // A payload that decompresses but does not fit the fields gets the "response: " prefix. The size
  // cap below fails without it, so the prefix tells the two stages apart.
  base::Error err = decodeMapMessage(keepAliveZ, Zstd("{\"Peers\":7}"), r4);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.String().starts_with("response: ")) << err.String();
  EXPECT_TRUE(decodeMapMessage(keepAliveZ, "", r4)) << "an empty payload does not decode";
  // The decoded size is capped.
  err = decodeMapMessage(keepAliveZ, Zstd(std::string(4096, ' ') + "{}"), r4, 10);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.String().starts_with("response: ")) << err.String();
}

// A hostile server's map messages end in an error, never in an exception or a large
// allocation: a frame header that names a huge size, nesting beyond the decoder's depth,
// numbers no field holds and values of the wrong type.
TEST(DecodeMapMessageTest, HostileMessagesAreErrors) {
  // A zstd frame whose header names 2^60 bytes of content, then ends.
  const std::string lyingSize("\x28\xb5\x2f\xfd\xe0\x00\x00\x00\x00\x00\x00\x00\x10", 13);
  // lyingSize is written by hand because the tool would produce a truthful header. The oversized
  // ID is far beyond the int64 maximum of about 9.2e18, and an IPv4 prefix has at most 32 bits, so
  // /99 cannot parse.
  const struct {
    std::string name, payload;
  } cases[] = {
      {"a frame that names 2^60 bytes", lyingSize},
      {"nested 100000 deep", Zstd("{\"Peers\":" + std::string(100000, '[') + "}")},
      {"an ID beyond int64", Zstd("{\"Node\":{\"ID\":99999999999999999999999}}")},
      {"a number with a huge exponent", Zstd("{\"Node\":{\"ID\":1e999999999}}")},
      {"a string where a list goes", Zstd("{\"Peers\":\"x\"}")},
      {"a list where a key goes", Zstd("{\"Node\":{\"Key\":[1]}}")},
      {"a bad key text", Zstd("{\"Node\":{\"Key\":\"nodekey:zz\"}}")},
      {"a bad prefix", Zstd("{\"Node\":{\"Addresses\":[\"10.0.0.1/99\"]}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so no remembered keep-alive or half-filled response carries over.
    std::string keepAliveZ;
    larkcfg::MapResponse r;
    EXPECT_TRUE(decodeMapMessage(keepAliveZ, c.payload, r, 22));
  }
}

}  // namespace
}  // namespace control::controlclient
