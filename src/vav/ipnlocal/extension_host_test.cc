/*
 * Drives an ExtensionHost through creation, Init, use and Shutdown, and checks what reaches the
 * extensions, the backend, the log and the hooks. Scripted extensions, made by the definitions in
 * Defs, write their calls to a Journal owned by the test, while FakeBackend keeps the calls made
 * on the backend. Requests made through the Async methods reach the backend on another thread, so
 * tests wait for them with WaitCalls; journal and log are checked straight after the call that
 * fills them. Journal, backend and definitions are declared before the host that uses them, so
 * they outlive it.
 */
#include "vav/ipnlocal/extension_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "types/logger/capture_test.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"

namespace ipnlocal {
namespace {

// The version is the tag by which FakeBackend::SendNotify tells one notification from another.
vav::Notify versioned(std::string v) {
  vav::Notify n;
  n.Version = std::move(v);
  return n;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A backend that records what the host's work queue asks of it. authReconfig can be held
// until released, to observe requests made while one runs.
class FakeBackend final : public Backend {
 public:
  base::Clock& Clock() override { return clock; }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return "/var/x"; }
  // A call here ends the test process, so these tests pass only if the host never asks the backend
  // for this object.
  ipnext::NodeBackend& NodeBackend() override { std::abort(); }
  void SendNotify(const vav::Notify& n) override { record("notify " + n.Version); }
  void SwitchToBestProfile(const std::string& reason) override { record("best " + reason); }
  // The call is recorded and announced before the wait, so WaitCalls can show that a
  // reconfiguration has begun while it is still held. The wait gives up mu while it blocks, which
  // lets WaitCalls and Release take it. With holdReconfig false the predicate holds at once and
  // nothing blocks.
  void authReconfig() override {
    std::unique_lock lk(mu);
    calls.push_back("reconfig");
    cv.notify_all();
    // This wait has no time limit: a test that sets holdReconfig must call Release, or the calling
    // thread stays here.
    cv.wait(lk, [&] { return !holdReconfig; });
  }

  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits (bounded) until n calls were recorded; returns them.
  std::vector<std::string> WaitCalls(size_t n) {
    std::unique_lock lk(mu);
    // On timeout the calls gathered so far are returned, so a missing call shows as a failed
    // matcher and not as a hang. More than n calls may come back.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    return calls;
  }
  // The flag changes under mu, so a thread that has just tested it in authReconfig cannot miss the
  // wake-up.
  void Release() {
    std::lock_guard lk(mu);
    holdReconfig = false;
    cv.notify_all();
  }

  base::FakeClock clock;
  // Guards calls and holdReconfig. Tests touch them without it only before Init or after Shutdown.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool holdReconfig = false;
};

using Journal = std::vector<std::string>;

// An extension whose Init and Shutdown answer as told and which records its calls.
class Scripted : public ipnext::Extension {
 public:
  // The journal is borrowed and must outlive the extension. A default error means that the step
  // succeeds.
  Scripted(std::string n, Journal* j, base::Error initErr = {}, base::Error shutErr = {})
      : name_(std::move(n)), j_(j), initErr_(std::move(initErr)), shutErr_(std::move(shutErr)) {}
  // Records before answering, so a refused or failed Init still appears in the journal. The suffix
  // tells whether "one" is active at that moment: "one" itself finds nothing and writes "init
  // one", while a later "four" writes "init four +one".
  base::Error Init(ipnext::Host& h) override {
    // Extensions started earlier are already found.
    j_->push_back("init " + name_ + (h.Extensions().FindExtensionByName("one") ? " +one" : ""));
    return initErr_;
  }
  std::string Name() const override { return name_; }
  base::Error Shutdown() override {
    j_->push_back("shutdown " + name_);
    return shutErr_;
  }

 private:
  std::string name_;
  Journal* j_;
  base::Error initErr_, shutErr_;
};
// Distinct concrete types, so that several Scripted extensions may coexist.
struct ExtOne final : Scripted {
  using Scripted::Scripted;
};
struct ExtTwo final : Scripted {
  using Scripted::Scripted;
};
struct ExtThree final : Scripted {
  using Scripted::Scripted;
};
struct ExtFour final : Scripted {
  using Scripted::Scripted;
};
// A type of which two extensions may be made.
struct Twin final : Scripted, ipnext::DoubleRegisterPermitter {
  using Scripted::Scripted;
  // Does nothing: deriving from DoubleRegisterPermitter is what lets two Twins coexist where two
  // ExtOnes are refused.
  void PermitDoubleRegister() override {}
};

// Owns definitions for one test.
struct Defs {
  // Holding each definition by pointer keeps its address fixed while the vector grows, so what
  // List returns stays usable as long as this object lives.
  std::vector<std::unique_ptr<ipnext::Definition>> owned;
  // The reported name is what the extension's Name answers. Left out, it follows the registered
  // name; given, it provokes the host's name check, as with "one" registered and "uno" reported.
  template <class T>
  Defs& Add(std::string name, Journal* j, base::Error initErr = {}, base::Error shutErr = {},
            std::string reported = "") {
    // Must precede the lambda, which copies the reported name when it is made.
    if (reported.empty()) reported = name;
    // The lambda captures by value because it runs after Add has returned, when its parameters are
    // gone.
    owned.push_back(std::make_unique<ipnext::Definition>(
        name,
        [=](types::logger::Logf,
            ipnext::SafeBackend&) -> base::Result<std::shared_ptr<ipnext::Extension>> {
          return std::make_shared<T>(reported, j, initErr, shutErr);
        }));
    return *this;
  }
  // The factory answers with an error and no extension. What follows depends on that error: one
  // that wraps ErrSkipExtension only leaves the extension out, another makes creation of the host
  // fail.
  Defs& Failing(std::string name, base::Error err) {
    owned.push_back(std::make_unique<ipnext::Definition>(
        name,
        [=](types::logger::Logf, ipnext::SafeBackend&)
            -> base::Result<std::shared_ptr<ipnext::Extension>> { return base::Unexpected(err); }));
    return *this;
  }
  // The pointers are borrowed from this object and keep the order of the Add and Failing calls, on
  // which the expected Init order rests.
  std::vector<const ipnext::Definition*> List() const {
    std::vector<const ipnext::Definition*> out;
    for (const auto& d : owned) out.push_back(d.get());
    return out;
  }
};

// One refused definition fails the whole creation. In "constructor fails", "one" is acceptable,
// yet the error of "two" is the result and no host comes back.
TEST(ExtensionHost, CreationErrors) {
  Journal j;
  FakeBackend b;
  struct Case {
    const char* name;
    std::function<void(Defs&)> fill;
    const char* want;
  };
  const Case cases[] = {
      {"constructor fails",
       [&](Defs& d) { d.Add<ExtOne>("one", &j).Failing("two", base::NewError("no table")); },
       "failed to create \"two\" extension: no table"},
      {"name mismatch", [&](Defs& d) { d.Add<ExtOne>("one", &j, {}, {}, "uno"); },
       "failed to create \"one\" extension: extension name mismatch: registered "
       "\"one\"; actual \"uno\""},
      {"duplicate type", [&](Defs& d) { d.Add<ExtOne>("one", &j).Add<ExtOne>("again", &j); },
       "duplicate extension type *ipnlocal::(anonymous namespace)::ExtOne"},
  };
  for (const auto& c : cases) {
    types::logger::testing::Capture l;
    Defs defs;
    c.fill(defs);
    auto h = ExtensionHost::newExtensionHost(l.Logf(), b, defs.List());
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().String(), c.want) << c.name;
  }
  EXPECT_THAT(j, IsEmpty());  // nothing made is ever started or shut down
}

TEST(ExtensionHost, SkippedAtCreationIsLoggedAndAbsent) {
  Journal j;
  FakeBackend b;
  types::logger::testing::Capture l;
  Defs d;
  // The skip error is wrapped with %w, so the host must recognize it behind the prefix "knob off:
  // " and still log the full text.
  d.Add<ExtOne>("one", &j).Failing("skip", base::Errorf("knob off: %w", ipnext::ErrSkipExtension));
  auto h = ExtensionHost::newExtensionHost(l.Logf(), b, d.List());
  ASSERT_TRUE(h) << h.error().String();
  (*h)->Init();
  EXPECT_THAT(l.lines, ElementsAre("ipnext: \"skip\": knob off: skipping extension",
                                   "ipnext: active extensions: one"));
  EXPECT_EQ((*h)->FindExtensionByName("skip"), nullptr);
  EXPECT_NE(GetExt<ExtOne>(h->get()), nullptr);
}

TEST(ExtensionHost, DoubleRegisterLetsTheLaterAnswer) {
  Journal j;
  FakeBackend b;
  Defs d;
  d.Add<Twin>("a", &j).Add<Twin>("b", &j);
  auto h = ExtensionHost::newExtensionHost(types::logger::Discard, b, d.List());
  ASSERT_TRUE(h) << h.error().String();
  // Both twins are registered, but a lookup by type can give only one, and the later registration
  // wins.
  EXPECT_EQ(GetExt<Twin>(h->get())->Name(), "b");
  // Names still must differ.
  Defs same;
  same.Add<Twin>("a", &j).Add<Twin>("a", &j);
  auto bad = ExtensionHost::newExtensionHost(types::logger::Discard, b, same.List());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "duplicate extension name \"a\"");
}

// Four outcomes in one run: "one" starts and stops cleanly, "skip" declines in Init, "bad" fails
// in Init, and "four" starts but reports an error when stopped.
TEST(ExtensionHost, InitOnceInOrderAndShutdownInReverse) {
  Journal j;
  FakeBackend b;
  types::logger::testing::Capture l;
  Defs d;
  d.Add<ExtOne>("one", &j)
      .Add<ExtTwo>("skip", &j, base::Errorf("off: %w", ipnext::ErrSkipExtension))
      .Add<ExtThree>("bad", &j, base::NewError("no table"))
      .Add<ExtFour>("four", &j, {}, base::NewError("stuck"));
  auto hr = ExtensionHost::newExtensionHost(l.Logf(), b, d.List());
  ASSERT_TRUE(hr) << hr.error().String();
  ExtensionHost& h = **hr;
  std::shared_ptr<ExtOne> t;
  EXPECT_FALSE(FindMatchingExtension(&h, &t));  // nothing is active before Init
  h.Init();
  // The repeated call must add nothing to the journal or the log.
  h.Init();
  // The "+one" marks show that an extension counts as active once its own Init has succeeded,
  // before the others have run. Neither the skip nor the failure keeps "four" from being started.
  EXPECT_THAT(j, ElementsAre("init one", "init skip +one", "init bad +one", "init four +one"));
  EXPECT_THAT(l.lines, ElementsAre("ipnext: \"skip\": off: skipping extension",
                                   "ipnext: \"bad\" init failed: no table",
                                   "ipnext: active extensions: one, four"));
  EXPECT_TRUE(h.InitDone());
  // A failed extension is not active, but the by-type lookup still has it.
  std::shared_ptr<ExtThree> bad;
  EXPECT_FALSE(FindMatchingExtension(&h, &bad));
  EXPECT_NE(GetExt<ExtThree>(&h), nullptr);
  // An interface target finds the first active extension that implements it.
  std::shared_ptr<Scripted> any;
  ASSERT_TRUE(FindMatchingExtension(&h, &any));
  EXPECT_EQ(any->Name(), "one");

  j.clear();
  l.lines.clear();
  h.Shutdown();
  h.Shutdown();
  // Only the extensions whose Init succeeded are shut down, the latest first. The error of "four"
  // is logged and does not keep "one" from its turn, and the second Shutdown adds nothing.
  EXPECT_THAT(j, ElementsAre("shutdown four", "shutdown one"));
  EXPECT_THAT(l.lines, ElementsAre("ipnext: \"four\": shutdown callback failed: stuck"));
}

// Shutdown is final: a later Init starts no extension and does not send the notification requested
// earlier.
TEST(ExtensionHost, ShutdownBeforeInitStartsNothing) {
  Journal j;
  FakeBackend b;
  Defs d;
  d.Add<ExtOne>("one", &j);
  auto h = ExtensionHost::newExtensionHost(types::logger::Discard, b, d.List());
  ASSERT_TRUE(h);
  (*h)->SendNotifyAsync(versioned("v"));
  (*h)->Shutdown();
  (*h)->Init();
  EXPECT_THAT(j, IsEmpty());
  EXPECT_THAT(b.calls, IsEmpty());
}

TEST(ExtensionHost, OperationsHeldUntilInitThenInOrder) {
  FakeBackend b;
  auto h = ExtensionHost::newExtensionHost(types::logger::Discard, b,
                                           std::vector<const ipnext::Definition*>{});
  ASSERT_TRUE(h);
  vav::Notify n = versioned("1");
  (*h)->SendNotifyAsync(n);
  n.Version = "changed";  // the host sends its own copy
  (*h)->SwitchToBestProfileAsync("alice signed in to session 2");
  (*h)->AuthReconfigAsync();
  (*h)->AuthReconfigAsync();
  (*h)->AuthReconfigAsync();  // three requests, one reconfiguration
  EXPECT_THAT(b.calls, IsEmpty());
  (*h)->Init();
  (*h)->SendNotifyAsync(versioned("2"));
  // Six requests give four calls: the three reconfigurations merge into one, at the place of the
  // first. Without merging, the fourth entry would be another "reconfig" in place of "notify 2",
  // which was requested after Init.
  EXPECT_THAT(b.WaitCalls(4),
              ElementsAre("notify 1", "best alice signed in to session 2", "reconfig", "notify 2"));
  (*h)->Shutdown();
}

TEST(ExtensionHost, ReconfigRequestedWhileOneRunsRunsAgain) {
  FakeBackend b;
  // Set before Init, so the first reconfiguration is sure to be held.
  b.holdReconfig = true;
  auto h = ExtensionHost::newExtensionHost(types::logger::Discard, b,
                                           std::vector<const ipnext::Definition*>{});
  ASSERT_TRUE(h);
  (*h)->Init();
  (*h)->AuthReconfigAsync();
  // Makes sure the first reconfiguration is running before more are requested. Otherwise they
  // could merge with it while it is still pending, and only one call would be made.
  ASSERT_THAT(b.WaitCalls(1), ElementsAre("reconfig"));
  (*h)->AuthReconfigAsync();  // the pending flag was cleared when the first began
  (*h)->AuthReconfigAsync();
  // The flag stays off afterwards, so the second reconfiguration runs through without being held.
  b.Release();
  EXPECT_THAT(b.WaitCalls(2), ElementsAre("reconfig", "reconfig"));
  (*h)->Shutdown();
  std::lock_guard lk(b.mu);
  // The two requests made during the hold share one further run, giving 2 calls and not 3.
  // WaitCalls(2) can return before a third call arrives, so the count is taken again after
  // Shutdown.
  EXPECT_EQ(b.calls.size(), 2u);
}

TEST(ExtensionHost, AuditLoggerFansOutAndJoinsErrors) {
  FakeBackend b;
  types::logger::testing::Capture l;
  auto hr = ExtensionHost::newExtensionHost(l.Logf(), b, std::vector<const ipnext::Definition*>{});
  ASSERT_TRUE(hr);
  ExtensionHost& h = **hr;
  std::vector<std::string> got;
  // Builds a hook that is itself a factory: the host calls it to obtain a log function. Tag and
  // error are copied into each level because the inner functions outlive the call that made them;
  // only the result list is shared by reference.
  auto logger = [&](std::string tag, base::Error err) {
    return [&got, tag, err] {
      return [&got, tag, err](std::string_view a, std::string_view m) {
        got.push_back(tag + " " + std::string(a) + " " + std::string(m));
        return err;
      };
    };
  };
  h.Hooks().AuditLoggers.Add(logger("x", base::NewError("disk full")));
  h.Hooks().AuditLoggers.Add(logger("y", {}));
  h.Hooks().AuditLoggers.Add(logger("z", base::NewError("offline")));
  ipnext::AuditLogFunc f = h.AuditLogger();
  h.Hooks().AuditLoggers.Add(logger("late", {}));  // fixed when the function was made
  base::Error err = f("disconnect", "by alice");
  // The failure of "x" does not stop "y" and "z" from being called. The errors are joined by a
  // newline in order of registration, and the success of "y" adds nothing.
  EXPECT_EQ(err.String(), "disk full\noffline");
  EXPECT_THAT(
      got, ElementsAre("x disconnect by alice", "y disconnect by alice", "z disconnect by alice"));
  // The host logs the action once, not once per logger.
  EXPECT_THAT(l.Matching("auditlog"), ElementsAre("ipnext: auditlog: disconnect: by alice"));

  h.Shutdown();
  got.clear();
  // After Shutdown the host still gives a callable function, which reports success and reaches no
  // logger.
  EXPECT_FALSE(h.AuditLogger()("a", "b"));
  EXPECT_THAT(got, IsEmpty());
}

TEST(ExtensionHost, ProfileChangesAreStrippedAndReachTheHooks) {
  FakeBackend b;
  auto hr = ExtensionHost::newExtensionHost(types::logger::Discard, b,
                                            std::vector<const ipnext::Definition*>{});
  ASSERT_TRUE(hr);
  ExtensionHost& h = **hr;
  // Before any report: the empty profile and the default preferences.
  auto [p0, prefs0] = h.CurrentProfileState();
  // The view is valid even though its ID is zero, so validity alone does not tell that a profile
  // has been reported.
  ASSERT_TRUE(p0.Valid());
  EXPECT_TRUE(p0.ID().IsZero());
  ASSERT_TRUE(prefs0.Valid());

  std::vector<std::string> seen;
  h.Hooks().ProfileStateChange.Add(
      [&](const vav::LoginProfileView& p, const vav::PrefsView& prefs, bool same) {
        // An entry ending in "KEY" would mean that a hook was given the private node key, or
        // preferences without a Persist.
        seen.push_back(
            p.ID().String() + (same ? " same" : " new") +
            (prefs->Persist && prefs->Persist->PrivateNodeKey.IsZero() ? " stripped" : " KEY"));
      });
  vav::LoginProfile prof;
  prof.ID = vav::ProfileID("p1");
  auto prefs = vav::NewPrefs();
  prefs->Persist = std::make_shared<types::persist::Persist>();
  // A real key is needed here: with a zero one the "stripped" check would pass even if the host
  // removed nothing.
  prefs->Persist->PrivateNodeKey = types::key::NewNode();
  h.NotifyProfileChange(prof.View(), prefs->View(), false);
  h.NotifyProfilePrefsChanged(prof.View(), {}, prefs->View());
  // Both notifications run the same hook; a change of preferences alone arrives with the flag for
  // an unchanged profile set.
  EXPECT_THAT(seen, ElementsAre("p1 new stripped", "p1 same stripped"));
  auto [p1, prefs1] = h.CurrentProfileState();
  EXPECT_EQ(p1.ID().String(), "p1");
  EXPECT_TRUE(prefs1->Persist->PrivateNodeKey.IsZero());
  EXPECT_FALSE(prefs->Persist->PrivateNodeKey.IsZero());  // the caller's copy keeps its key

  h.Shutdown();
  h.NotifyProfileChange(vav::LoginProfile{}.View(), prefs->View(), false);
  // The report made after Shutdown is dropped, so the count stays at 2.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ExtensionHost, BackgroundProfileAndNewClientHooks) {
  FakeBackend b;
  auto hr = ExtensionHost::newExtensionHost(types::logger::Discard, b,
                                            std::vector<const ipnext::Definition*>{});
  ASSERT_TRUE(hr);
  ExtensionHost& h = **hr;
  vav::LoginProfile want;
  want.ID = vav::ProfileID("bg");
  // An invalid view means that this resolver has no answer, and the host must go on to the next
  // one.
  h.Hooks().BackgroundProfileResolvers.Add(
      [](ipnext::ProfileStore&) { return vav::LoginProfileView(); });
  h.Hooks().BackgroundProfileResolvers.Add([&](ipnext::ProfileStore&) { return want.View(); });
  // The resolvers in this test ignore their argument, so the store only has to exist.
  struct NoStore final : ipnext::ProfileStore {
    vav::PrefsView CurrentPrefs() override { return {}; }
    vav::LoginProfileView CurrentProfile() override { return {}; }
    vav::WindowsUserID CurrentUserID() override { return {}; }
    vav::LoginProfileView DefaultUserProfile(const vav::WindowsUserID&) override { return {}; }
  } store;
  EXPECT_EQ(h.DetermineBackgroundProfile(store).ID().String(), "bg");

  int cleaned = 0;
  // An empty cleanup function is left out of the result, which is why two hooks yield one function
  // below.
  h.Hooks().NewControlClient.Add([](control::controlclient::Client&, const vav::LoginProfileView&) {
    return std::function<void()>();
  });
  h.Hooks().NewControlClient.Add(
      [&](control::controlclient::Client&, const vav::LoginProfileView&) {
        return std::function<void()>([&] { ++cleaned; });
      });
  auto* cc = reinterpret_cast<control::controlclient::Client*>(&store);  // never dereferenced
  auto fns = h.NotifyNewControlClient(*cc, want.View());
  ASSERT_EQ(fns.size(), 1u);
  fns[0]();
  EXPECT_EQ(cleaned, 1);

  h.Shutdown();
  EXPECT_FALSE(h.DetermineBackgroundProfile(store).Valid());
  EXPECT_TRUE(h.NotifyNewControlClient(*cc, want.View()).empty());
}

TEST(ExtensionHost, EmptyHostDoesNothing) {
  // A default-constructed host is given no backend or definitions, and its methods must still be
  // callable.
  ExtensionHost h;
  h.SendNotifyAsync({});
  h.AuthReconfigAsync();
  h.SwitchToBestProfileAsync("x");
  h.Init();
  EXPECT_TRUE(h.NodeBackend().Peers().empty());
  EXPECT_FALSE(h.AuditLogger()("a", "b"));
  // The lookups also accept a null host and find nothing.
  EXPECT_EQ(GetExt<ExtOne>(nullptr), nullptr);
  std::shared_ptr<ExtOne> t;
  EXPECT_FALSE(FindMatchingExtension<ExtOne>(nullptr, &t));
  // The null operation ends the process, so the death test runs this statement in a child process
  // and matches the message there.
  EXPECT_DEATH(h.enqueueBackendOperation(nullptr), "nil backend operation");
}

}  // namespace
}  // namespace ipnlocal
