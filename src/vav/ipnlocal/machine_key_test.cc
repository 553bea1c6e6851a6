#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/state_fakes_test.h"

namespace ipnlocal {
namespace {

using coretest::Watcher;

using TestActor = statetest::AccountActor;

TEST(MachineKey, MadeOnceAndStored) {
  LocalBackend b({});
  auto& store = CoreTestPeer::Store(b);
  ASSERT_EQ(CoreTestPeer::InitMachineKey(b), nullptr);
  auto stored = store.ReadState(kMachineKeyStateKey);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("privkey:"));
  EXPECT_EQ(stored->size(), 8u + 64u);
  EXPECT_EQ(*stored, b.machinePrivateKey().MarshalText());
  // The second call finds the key in memory and leaves the store alone.
  ASSERT_EQ(store.WriteState(kMachineKeyStateKey, std::nullopt), nullptr);
  ASSERT_EQ(CoreTestPeer::InitMachineKey(b), nullptr);
  EXPECT_FALSE(store.ReadState(kMachineKeyStateKey));
}

TEST(MachineKey, StoredKeyErrors) {
  struct Case {
    std::string stored, wantPrefix;
  } cases[] = {
      {"privkey:" + std::string(64, '0'), "invalid zero key stored in _machinekey key of "},
      {"privkey:zz", "invalid key in _machinekey key of "},
      {"mkey:" + std::string(64, '1'), "invalid key in _machinekey key of "},
  };
  for (const auto& c : cases) {
    LocalBackend b({});
    ASSERT_EQ(CoreTestPeer::Store(b).WriteState(kMachineKeyStateKey, c.stored), nullptr);
    base::Error err = CoreTestPeer::InitMachineKey(b);
    ASSERT_NE(err, nullptr) << c.stored;
    EXPECT_TRUE(err.String().starts_with(c.wantPrefix)) << err.String();
  }
}

TEST(MachineKey, StoredKeyIsLoaded) {
  LocalBackend b({});
  auto k = types::key::NewMachine();
  ASSERT_EQ(CoreTestPeer::Store(b).WriteState(kMachineKeyStateKey, k.MarshalText()), nullptr);
  ASSERT_EQ(CoreTestPeer::InitMachineKey(b), nullptr);
  EXPECT_EQ(b.machinePrivateKey().MarshalText(), k.MarshalText());
}

// Clearing the key (as a reset of authentication does) must leave a store from which the next
// start makes a new key; an empty value left by older builds reads as missing too.
TEST(MachineKey, StartAfterClearMakesANewKey) {
  LocalBackend b({});
  ASSERT_EQ(CoreTestPeer::InitMachineKey(b), nullptr);
  auto before = b.machinePrivateKey().MarshalText();
  ASSERT_EQ(CoreTestPeer::ClearMachineKey(b), nullptr);
  EXPECT_TRUE(b.machinePrivateKey().IsZero());
  EXPECT_FALSE(CoreTestPeer::Store(b).ReadState(kMachineKeyStateKey));
  ASSERT_EQ(CoreTestPeer::InitMachineKey(b), nullptr);
  EXPECT_NE(b.machinePrivateKey().MarshalText(), before);

  LocalBackend old({});
  ASSERT_EQ(CoreTestPeer::Store(old).WriteState(kMachineKeyStateKey, ""), nullptr);
  ASSERT_EQ(CoreTestPeer::InitMachineKey(old), nullptr);
  EXPECT_FALSE(old.machinePrivateKey().IsZero());
}

TEST(InterceptTCPPort, PredicateByPortCount) {
  struct Case {
    std::vector<uint16_t> ports;
    std::vector<uint16_t> in, out;
  } cases[] = {
      {{}, {}, {0, 80}},
      {{22}, {22}, {23}},
      {{80, 443, 80}, {80, 443}, {8080}},
      {{1, 2, 3}, {1, 2, 3}, {4}},
      {{10, 9, 8, 7, 6}, {6, 10}, {5, 11}},
  };
  for (const auto& c : cases) {
    auto f = generateInterceptTCPPortFunc(c.ports);
    for (auto p : c.in) EXPECT_TRUE(f(p)) << p;
    for (auto p : c.out) EXPECT_FALSE(f(p)) << p;
  }
  std::vector<uint16_t> many;
  for (uint16_t p = 1000; p < 1017; ++p) many.push_back(p);  // 17 ports: a set
  auto f = generateInterceptTCPPortFunc(many);
  EXPECT_TRUE(f(1000));
  EXPECT_TRUE(f(1016));
  EXPECT_FALSE(f(1017));
}

TEST(InterceptTCPPort, CellAnswersEveryPortForEachSetItHolds) {
  // Packed sets (up to three ports) and bit sets in turn, so that every change between the two
  // forms happens and both of the cell's bit sets are written twice; ports at the ends of the range
  // and ports one bit apart probe the packed comparison, which must neither miss a port nor take a
  // neighbour of one.
  const std::vector<std::vector<uint16_t>> sets = {
      {},
      {0},
      {65535},
      {0, 65535},
      {1, 2, 3},
      {22, 22},
      {1000, 1007, 1014, 1021},
      {0x7fff, 0x8000, 0xffff},
      {443},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
      {0, 63, 64, 65535},
      {80, 443, 8080, 8443},
      {},
  };
  portPredCell cell;
  for (uint16_t p : {0, 22, 65535}) EXPECT_FALSE(cell.Has(p)) << "before the first set, " << p;
  for (const auto& ports : sets) {
    std::vector<uint16_t> v = ports;
    cell.Store(portSet(v));
    for (uint32_t p = 0; p < 65536; ++p) {
      const bool want = std::find(ports.begin(), ports.end(), p) != ports.end();
      ASSERT_EQ(cell.Has(uint16_t(p)), want) << ports.size() << " ports, port " << p;
    }
  }
}

TEST(InterceptTCPPort, LookupsWhileTheSetIsReplacedSeeOneSetOrTheOther) {
  // The set cycles through a packed one and two bit sets that all hold 22 and none 23, so that
  // the cell rewrites its bit sets while lookups run; they must always say so, never seeing a
  // state between two sets.
  auto set = [](int i) {
    std::vector<uint16_t> v = i % 3 == 0   ? std::vector<uint16_t>{22}
                              : i % 3 == 1 ? std::vector<uint16_t>{22, 80, 443, 8080}
                                           : std::vector<uint16_t>{1, 2, 22, 24, 9000};
    return portSet(v);
  };
  portPredCell cell;
  cell.Store(set(0));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        if (!cell.Has(22) || cell.Has(23)) wrong++;
      }
    });
  }
  for (int i = 1; i <= 3000; ++i) cell.Store(set(i));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BrowseURL, Validity) {
  struct Case {
    std::string control, url;
    bool want;
  } cases[] = {
      {"https://control.example", "https://login.example/a", true},
      {"https://control.example", "http://login.example/a", false},
      {"http://control.example", "http://login.example/a", true},
      {"https://control.example", "ftp://login.example/a", false},
      {"https://control.example", "", false},
      {"https://control.example", "::not a url", false},
      // The built-in server's sign-in URLs must point into the login domain.
      {"", "https://login.larkspire.invalid/a/1", true},
      {"", "https://larkspire.invalid/a/1", true},
      {"", "https://evil.example/larkspire.invalid", false},
      {"", "https://notlarkspire.invalid/a", false},
  };
  for (const auto& c : cases) {
    LocalBackend b({});
    auto p = vav::NewPrefs();
    p->ControlURL = c.control;
    b.SetPrefs(p->View());
    EXPECT_EQ(CoreTestPeer::ValidURL(b, c.url), c.want) << c.control << " " << c.url;
  }
}

TEST(BrowseURL, SameURLShownOnceUnlessAnActorWaits) {
  LocalBackend b({});
  auto p = vav::NewPrefs();
  p->ControlURL = "https://control.example";
  b.SetPrefs(p->View());
  auto alice = std::make_shared<TestActor>(std::string("S-1-5-21-alice"), 11);
  Watcher all(b, {});
  Watcher mine(b, {}, alice);
  Watcher other(b, {}, std::make_shared<TestActor>(std::string("S-1-5-21-bob"), 12));
  auto browse = [](const vav::Notify& n) { return n.BrowseToURL.has_value(); };

  CoreTestPeer::SetAuthURLLocked(b, "https://login.example/1");
  CoreTestPeer::SetAuthURLLocked(b, "https://login.example/1");
  ASSERT_TRUE(coretest::WaitFor([&] { return other.Count(browse) == 1; }));
  // The same URL again, now that alice asked for an interactive login: only alice's client.
  CoreTestPeer::SetAuthActor(b, alice);
  CoreTestPeer::SetAuthURLLocked(b, "https://login.example/1");
  ASSERT_TRUE(coretest::WaitFor([&] { return mine.Count(browse) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(other.Count(browse), 1);
}

TEST(BrowseURL, ExpiredKeyStopsTheEngineAndStillOffersTheURL) {
  coretest::Node node;
  ASSERT_EQ(node.Build(), nullptr);
  LocalBackend& b = *node.b;
  auto p = vav::NewPrefs();
  p->ControlURL = "https://control.example";
  CoreTestPeer::SavePrefs(b, p->View());
  Watcher w(b, {});
  CoreTestPeer::SetState(b, vav::State::Running);
  CoreTestPeer::SetKeyExpired(b, true);
  CoreTestPeer::SetAuthURLLocked(b, "https://login.example/renew");
  EXPECT_TRUE(CoreTestPeer::Blocked(b));
  EXPECT_EQ(b.State(), vav::State::Starting);
  ASSERT_TRUE(coretest::WaitFor([&] {
    return w.Count([](const vav::Notify& n) { return n.BrowseToURL.has_value(); }) == 1;
  }));
}

}  // namespace
}  // namespace ipnlocal
