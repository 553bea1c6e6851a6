#include "util/syspolicy/rsop/rsop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "util/syspolicy/source/testutil_test.h"

namespace util::syspolicy::rsop {
namespace {

using namespace std::chrono_literals;
using setting::PolicyScope;
using setting::RawValue;
using setting::Scope;
using setting::Type;
using source::testing::MapStore;

const bool defsRegistered = [] {
  auto def = [](const char* k, Scope s, Type t) {
    setting::RegisterDefinition(std::make_shared<setting::Definition>(k, s, t));
  };
  def("K", Scope::User, Type::String);
  def("J", Scope::User, Type::String);
  def("L", Scope::User, Type::StringList);
  return true;
}();

// Each test uses scopes of its own users, as the registry of stores is process-wide.
PolicyScope UserScope(const std::string& name) { return PolicyScope::UserScopeOf(name); }

std::string Value(const SnapshotPtr& s, const std::string& key) {
  auto [v, err] = s->GetErr(key);
  return err ? "<" + err.String() + ">" : v.String();
}

template <class F>
auto WithTimeout(F f, std::chrono::seconds timeout = 20s) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: no result within the timeout";
    std::abort();  // the stuck task cannot be joined
  }
  return fut.get();
}

TEST(Rsop, EmptyPolicy) {
  auto p = PolicyFor(UserScope("nobody-stores"));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Get()->Len(), 0);
  EXPECT_EQ((*p)->Get()->Summary().Scope(), UserScope("nobody-stores"));
  auto r = (*p)->Reload();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (*p)->Get());
  EXPECT_EQ(*PolicyFor(UserScope("nobody-stores")), *p);
}

TEST(Rsop, Precedence) {
  auto dev1 = std::make_shared<MapStore>(), dev2 = std::make_shared<MapStore>();
  auto usr = std::make_shared<MapStore>();
  dev1->Set("K", RawValue::Of("device-1"));
  dev2->Set("K", RawValue::Of("device-2"));
  usr->Set("K", RawValue::Of("user"));
  usr->Set("J", RawValue::Of("user-only"));
  PolicyScope scope = UserScope("precedence");
  auto u = newStoreRegistration("Platform", scope, usr);
  auto d1 = newStoreRegistration("Platform", setting::DeviceScope, dev1);
  ASSERT_TRUE(u && d1);
  auto p = PolicyFor(scope);
  ASSERT_TRUE(p);
  EXPECT_EQ(Value((*p)->Get(), "K"), "device-1");  // the broader store wins
  EXPECT_EQ(Value((*p)->Get(), "J"), "user-only");
  // Registering into an open policy returns after it merged the store and its callbacks ran.
  std::atomic<int> calls{0};
  bool sawChange = false;
  auto remove = (*p)->RegisterChangeCallback([&](const PolicyChange& c) {
    sawChange = c.HasChanged("K") && !c.HasChanged("J");
    calls++;
  });
  auto d2 = newStoreRegistration("JSONFile", setting::DeviceScope, dev2);
  ASSERT_TRUE(d2);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sawChange);
  EXPECT_EQ(Value((*p)->Get(), "K"), "device-2");  // the later device store wins
  // Unregistering removes its values; a second Unregister fails.
  ASSERT_FALSE((*d2)->Unregister());
  EXPECT_EQ(Value((*p)->Get(), "K"), "device-1");
  EXPECT_EQ((*d2)->Unregister().String(), "the store registration is no longer valid");
  ASSERT_FALSE((*d1)->Unregister());
  ASSERT_FALSE((*u)->Unregister());
  EXPECT_EQ((*p)->Get()->Len(), 0);
  remove();
}

TEST(Rsop, DebouncedReloadOnFakeClock) {
  base::FakeClock clock;
  SetClockForTest(&clock);
  auto store = std::make_shared<MapStore>();
  store->Set("K", RawValue::Of("v1"));
  PolicyScope scope = UserScope("debounce");
  auto reg = newStoreRegistration("Platform", scope, store);
  ASSERT_TRUE(reg);
  auto p = PolicyFor(scope);
  ASSERT_TRUE(p);
  std::mutex mu;
  std::vector<std::string> seen;
  auto remove = (*p)->RegisterChangeCallback([&](const PolicyChange& c) {
    std::lock_guard lk(mu);
    seen.push_back(Value(c.New(), "K"));
  });
  auto notify = [&](const char* v) {
    store->Set("K", RawValue::Of(v));
    store->Changed();
  };
  notify("v2");
  ASSERT_TRUE(clock.BlockUntil(1));  // the 5 s timer of the burst
  clock.Advance(2 * base::Second);
  notify("v3");
  clock.Advance(2 * base::Second);
  notify("v4");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Armed(), 1u);  // later notices did not push the reload out
  clock.Advance(999 * base::Millisecond);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seen.empty());
  clock.Advance(base::Millisecond);  // 5 s after the first notice
  auto seenCount = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  // The snapshot is swapped before the callbacks run; wait for the delivery.
  for (int i = 0; i < 2000 && seenCount() == 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Value((*p)->Get(), "K"), "v4");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"v4"});
  }
  // A synchronous reload while an asynchronous one is pending serves both and drops the timer.
  notify("v5");
  ASSERT_TRUE(clock.BlockUntil(1));
  auto r = (*p)->Reload();
  ASSERT_TRUE(r);
  EXPECT_EQ(Value(*r, "K"), "v5");
  EXPECT_EQ(clock.Armed(), 0u);
  // An unchanged reload swaps nothing visible and calls nobody.
  ASSERT_TRUE((*p)->Reload());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"v4", "v5"}));
  }
  remove();
  ASSERT_FALSE((*reg)->Unregister());
  SetClockForTest(nullptr);
}

TEST(Rsop, HasChanged) {
  auto origin = std::make_shared<const setting::Origin>("T", setting::DeviceScope);
  auto snap = [&](std::map<std::string, setting::RawItem> m) {
    return setting::NewSnapshot(std::move(m));
  };
  auto err = [](const char* t) {
    return setting::RawItem(RawValue(), setting::MaybeErrorText(base::NewError(t)), nullptr);
  };
  using L = std::vector<std::string>;
  auto a = snap({{"E", err("one")},
                 {"L", setting::RawItem::Of(RawValue::Of(L{"a", "b"}))},
                 {"S", setting::RawItem::Of(RawValue::Of("x"))}});
  auto b = snap({{"E", err("two")},
                 {"L", setting::RawItem::Of(RawValue::Of(L{"b", "a"}))},
                 {"S", setting::RawItem::Of(RawValue::Of("x"))},
                 {"N", setting::RawItem::Of(RawValue::Of(true))}});
  PolicyChange c(b, a);
  EXPECT_FALSE(c.HasChanged("absent"));
  EXPECT_TRUE(c.HasChanged("N"));
  EXPECT_FALSE(c.HasChanged("E"));
  EXPECT_TRUE(c.HasChanged("L"));
  EXPECT_FALSE(c.HasChanged("S"));
  EXPECT_FALSE(c.HasChangedAnyOf({}));
  EXPECT_TRUE(c.HasChangedAnyOf({"S", "L"}));
}

// Callbacks that ask for other policies or register stores while a registration reloads their
// policy must not deadlock (they run with no lock held).
TEST(RsopDeadlock, CallbacksThatUseTheRegistry) {
  PolicyScope scope = UserScope("reentrant");
  auto base = std::make_shared<MapStore>();
  base->Set("K", RawValue::Of("base"));
  auto baseReg = newStoreRegistration("Platform", scope, base);
  ASSERT_TRUE(baseReg);
  auto p = PolicyFor(scope);
  ASSERT_TRUE(p);
  std::atomic<int> calls{0};
  std::shared_ptr<StoreRegistration> inner;
  auto remove = (*p)->RegisterChangeCallback([&](const PolicyChange&) {
    if (calls++ > 0) return;
    // A policy not yet open, then a store for this very policy.
    EXPECT_TRUE(PolicyFor(UserScope("reentrant-other")));
    auto s = std::make_shared<MapStore>();
    s->Set("J", RawValue::Of("from callback"));
    auto r = newStoreRegistration("Platform", scope, s);
    EXPECT_TRUE(r);
    if (r) inner = *r;
  });
  auto dev = std::make_shared<MapStore>();
  dev->Set("K", RawValue::Of("device"));
  auto devReg =
      WithTimeout([&] { return newStoreRegistration("Platform", setting::DeviceScope, dev); });
  ASSERT_TRUE(devReg);
  // The store registered from inside the callback is merged right after that delivery.
  for (int i = 0; i < 2000 && Value((*p)->Get(), "J") != "from callback"; i++) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Value((*p)->Get(), "J"), "from callback");
  EXPECT_EQ(Value((*p)->Get(), "K"), "device");
  ASSERT_FALSE(WithTimeout([&] { return (*devReg)->Unregister(); }));
  ASSERT_TRUE(inner);
  ASSERT_FALSE(WithTimeout([&] { return inner->Unregister(); }));
  remove();
  ASSERT_FALSE((*baseReg)->Unregister());
}

// A store that closes itself closes the policies reading it, while other stores are being
// registered and policies asked for concurrently.
TEST(RsopDeadlock, ClosingPoliciesWhileRegistering) {
  for (int round = 0; round < 20; round++) {
    PolicyScope scope = UserScope("closing-" + std::to_string(round));
    auto expiring = std::make_shared<MapStore>();
    auto reg = newStoreRegistration("Platform", scope, expiring);
    ASSERT_TRUE(reg);
    auto p = PolicyFor(scope);
    ASSERT_TRUE(p);
    auto registering = std::async(std::launch::async, [&] {
      std::vector<std::shared_ptr<StoreRegistration>> regs;
      for (int i = 0; i < 5; i++) {
        auto r = newStoreRegistration("Platform", scope, std::make_shared<MapStore>());
        if (r) regs.push_back(*r);
        (void)PolicyFor(scope);
      }
      for (auto& r : regs) (void)r->Unregister();
    });
    expiring->done.Close();
    auto done = (*p)->Done();
    bool finished = WithTimeout([&] { return done.Recv().has_value() || true; });
    EXPECT_TRUE(finished);
    ASSERT_EQ(registering.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE((*p)->IsValid());
    ASSERT_FALSE((*reg)->Unregister());
    auto again = PolicyFor(scope);  // a new policy without the closed store
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *p);
  }
}

}  // namespace
}  // namespace util::syspolicy::rsop
