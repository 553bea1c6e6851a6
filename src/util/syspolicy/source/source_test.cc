/*
 * Tests the policy stores and the reader built on them. The JSON tests decode from memory or from
 * a file, the Reader and Source tests drive a MapStore whose contents, errors and change notices
 * they control, and the registry tests write real values under a WinapiRoot and read them back
 * through PlatformPolicyStore. The tests share one set of setting definitions, registered before
 * any of them runs. Tests that may block put the blocking call on another thread and wait for it
 * with a limit, except where noted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "util/syspolicy/source/json_policy_store.h"
#include "util/syspolicy/source/platform_policy_store.h"
#include "util/syspolicy/source/source.h"
#include "util/syspolicy/source/testutil_test.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace util::syspolicy::source {
namespace {

using namespace std::chrono_literals;
using setting::RawValue;
using setting::Scope;
using setting::Type;
using testing::MapStore;
using testing::WinapiRoot;

// A namespace-scope initializer runs before the tests start, so the definitions are in place when
// a reader first asks for them. The bool exists just to give the lambda something to initialize.
// There is one device setting per type, plus "U" for user scope and "Sub/Name" for a nested key.
const bool defsRegistered = [] {
  auto def = [](const char* k, Scope s, Type t) {
    setting::RegisterDefinition(std::make_shared<setting::Definition>(k, s, t));
  };
  def("B", Scope::Device, Type::Boolean);
  def("I", Scope::Device, Type::Integer);
  def("S", Scope::Device, Type::String);
  def("L", Scope::Device, Type::StringList);
  def("P", Scope::Device, Type::PreferenceOption);
  def("V", Scope::Device, Type::Visibility);
  def("D", Scope::Device, Type::Duration);
  def("U", Scope::User, Type::String);
  def("Sub/Name", Scope::Device, Type::String);
  return true;
}();

setting::OriginPtr DeviceOrigin() {
  return std::make_shared<const setting::Origin>("Test", setting::DeviceScope);
}

// ---- JSON policy file -----------------------------------------------------------------------

TEST(JSONPolicyStore, DecodeAndRead) {
  // The input also covers the syntax beyond plain JSON: both comment styles and a trailing comma.
  // Keys such as "Big" and "BS" have no definition, which does not matter here because the store
  // is asked directly.
  auto s = JSONPolicyStore::NewJSONPolicyStoreFromBytes(R"({
    // a comment
    "B": true, /* another */
    "I": 18446744073709551615,
    "Big": 18446744073709551616, "Frac": 1.0, "Exp": 1e3, "Neg": -1,
    "S": "text", "BS": "true",
    "L": ["a", "b", 3],
    "E": [],
  })");
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ((*s)->ReadBoolean("B").first, true);
  EXPECT_EQ((*s)->ReadUInt64("I").first, UINT64_MAX);
  // "I" above is 2^64 - 1, the largest value that fits, and "Big" is one more. "Frac" and "Exp"
  // show that the spelling counts as well: 1.0 and 1e3 are whole numbers but are refused.
  for (const char* k : {"Big", "Frac", "Exp", "Neg"}) {
    auto [v, err] = (*s)->ReadUInt64(k);
    EXPECT_TRUE(base::Is(err, setting::ErrTypeMismatch)) << k;
    EXPECT_NE(err.String().find("is not a uint64"), std::string::npos) << err.String();
  }
  EXPECT_EQ((*s)->ReadBoolean("BS").second.String(), "type mismatch: \"BS\" is string, want bool");
  // The index is zero-based and names the element of the wrong kind: 3 is the third entry, hence
  // [2].
  EXPECT_EQ((*s)->ReadStringArray("L").second.String(),
            "type mismatch: \"L\"[2] is number, want string");
  // An empty array is a configured value and gives no error, unlike the missing key below, which
  // gives ErrNotConfigured.
  EXPECT_TRUE((*s)->ReadStringArray("E").first.empty());
  EXPECT_FALSE((*s)->ReadStringArray("E").second);
  EXPECT_EQ((*s)->ReadString("missing").second, setting::ErrNotConfigured);

  // The prefix tells two failures apart: text that is malformed, cut short or followed by more
  // data, and well-formed JSON whose top level is not an object.
  struct Bad {
    const char* in;
    const char* prefix;
  } bad[] = {{"[]", "syspolicy: parsing JSON: "},
             {"{} x", "syspolicy: parsing HuJSON/JSON: "},
             {"{\"a\":", "syspolicy: parsing HuJSON/JSON: "},
             {"\"str\"", "syspolicy: parsing JSON: "}};
  for (const auto& b : bad) {
    auto r = JSONPolicyStore::NewJSONPolicyStoreFromBytes(b.in);
    ASSERT_FALSE(r) << b.in;
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(r.error().String().rfind(b.prefix, 0), 0u) << r.error().String();
  }
  // A top-level null is accepted and behaves as a store without settings.
  auto n = JSONPolicyStore::NewJSONPolicyStoreFromBytes("null");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->ReadString("S").second, setting::ErrNotConfigured);
}

TEST(JSONPolicyStore, Validate) {
  // Holds two unknown keys, two bad values ("P" and "D") and two good ones ("V" and "B"), to show
  // that Validate gathers all the problems instead of stopping at the first.
  auto s = JSONPolicyStore::NewJSONPolicyStoreFromBytes(
      R"({"zz": 1, "aa": 2, "P": "Always", "V": "hide", "D": "10x", "B": false})");
  ASSERT_TRUE(s);
  base::Error err = (*s)->Validate();
  ASSERT_TRUE(err);
  std::string t = err.String();
  // "D" is reported first although "P" precedes it in the input, so the order does not follow the
  // document.
  EXPECT_EQ(t.substr(0, t.find('\n')), "\"D\": time: unknown unit \"x\" in duration \"10x\"") << t;
  EXPECT_NE(t.find("\"P\": type mismatch: \"Always\" is not a valid PreferenceOption"),
            std::string::npos);
  // The unknown names come out sorted and on adjacent lines, "aa" before "zz", the reverse of the
  // input.
  EXPECT_NE(t.find("unknown policy setting \"aa\"\nunknown policy setting \"zz\""),
            std::string::npos)
      << t;
  // The user-scoped "U" passes beside device settings: one file may hold both scopes.
  auto good = JSONPolicyStore::NewJSONPolicyStoreFromBytes(
      R"({"P": "user-decides", "V": "show", "D": "1h30m", "U": "x", "L": []})");
  ASSERT_TRUE(good);
  EXPECT_FALSE((*good)->Validate());
}

TEST(JSONPolicyStore, RefusesUntrustedFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown the fixture";
  WinapiRoot root;
  std::string path = root.path() + "/syspolicy.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << R"({"S": "x"})";
  chmod(path.c_str(), 0644);
  EXPECT_TRUE(JSONPolicyStore::NewJSONPolicyStoreFromFile(path));
  // Adds group write and nothing else, so the refusal can come only from the mode.
  chmod(path.c_str(), 0664);
  auto r = JSONPolicyStore::NewJSONPolicyStoreFromFile(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUntrustedPolicyFile));
  EXPECT_NE(r.error().String().find("writable by group or others"), std::string::npos);
  // Puts the accepted mode back, so that the next refusal is due to the owner alone.
  chmod(path.c_str(), 0644);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  r = JSONPolicyStore::NewJSONPolicyStoreFromFile(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("owned by uid 65534, not root"), std::string::npos);
  // A file that does not exist reports its own error, so callers can tell it from one that was
  // refused.
  r = JSONPolicyStore::NewJSONPolicyStoreFromFile(root.path() + "/missing.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), winapi::ErrFileNotFound));
}

// ---- Reader ---------------------------------------------------------------------------------

TEST(Reader, ReadsConvertsAndCaches) {
  auto store = std::make_shared<MapStore>();
  store->Set("B", RawValue::Of(true));
  store->Set("P", RawValue::Of("Always"));
  store->Set("V", RawValue::Of("HIDE"));
  store->Set("D", RawValue::Of("10x"));
  store->Set("I", RawValue::Of("not a number"));
  store->Set("U", RawValue::Of("user value"));  // user setting in a device store: read
  // The store is read here, so the values have to be set first: setting one later does not by
  // itself refresh the cached snapshot.
  auto r = Reader::newReader(store, DeviceOrigin());
  ASSERT_TRUE(r);
  auto s = (*r)->GetSettings();
  // All six values set above count, including "D" and "I", whose reads fail. Settings the store
  // does not hold, such as "S" and "L", get no item.
  EXPECT_EQ(s->Len(), 6);
  // Unparsable text for "P" and "V" falls back to a default without an error, while the bad
  // duration below stays unset and carries one.
  EXPECT_EQ(s->GetErr("P").first.String(), "user-decides");
  EXPECT_FALSE(s->GetErr("P").second);
  EXPECT_EQ(s->GetErr("V").first.String(), "show");
  EXPECT_FALSE(s->GetErr("D").first.IsSet());
  EXPECT_EQ(s->GetErr("D").second.String(), "time: unknown unit \"x\" in duration \"10x\"");
  EXPECT_TRUE(s->GetErr("I").first.IsSet());  // the store's zero value, with the error
  EXPECT_EQ(s->GetErr("I").first.String(), "0");
  EXPECT_EQ(s->Summary().Origin(), *DeviceOrigin());
  EXPECT_EQ((*r)->GetSettings(), s);    // cached
  EXPECT_EQ(*(*r)->ReadSettings(), s);  // equal re-read: same object
  store->Set("B", RawValue::Of(false));
  EXPECT_EQ((*r)->GetSettings(), s);  // no change reported yet
  // A forced read needs no change notice, and as "B" now differs the reader hands out a new
  // object.
  EXPECT_NE(*(*r)->ReadSettings(), s);
}

TEST(Reader, UserStoreIsNotAskedForDeviceSettings) {
  auto store = std::make_shared<MapStore>();
  store->Set("B", RawValue::Of(true));
  store->Set("U", RawValue::Of("u"));
  auto r = Reader::newReader(
      store, std::make_shared<const setting::Origin>("Test", setting::CurrentUserScope));
  ASSERT_TRUE(r);
  auto s = (*r)->GetSettings();
  // "B" is in the store but device-scoped, so the reader skips it for a user origin. The reverse
  // does not hold: the previous test reads "U" from a device store.
  EXPECT_EQ(s->Keys(), std::vector<std::string>{"U"});
}

TEST(Reader, SessionsNoticesAndClose) {
  auto store = std::make_shared<MapStore>();
  auto r = Reader::newReader(store, DeviceOrigin());
  ASSERT_TRUE(r);
  auto sess = (*r)->OpenSession();
  ASSERT_TRUE(sess);
  // Two changes before anything is received must merge into one notice. The second TryRecv below
  // therefore fails, and closed staying false shows that the channel is empty, not closed.
  store->Changed();
  store->Changed();
  bool closed = false;
  EXPECT_TRUE((*sess)->PolicyChanged().TryRecv(&closed));
  EXPECT_FALSE((*sess)->PolicyChanged().TryRecv(&closed));
  EXPECT_FALSE(closed);
  // Kept to compare after Close, when the reader must still hand out its last snapshot.
  auto first = (*r)->GetSettings();
  // Close fails in the store, yet the sessions end and the reader is done.
  store->closeErr = base::NewError("close failed");
  EXPECT_EQ((*r)->Close().String(), "close failed");
  EXPECT_FALSE((*sess)->PolicyChanged().TryRecv(&closed));
  EXPECT_TRUE(closed);
  EXPECT_FALSE((*r)->Done().TryRecv(&closed));
  EXPECT_TRUE(closed);
  (*sess)->Close();
  (*sess)->Close();
  // The two session closes above must be harmless, since the reader has already ended that
  // session.
  EXPECT_EQ((*r)->OpenSession().error(), ErrStoreClosed);
  EXPECT_EQ((*r)->GetSettings(), first);
  EXPECT_EQ(store->cbs.Len(), 0u);  // the change callback was removed
}

TEST(Reader, StoreThatClosesItselfClosesTheReader) {
  auto store = std::make_shared<MapStore>();
  auto r = Reader::newReader(store, DeviceOrigin());
  ASSERT_TRUE(r);
  auto sess = (*r)->OpenSession();
  store->done.Close();
  // The reader is closed from its watcher thread, so this has to block and not poll. There is no
  // time limit here: if the reader did not close, the test would hang.
  auto got = (*sess)->PolicyChanged().Recv();  // ends when the reader closes
  EXPECT_FALSE(got);
}

TEST(Source, RetriesAFailedFirstReadAndStaysClosed) {
  auto store = std::make_shared<MapStore>();
  // Makes the store's Lock fail, which fails the first read and with it the creation of the
  // reader.
  store->lockErr = base::NewError("locked out");
  Source src("Test", setting::DeviceScope, store);
  EXPECT_EQ(src.Reader().error().String(), "locked out");
  store->lockErr = nullptr;
  auto r = src.Reader();
  ASSERT_TRUE(r) << r.error().String();
  // The retry succeeded, so its reader is kept and later calls return the same object.
  EXPECT_EQ(*src.Reader(), *r);
  EXPECT_FALSE(src.Close());

  // With no reader made, Close goes straight to the store, and Reader() must then refuse to make
  // one.
  Source never("Test", setting::DeviceScope, std::make_shared<MapStore>());
  EXPECT_FALSE(never.Close());
  EXPECT_EQ(never.Reader().error(), ErrStoreClosed);
}

TEST(ReadableSources, StableSort) {
  ReadableSources l;
  auto mk = [](const char* name, setting::PolicyScope s) {
    // The sessions may be null because sorting compares nothing but the sources; closing or
    // deleting entries would dereference them.
    return ReadableSource{std::make_shared<Source>(name, s, std::make_shared<MapStore>()), nullptr};
  };
  l.list() = {mk("d1", setting::DeviceScope), mk("u", setting::CurrentUserScope),
              mk("d2", setting::DeviceScope), mk("p", setting::PolicyScope::ProfileScopeOf("x"))};
  l.StableSort();
  std::vector<std::string> names;
  for (const auto& rs : l.list()) names.push_back(rs.Source->Name());
  // User comes before profile and profile before device, while "d1" and "d2" compare equal and
  // keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"u", "p", "d1", "d2"}));
}

// ---- Registry store -------------------------------------------------------------------------

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs without root_.
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive is writable by root only";
    root_ = std::make_unique<WinapiRoot>();
  }
  winapi::Key Create(winapi::HKEY h, const std::string& path) {
    auto k = winapi::Key::Create(h, path, winapi::KEY_ALL_ACCESS);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT.
    EXPECT_TRUE(k) << path;
    return std::move(*k);
  }
  std::unique_ptr<WinapiRoot> root_;
};

TEST_F(RegistryStoreTest, LayoutTypesAndPrecedence) {
  auto pol = Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood");
  auto prod = Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Brackwood");
  // "S" is in both keys to show that the Policies key wins. The values that follow are split
  // between the two keys, so both must be searched.
  ASSERT_FALSE(pol.SetStringValue("S", "from policies"));
  ASSERT_FALSE(prod.SetStringValue("S", "from product"));
  // The variable reference must come back as written: the store does not expand it.
  ASSERT_FALSE(prod.SetExpandStringValue("U", "%ProgramData%\\x"));
  // Any nonzero DWORD reads as true, so 2 is used instead of 1. The string "1" below is not
  // converted to a boolean.
  ASSERT_FALSE(pol.SetDWordValue("B", 2));
  ASSERT_FALSE(prod.SetStringValue("I", "1"));
  // Raw bytes give the value a length that does not fit its type: 3 bytes for a DWORD here, 4 for
  // a QWORD next.
  ASSERT_FALSE(pol.SetValue("P", winapi::REG_DWORD, std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(pol.SetValue("V", winapi::REG_QWORD, std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_FALSE(pol.SetStringsValue("L", {}));
  auto sub = Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Brackwood\\Sub");
  ASSERT_FALSE(sub.SetStringValue("Name", "nested"));
  auto list = Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Brackwood\\List");
  // "2" is written before "1" on purpose: the list read from a subkey is expected in that order,
  // not sorted by value name.
  ASSERT_FALSE(list.SetStringValue("2", "second"));
  ASSERT_FALSE(list.SetStringValue("1", "first"));

  auto store = PlatformPolicyStore::NewMachinePlatformPolicyStore();
  ASSERT_TRUE(store) << store.error().String();
  // The first pass reads without the lock and the second while holding it; the results must be the
  // same.
  for (int locked = 0; locked < 2; locked++) {
    if (locked) {
      ASSERT_FALSE((*store)->Lock());
    }
    EXPECT_EQ((*store)->ReadString("S").first, "from policies");
    EXPECT_EQ((*store)->ReadString("U").first, "%ProgramData%\\x");
    EXPECT_EQ((*store)->ReadBoolean("B").first, true);
    EXPECT_EQ((*store)->ReadBoolean("I").second.String(), "unexpected key value type");
    EXPECT_EQ((*store)->ReadUInt64("P").second.String(), "DWORD value is not 4 bytes long");
    EXPECT_EQ((*store)->ReadUInt64("V").second.String(), "QWORD value is not 8 bytes long");
    auto [l, lerr] = (*store)->ReadStringArray("L");
    EXPECT_FALSE(lerr);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ((*store)->ReadStringArray("List").first,
              (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ((*store)->ReadString("Sub/Name").first, "nested");
    EXPECT_EQ((*store)->ReadString("Missing").second, setting::ErrNotConfigured);
    if (locked) (*store)->Unlock();
  }
  EXPECT_FALSE((*store)->Close());
  EXPECT_EQ((*store)->ReadString("S").second, ErrStoreClosed);
}

TEST_F(RegistryStoreTest, UserStoreReadsOnlyItsPolicyKey) {
  auto prod = Create(winapi::HKEY::kCurrentUser, "Software\\Brackwood");
  ASSERT_FALSE(prod.SetStringValue("U", "product key"));
  auto store = PlatformPolicyStore::NewUserPlatformPolicyStore(nullptr);
  ASSERT_TRUE(store) << store.error().String();
  EXPECT_EQ((*store)->ReadString("U").second, setting::ErrNotConfigured);
  // Created after the store was opened, so the store must find a policy key that appears later.
  // Until then the product key's value is not used.
  auto pol = Create(winapi::HKEY::kCurrentUser, "Software\\Policies\\Brackwood");
  ASSERT_FALSE(pol.SetStringValue("U", "policy key"));
  EXPECT_EQ((*store)->ReadString("U").first, "policy key");
}

TEST_F(RegistryStoreTest, ChangesReachTheReader) {
  auto pol = Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood");
  auto store = PlatformPolicyStore::NewMachinePlatformPolicyStore();
  ASSERT_TRUE(store);
  auto r = Reader::newReader(*store, DeviceOrigin());
  ASSERT_TRUE(r);
  // The session is opened before the value is written, so the notice has somewhere to go.
  auto sess = (*r)->OpenSession();
  EXPECT_EQ((*r)->GetSettings()->Len(), 0);
  ASSERT_FALSE(pol.SetDWordValue("B", 1));
  // Recv has no time limit of its own, so it runs on another thread and wait_for bounds the wait.
  auto got = std::async(std::launch::async, [&] { return (*sess)->PolicyChanged().Recv(); });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.get());
  // The change marked the cached snapshot stale, so this call reads again and the DWORD 1 appears
  // as "true".
  EXPECT_EQ((*r)->GetSettings()->GetErr("B").first.String(), "true");
  EXPECT_FALSE((*r)->Close());
}

// Close while a read waits for the Group Policy section: the Lock fails as closed, and Close
// returns once the store is unlocked. Guarded by timeouts so a deadlock fails the test.
TEST_F(RegistryStoreTest, CloseInterruptsALockWaitingForTheSection) {
  auto store = PlatformPolicyStore::NewMachinePlatformPolicyStore();
  ASSERT_TRUE(store);
  auto held = winapi::EnterExclusivePolicySection(true);  // Group Policy is "applying"
  ASSERT_TRUE(held);
  auto lock = std::async(std::launch::async, [&] { return (*store)->Lock(); });
  // Still pending after 100 ms, so Lock is taken to be waiting for the section when Close is
  // called.
  ASSERT_EQ(lock.wait_for(100ms), std::future_status::timeout);
  auto close = std::async(std::launch::async, [&] { return (*store)->Close(); });
  // The test still holds the section here and leaves it only at the end, so it is Close that must
  // have ended the wait.
  ASSERT_EQ(lock.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(lock.get(), ErrStoreClosed);
  ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(close.get());
  EXPECT_FALSE(winapi::LeaveCriticalPolicySection(*held));
}

TEST_F(RegistryStoreTest, RemovingTheLastCallbackWhileNotificationsFlow) {
  Create(winapi::HKEY::kLocalMachine, "SOFTWARE\\Policies\\Brackwood");
  auto store = PlatformPolicyStore::NewMachinePlatformPolicyStore();
  ASSERT_TRUE(store);
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; i++) {
      // Each pass registers a single callback, so each removal is of the last one, right after a
      // notification that may still be on its way.
      auto [remove, err] = (*store)->RegisterChangeCallback([] {});
      if (err) return err;
      (void)winapi::GenerateGPNotification(true, "test", 0);
      remove();
    }
    // Spelled as base::Error because both returns of the lambda must have the same type; a null
    // error means that all 50 passes registered.
    return base::Error();
  });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE((*store)->Close());
}

}  // namespace
}  // namespace util::syspolicy::source
