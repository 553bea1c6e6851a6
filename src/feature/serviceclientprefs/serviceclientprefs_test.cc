// The "prefs/service-clients" route against a real backend over curl, and its store file.
#include "feature/serviceclientprefs/serviceclientprefs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/json/json.h"
#include "feature/profilestore/profilestore_test.h"

namespace feature::serviceclientprefs {
namespace {

using profilestore::testutil::Answer;
using profilestore::testutil::Caller;

// The fixture supplies the backend, the logins and the curl calls; this class adds the route and a
// decoder for its answers. Tests that look at the store file call UseVarRoot before their first
// login, since the table has no file to land in otherwise.
class ServiceClientPrefsTest : public profilestore::testutil::ProfileRouteFixture {
 protected:
  // The feature's registration is linked in, whatever else the test refers to.
  ServiceClientPrefsTest() { EXPECT_TRUE(Registered()); }

  static constexpr const char* kRoute = "prefs/service-clients";
  // A decode failure is reported with the text but does not stop the test. Indexing the returned
  // map with a missing key yields a zero Pref, so callers still compare against defined values.
  Prefs Decode(const std::string& js) {
    Prefs p;
    EXPECT_FALSE(base::json::Unmarshal(js, p)) << js;
    return p;
  }
};

// Follows one key through two POSTs, then a second key, and compares the last answer with the file
// on disk.
TEST_F(ServiceClientPrefsTest, PostsMergeFieldsAndStampTheTime) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  Answer g = Get(kRoute);
  EXPECT_EQ(g.status, 200);
  // A profile with nothing stored answers with an empty object, not null.
  EXPECT_EQ(g.body, "{}\n");

  Answer p1 = Post(kRoute, R"({"Key":"svc:db","Client":"psql"})");
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_EQ(p1.contentType, "application/json");
  base::json::Value v;
  ASSERT_FALSE(base::json::Unmarshal(p1.body, v));
  const base::json::Value* rec = v.Find("svc:db");
  ASSERT_NE(rec, nullptr);
  // Username and DatabaseName are still empty and omitzero leaves them out, so exactly two members
  // remain.
  ASSERT_EQ(rec->AsObject().size(), 2u) << p1.body;  // Client and LastUsed only
  EXPECT_EQ(rec->Find("Client")->AsString(), "psql");
  const base::Time t1 = Decode(p1.body)["svc:db"].LastUsed;
  EXPECT_FALSE(t1.IsZero());

  // The pause lets the clock move on, because After below is strict and equal stamps would fail
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Empty texts keep what is stored; names match without regard to case.
  Answer p2 = Post(kRoute, R"({"key":"svc:db","username":"ann","Client":""})");
  ASSERT_EQ(p2.status, 200) << p2.body;
  Pref got = Decode(p2.body)["svc:db"];
  EXPECT_EQ(got.Client, "psql");
  EXPECT_EQ(got.Username, "ann");
  EXPECT_TRUE(got.LastUsed.After(t1));

  ASSERT_EQ(Post(kRoute, R"({"Key":"a","DatabaseName":"x"})").status, 200);
  Answer all = Get(kRoute, Caller::ReadOnly);
  ASSERT_EQ(all.status, 200);
  // The table is a std::map, so keys come out sorted although "a" was posted last.
  EXPECT_LT(all.body.find("\"a\""), all.body.find("\"svc:db\"")) << all.body;
  // The file holds exactly what GET serves.
  EXPECT_EQ(StoredValue(a, std::string(kStoreKey)) + "\n", all.body);
  EXPECT_EQ(profilestore::ProfileStorePath(varRoot_, a, kStoreKey),
            varRoot_ + "/profile-data/" + a.String() +
                "/service-client-prefs/736572766963652d636c69656e742d7072656673");
}

TEST_F(ServiceClientPrefsTest, ErrorsLeaveTheTableAlone) {
  UseVarRoot();
  Login(1);
  ASSERT_EQ(Post(kRoute, R"({"Key":"k","Client":"c"})").status, 200);
  const std::string before = Get(kRoute).body;
  // An empty body means only the status is compared, for errors whose text comes from the JSON
  // decoder.
  struct Case {
    Caller who;
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {Caller::User, "-X POST -d '{\"Client\":\"x\"}'", 400,
       "service client pref key is required\n"},
      {Caller::User, "-X POST -d '{\"Key\":\"\"}'", 400, "service client pref key is required\n"},
      {Caller::User, "-X POST", 400, "EOF\n"},
      {Caller::User, "-X POST -d '{\"Key\":7}'", 400, ""},
      {Caller::ReadOnly, "-X POST -d '{\"Key\":\"k\",\"Client\":\"x\"}'", 403,
       "service-clients write access denied\n"},
      {Caller::Nobody, "", 403, "service-clients access denied\n"},
      {Caller::User, "-X DELETE", 405, "use GET or POST\n"},
  };
  // The rows cover a missing key, an empty key, no body, a wrong type, a read-only caller, a
  // caller without access and an unsupported method. One comparison after the loop is enough, as a
  // change by any row would show there.
  for (const Case& c : cases) {
    Answer a = Curl(c.who, c.args, std::string("/localapi/v0/") + kRoute);
    EXPECT_EQ(a.status, c.status) << c.args << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.args;
    }
  }
  EXPECT_EQ(Get(kRoute).body, before);
}

TEST_F(ServiceClientPrefsTest, StoredValuesAndProfiles) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  ASSERT_EQ(Post(kRoute, R"({"Key":"k","Client":"a"})").status, 200);
  const vav::ProfileID b = Login(2);
  // The second login has its own table, so the entry posted under the first must not appear.
  EXPECT_EQ(Get(kRoute).body, "{}\n");
  const std::string file = profilestore::ProfileStorePath(varRoot_, b, kStoreKey);
  struct Case {
    std::string stored;  // base64 of the value
    int status;
    std::string body;
  } cases[] = {
      {"bnVsbA==", 200, "{}\n"},                      // null
      {"WzFd", 500, ""},                              // [1]
      {"eyJrIjp7Ikxhc3RVc2VkIjoieCJ9fQ==", 500, ""},  // {"k":{"LastUsed":"x"}}
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << R"({"service-client-prefs":")" << c.stored << R"("})";
    // The file was changed behind the backend's back; leaving the profile and coming back makes it
    // read the value again.
    Switch(a);
    Switch(b);
    Answer g = Get(kRoute);
    EXPECT_EQ(g.status, c.status) << c.stored << ": " << g.body;
    if (!c.body.empty()) {
      EXPECT_EQ(g.body, c.body);
    }
  }
  // The broken values were written for the other profile only, so this one still has its entry.
  Switch(a);
  EXPECT_NE(Get(kRoute).body.find("\"Client\":\"a\""), std::string::npos);
}

// UseVarRoot is not called here: the POST still succeeds, but the table lasts only until the
// profile is left.
TEST_F(ServiceClientPrefsTest, WithoutStateDirectoryTheTableStartsEmptyAfterASwitch) {
  const vav::ProfileID a = Login(1);
  ASSERT_EQ(Post(kRoute, R"({"Key":"k","Client":"a"})").status, 200);
  Login(2);
  Switch(a);
  EXPECT_EQ(Get(kRoute).body, "{}\n");
}

}  // namespace
}  // namespace feature::serviceclientprefs
