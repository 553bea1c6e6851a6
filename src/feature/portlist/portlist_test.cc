#include "feature/portlist/portlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

// The host's notification record; these tests never send one, and the stand-in lets the fake
// host below be defined.
namespace vav {
struct Notify {};
}  // namespace vav

namespace feature::portlist {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr base::Duration kWait = 10 * base::Second;  // a deadlock fails the test after this

// A counter that tests can wait on.
class Counter {
 public:
  void Inc() {
    std::lock_guard lk(mu_);
    n_++;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lk(mu_);
    return n_;
  }
  // Waits until the count reaches n; false on timeout.
  bool WaitFor(int n, base::Duration timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::nanoseconds(timeout.Nanoseconds()),
                        [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Each service as "proto port description".
std::vector<std::string> Texts(const ipnlocal::PortlistServices& list) {
  std::vector<std::string> out;
  for (const larkcfg::Service& s : list) {
    out.push_back(s.Proto + " " + std::to_string(s.Port) + " " + s.Description);
  }
  return out;
}

net::netstat::Entry Listen(const char* addrport, std::string module) {
  net::netstat::Entry e;
  e.Local = *base::netip::ParseAddrPort(addrport);
  e.State = "LISTEN";
  e.Pid = 100;
  e.OSMetadata =
      net::netstat::OSMetadata([module]() -> base::Result<std::string> { return module; });
  return e;
}

// The TCP table the poller reads; the test rewrites it between polls.
class FakeTable {
 public:
  void Set(std::vector<net::netstat::Entry> entries, int failures = 0) {
    std::lock_guard lk(mu_);
    t_.Entries = std::move(entries);
    failures_ = failures;
  }
  ::portlist::windowsImpl::TableFunc Func() {
    return [this]() -> base::Result<net::netstat::Table> {
      base::Result<net::netstat::Table> r;
      {
        std::lock_guard lk(mu_);
        if (failures_ > 0) {
          failures_--;
          r = base::Unexpected(base::NewError("table read failed"));
        } else {
          r = t_;
        }
      }
      reads.Inc();
      return r;
    };
  }
  Counter reads;

 private:
  std::mutex mu_;
  net::netstat::Table t_;
  int failures_ = 0;
};

class FakeNode : public ipnext::NodeBackend {
 public:
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>&) override {
    return base;
  }
  bool CollectServices() override {
    bool v = collect.load();
    asked.Inc();
    return v;
  }
  larkcfg::VARUMapView VARUMap() override { return {}; }
  std::string PeerAPIBase(const larkcfg::NodeView&) override { return ""; }
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr) override { return {}; }
  bool PeerHasCap(const larkcfg::NodeView&, std::string_view) override { return false; }
  bool PeerHasPeerAPI(const larkcfg::NodeView&) override { return false; }
  std::vector<larkcfg::NodeView> Peers() override { return {}; }
  larkcfg::NodeView Self() override { return {}; }

  std::atomic<bool> collect{false};
  Counter asked;  // CollectServices calls
};

vav::PrefsView PrefsWithShields(bool up) {
  auto p = std::make_shared<vav::Prefs>();
  p->ShieldsUp = up;
  return vav::PrefsView(std::move(p));
}

class FakeProfiles : public ipnext::ProfileServices {
 public:
  vav::PrefsView CurrentPrefs() override { return prefs; }
  std::pair<vav::LoginProfileView, vav::PrefsView> CurrentProfileState() override {
    return {vav::LoginProfileView(), prefs};
  }
  void SwitchToBestProfileAsync(std::string) override {}
  vav::PrefsView prefs;
};

class FakeExtensions : public ipnext::ExtensionServices {
 public:
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view) override {
    return nullptr;
  }
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>&) override {
    return false;
  }
};

class FakeHost : public ipnext::Host {
 public:
  ipnext::AuditLogFunc AuditLogger() override { return {}; }
  void AuthReconfigAsync() override {}
  ipnext::ExtensionServices& Extensions() override { return exts; }
  ipnext::Hooks& Hooks() override { return hooks; }
  ipnext::NodeBackend& NodeBackend() override { return node; }
  ipnext::ProfileServices& Profiles() override { return profiles; }
  void SendNotifyAsync(vav::Notify) override {}

  // Runs the backend's self-change callbacks, as after a new network map.
  void SelfChanged() {
    for (const auto& f : hooks.OnSelfChange) f(larkcfg::NodeView());
  }
  // Runs the profile callbacks with new preferences.
  void PrefsChanged(bool shieldsUp) {
    profiles.prefs = PrefsWithShields(shieldsUp);
    for (const auto& f : hooks.ProfileStateChange) f(vav::LoginProfileView(), profiles.prefs, true);
  }
  // The ShouldUploadServices answer, or nullopt when the hook is not installed.
  std::optional<bool> ShouldUpload() {
    auto f = hooks.ShouldUploadServices.GetOk();
    if (!f) return std::nullopt;
    return (*f)();
  }

  FakeExtensions exts;
  ipnext::Hooks hooks;
  FakeNode node;
  FakeProfiles profiles;
};

class FakeBackend : public ipnext::SafeBackend {
 public:
  FakeBackend() : sys(lkd::NewSystem()) {}
  // The bus's router and clients refer to one another: only Close ends them.
  ~FakeBackend() override { sys->Bus.Get()->Close(); }
  base::Clock& Clock() override { return clock; }
  lkd::System* Sys() override { return sys.get(); }
  std::string LarkspireVarRoot() override { return ""; }

  base::FakeClock clock;
  std::shared_ptr<lkd::System> sys;
};

// The extension on fakes, with a subscriber collecting the published services.
class PortlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = backend_.sys->Bus.Get()->Client("backend");
    events_ = util::eventbus::SubscribeFunc<ipnlocal::PortlistServices>(
        sub_, [this](ipnlocal::PortlistServices s) {
          {
            std::lock_guard lk(mu_);
            got_.push_back(std::move(s));
          }
          published_.Inc();
        });
    ext_ = std::make_unique<Extension>(
        [this](std::string_view format, std::span<const types::logger::Arg> args) {
          std::lock_guard lk(mu_);
          logs_.push_back(types::logger::FormatLine(format, args));
        },
        backend_, table_.Func());
  }
  void TearDown() override {
    if (started_) {
      EXPECT_FALSE(ext_->Shutdown());
    }
    ext_.reset();
    sub_->Close();
  }

  void Start(bool shieldsUp, bool collect) {
    host_.profiles.prefs = PrefsWithShields(shieldsUp);
    host_.node.collect = collect;
    ASSERT_FALSE(ext_->Init(host_));
    started_ = true;
    // The poll task has armed its ticker and is about to wait.
    ASSERT_TRUE(backend_.clock.BlockUntil(1, kWait));
  }

  // Turns CollectServices on as a new network map would. A wake-up is lost when the task is not
  // waiting at that moment, so this retries until the task has seen it.
  void TurnCollectOn() {
    int asked = host_.node.asked.Get();
    for (int attempt = 0; attempt < 100; attempt++) {
      host_.node.collect = true;
      host_.SelfChanged();
      asked++;  // our own re-evaluation
      if (host_.node.asked.WaitFor(asked + 1, 50 * base::Millisecond)) return;
      host_.node.collect = false;
      host_.SelfChanged();
      asked = host_.node.asked.Get();
    }
    FAIL() << "the poll task never woke";
  }

  // Advances one poll interval and waits until the task has handled the tick.
  void Tick() {
    int asked = host_.node.asked.Get();
    backend_.clock.Advance(::portlist::PollInterval());
    ASSERT_TRUE(host_.node.asked.WaitFor(asked + 1)) << "tick not handled";
  }

  std::vector<ipnlocal::PortlistServices> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  FakeBackend backend_;
  FakeHost host_;
  FakeTable table_;
  std::unique_ptr<Extension> ext_;
  bool started_ = false;
  Counter published_;

 private:
  std::shared_ptr<util::eventbus::Client> sub_;
  std::shared_ptr<util::eventbus::SubscriberFunc<ipnlocal::PortlistServices>> events_;
  std::mutex mu_;  // guards got_ and logs_
  std::vector<ipnlocal::PortlistServices> got_;
  std::vector<std::string> logs_;
};

TEST(Registration, FeatureAndExtension) {
  EXPECT_TRUE(feature::IsRegistered("portlist"));
  std::vector<std::string> names;
  for (const ipnext::Definition* d : ipnext::Extensions()) names.push_back(d->Name());
  EXPECT_THAT(names, ::testing::Contains("portlist"));
}

TEST(Filter, AdvertisedServices) {
  struct Case {
    std::string proto;
    uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"tcp", 22, true},         {"tcp", 80, true},
      {"tcp", 443, true},        {"tcp", 3389, true},
      {"tcp", 5900, true},       {"tcp", 8000, true},
      {"tcp", 8080, true},       {"tcp", 8443, true},
      {"tcp", 8888, true},       {"tcp", 32400, true},
      {"tcp", 12345, false},     {"tcp", 0, false},
      {"udp", 22, false},        {"peerapi4", 1, true},
      {"peerapi6", 60000, true}, {"peerapi-dns-proxy", 1, true},
      {"egg", 80, false},        {"TCP", 22, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldAdvertise({c.proto, c.port, ""}), c.want) << c.proto << " " << c.port;
  }
}

TEST(Backoff, DoublesFromTwoIntervalsToFiveMinutes) {
  EXPECT_EQ(PollBackoff(1), 10 * base::Second);
  EXPECT_EQ(PollBackoff(2), 20 * base::Second);
  EXPECT_EQ(PollBackoff(5), 160 * base::Second);
  EXPECT_EQ(PollBackoff(6), 5 * base::Minute);
  EXPECT_EQ(PollBackoff(1000), 5 * base::Minute);
}

TEST(Event, BusNameAndJSON) {
  EXPECT_EQ(util::eventbus::EventType::Of<ipnlocal::PortlistServices>().String(),
            "ipnlocal.PortlistServices");
  EXPECT_EQ(*base::json::Marshal(ipnlocal::PortlistServices{}), "[]");
  ipnlocal::PortlistServices s{{"tcp", 22, "sshd"}, {"tcp", 80, ""}};
  EXPECT_EQ(*base::json::Marshal(s),
            R"([{"Proto":"tcp","Port":22,"Description":"sshd"},{"Proto":"tcp","Port":80}])");
}

TEST_F(PortlistTest, ShieldsUpNeverPolls) {
  table_.Set({Listen("0.0.0.0:22", "sshd")});
  Start(/*shieldsUp=*/true, /*collect=*/true);
  EXPECT_EQ(host_.ShouldUpload(), false);
  host_.SelfChanged();
  for (int i = 0; i < 3; i++) Tick();
  EXPECT_EQ(table_.reads.Get(), 0);
  EXPECT_EQ(host_.ShouldUpload(), false);

  // Lowering the shields allows uploads and polls.
  host_.PrefsChanged(false);
  EXPECT_EQ(host_.ShouldUpload(), true);
  Tick();
  ASSERT_TRUE(published_.WaitFor(1));
  EXPECT_THAT(Texts(Got()[0]), ElementsAre("tcp 22 sshd"));
}

TEST_F(PortlistTest, CollectServicesPollsAtOnce) {
  table_.Set({Listen("0.0.0.0:12345", "app"), Listen("127.0.0.1:22", "local-only")});
  Start(false, false);
  EXPECT_EQ(host_.ShouldUpload(), false);
  TurnCollectOn();
  EXPECT_EQ(host_.ShouldUpload(), true);
  // A listener was found, though the filter drops it: an empty list is published.
  ASSERT_TRUE(published_.WaitFor(1));
  EXPECT_EQ(table_.reads.Get(), 1);
  EXPECT_THAT(Got()[0], IsEmpty());

  // Unchanged lists publish nothing.
  Tick();
  Tick();
  ASSERT_TRUE(table_.reads.WaitFor(3));
  EXPECT_EQ(published_.Get(), 1);

  // Services keep their process name as description and lose the process id.
  table_.Set(
      {Listen("0.0.0.0:12345", "app"), Listen("[::]:443", "web"), Listen("0.0.0.0:22", "sshd")});
  Tick();
  ASSERT_TRUE(published_.WaitFor(2));
  EXPECT_THAT(Texts(Got()[1]), ElementsAre("tcp 22 sshd", "tcp 443 web"));
}

TEST_F(PortlistTest, FirstEmptyPollPublishesNothing) {
  Start(false, true);
  EXPECT_EQ(host_.ShouldUpload(), true);
  Tick();
  ASSERT_TRUE(table_.reads.WaitFor(1));
  Tick();
  ASSERT_TRUE(table_.reads.WaitFor(2));
  EXPECT_EQ(published_.Get(), 0);
}

TEST_F(PortlistTest, NewUninterestingListenerPublishesWithoutIt) {
  table_.Set({Listen("0.0.0.0:80", "web")});
  Start(false, true);
  Tick();
  ASSERT_TRUE(published_.WaitFor(1));
  table_.Set({Listen("0.0.0.0:80", "web"), Listen("0.0.0.0:12345", "new")});
  Tick();
  ASSERT_TRUE(published_.WaitFor(2));
  EXPECT_THAT(Texts(Got()[1]), ElementsAre("tcp 80 web"));
}

TEST_F(PortlistTest, PollErrorsBackOffAndRecover) {
  table_.Set({Listen("0.0.0.0:22", "sshd")}, /*failures=*/3);
  Start(false, true);
  // Failures at ticks 1, 3 (10 s later) and 7 (20 s later); the poll at tick 15 (40 s later)
  // succeeds and publishes.
  const int pollAt[] = {1, 3, 7, 15};
  int reads = 0;
  for (int tick = 1; tick <= 15; tick++) {
    Tick();
    if (std::find(std::begin(pollAt), std::end(pollAt), tick) != std::end(pollAt)) reads++;
    ASSERT_TRUE(table_.reads.WaitFor(reads));
    EXPECT_EQ(table_.reads.Get(), reads) << "tick " << tick;
  }
  ASSERT_TRUE(published_.WaitFor(1));
  EXPECT_THAT(Texts(Got()[0]), ElementsAre("tcp 22 sshd"));
  EXPECT_THAT(Logs(),
              ElementsAre("portlist: Poll: table read failed", "portlist: Poll: table read failed",
                          "portlist: Poll: table read failed"));

  // A success resets the backoff: the next failure waits two intervals again.
  table_.Set({Listen("0.0.0.0:22", "sshd"), Listen("0.0.0.0:80", "web")}, 1);
  Tick();  // fails
  ASSERT_TRUE(table_.reads.WaitFor(reads + 1));
  Tick();
  Tick();  // retried and published
  ASSERT_TRUE(published_.WaitFor(2));
  EXPECT_EQ(table_.reads.Get(), reads + 2);
}

TEST_F(PortlistTest, DisabledPollerEndsTheTask) {
  envknob::Setenv("LK_DEBUG_DISABLE_PORTLIST", "true");
  Start(false, true);
  backend_.clock.Advance(::portlist::PollInterval());
  // The task stops its ticker on the way out.
  for (int i = 0; i < 1000 && backend_.clock.Armed() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  envknob::Setenv("LK_DEBUG_DISABLE_PORTLIST", "");
  EXPECT_EQ(backend_.clock.Armed(), 0u);
  EXPECT_THAT(Logs(), ElementsAre("portlist: Poll: error initializing poller: portlist disabled "
                                  "by envknob"));
  EXPECT_EQ(table_.reads.Get(), 0);
}

TEST_F(PortlistTest, KnobOffSkipsAndInstallsNothing) {
  envknob::Setenv("LK_PORTLIST", "false");
  base::Error err = ext_->Init(host_);
  envknob::Setenv("LK_PORTLIST", "");
  EXPECT_TRUE(base::Is(err, ipnext::ErrSkipExtension)) << err.String();
  EXPECT_EQ(host_.ShouldUpload(), std::nullopt);
  EXPECT_EQ(host_.hooks.ProfileStateChange.size(), 0u);
  EXPECT_EQ(host_.hooks.OnSelfChange.size(), 0u);
  EXPECT_EQ(backend_.clock.Armed(), 0u);
}

TEST_F(PortlistTest, ShutdownEndsTheTask) {
  table_.Set({Listen("0.0.0.0:22", "sshd")});
  Start(false, true);
  Tick();
  ASSERT_TRUE(published_.WaitFor(1));
  EXPECT_FALSE(ext_->Shutdown());
  started_ = false;
  // The task is gone: its ticker is stopped and a wake-up finds no one.
  EXPECT_EQ(backend_.clock.Armed(), 0u);
  host_.PrefsChanged(true);
  host_.PrefsChanged(false);
}

}  // namespace
}  // namespace feature::portlist
