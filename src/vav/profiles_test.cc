/*
 * Checks login profiles: their JSON form, equality, copies and views, and the keys and IDs made
 * for them. Most cases start from FullProfile and change one thing, so a failure points at a
 * single field or rule. The view cases edit the source record after taking the view, to show that
 * the two are separate.
 */
#include "vav/profiles.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json/json.h"

namespace vav {
namespace {

LoginProfile FullProfile() {
  LoginProfile p;
  p.ID = ProfileID("1a2b");
  p.Name = "alice@example.com";
  p.NetworkProfile = {"net.example.ts", "example.com", "Example"};
  // Derived from the ID, so it comes out as "profile-1a2b" and the expected JSON must change along
  // with the ID.
  p.Key = ProfileStateKey(p.ID);
  p.UserProfile.ID = larkcfg::UserID(7);
  p.UserProfile.LoginName = "alice@example.com";
  p.UserProfile.DisplayName = "Alice";
  p.UserProfile.Groups = {"g1", "g2"};
  p.NodeID = larkcfg::StableNodeID("nSelf");
  p.LocalUserID = WindowsUserID("S-1-5-21-1-2-3-1001");
  p.ControlURL = "https://ctl.example.com";
  // The 500000000 nanoseconds are half a second, which the JSON time shows as 20.5 seconds.
  p.Created = base::Time::Unix(1700000000, 500000000);
  return p;
}

TEST(LoginProfileTest, JSON) {
  LoginProfile p = FullProfile();
  auto got = base::json::Marshal(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"ID":"1a2b","Name":"alice@example.com","NetworkProfile":{"RurerUZOName":)"
                  R"("net.example.ts","DomainName":"example.com","DisplayName":"Example"},)"
                  R"("Key":"profile-1a2b","UserProfile":{"ID":7,"LoginName":"alice@example.com",)"
                  R"("DisplayName":"Alice","Groups":["g1","g2"]},"NodeID":"nSelf",)"
                  R"("LocalUserID":"S-1-5-21-1-2-3-1001","ControlURL":"https://ctl.example.com",)"
                  R"("Created":"2023-11-14T22:13:20.5Z"})");
  LoginProfile back;
  ASSERT_EQ(base::json::Unmarshal(*got, back), nullptr);
  EXPECT_TRUE(back.Equals(p));
  // Equals ignores Created, so the round trip of the time needs a check of its own.
  EXPECT_EQ(back.Created, p.Created);

  // A zero Created is left out; every other key stays.
  EXPECT_EQ(*base::json::Marshal(LoginProfile{}),
            R"({"ID":"","Name":"","NetworkProfile":{"RurerUZOName":"","DomainName":"",)"
            R"("DisplayName":""},"Key":"","UserProfile":{"ID":0,"LoginName":"",)"
            R"("DisplayName":""},"NodeID":"","LocalUserID":"","ControlURL":""})");

  // The known-profiles object maps IDs to profiles.
  std::map<ProfileID, LoginProfile> known{{p.ID, p}};
  // The ID serves as the object key in its text form and is repeated inside the profile.
  std::string m = *base::json::Marshal(known);
  EXPECT_TRUE(m.starts_with(R"({"1a2b":{"ID":"1a2b",)")) << m;
  std::map<ProfileID, LoginProfile> known2;
  ASSERT_EQ(base::json::Unmarshal(m, known2), nullptr);
  EXPECT_TRUE(known2.at(ProfileID("1a2b")).Equals(p));
}

TEST(LoginProfileTest, EqualityIgnoresOnlyCreated) {
  LoginProfile a = FullProfile();
  struct Case {
    const char* name;
    void (*edit)(LoginProfile&);
    bool equal;
  };
  // Each edit changes one field. Swapping the two groups keeps the same members but still counts
  // as a difference.
  const Case cases[] = {
      {"created", [](LoginProfile& p) { p.Created = {}; }, true},
      {"id", [](LoginProfile& p) { p.ID = ProfileID("ffff"); }, false},
      {"name", [](LoginProfile& p) { p.Name = "x"; }, false},
      {"network", [](LoginProfile& p) { p.NetworkProfile.RurerUZOName = "x"; }, false},
      {"key", [](LoginProfile& p) { p.Key = StateKey("x"); }, false},
      {"group order",
       [](LoginProfile& p) { std::swap(p.UserProfile.Groups[0], p.UserProfile.Groups[1]); }, false},
      {"picture", [](LoginProfile& p) { p.UserProfile.ProfilePicURL = "x"; }, false},
      {"node", [](LoginProfile& p) { p.NodeID = larkcfg::StableNodeID("x"); }, false},
      {"user", [](LoginProfile& p) { p.LocalUserID = WindowsUserID("x"); }, false},
      {"url", [](LoginProfile& p) { p.ControlURL = "x"; }, false},
  };
  // The view of each record must give the same answer as the record, so both are asked.
  for (const Case& c : cases) {
    LoginProfile b = a;
    c.edit(b);
    EXPECT_EQ(a.Equals(b), c.equal) << c.name;
    EXPECT_EQ(a.View().Equals(b.View()), c.equal) << c.name;
  }
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_TRUE(LoginProfileView().Equals(LoginProfileView()));
  EXPECT_FALSE(a.View().Equals(LoginProfileView()));
}

TEST(LoginProfileViewTest, ReadOnlyCopyAndJSON) {
  auto orig = std::make_shared<LoginProfile>(FullProfile());
  LoginProfileView v = orig->View();
  auto clone = orig->Clone();
  // The view and the clone were taken before these edits, so they must still show two groups and
  // the old name.
  orig->UserProfile.Groups.push_back("g3");
  orig->Name = "changed";
  EXPECT_EQ(v.UserProfile().Groups().Len(), 2u);
  EXPECT_EQ(clone->UserProfile.Groups.size(), 2u);
  EXPECT_EQ(v.Name(), "alice@example.com");
  EXPECT_EQ(v.UserProfile().DisplayName(), "Alice");
  // A copy taken from the view can be edited freely: clearing its groups leaves the view's two in
  // place.
  auto copy = v.AsStruct();
  copy->UserProfile.Groups.clear();
  EXPECT_EQ(v.UserProfile().Groups().Len(), 2u);

  LoginProfileView empty;
  EXPECT_FALSE(empty.Valid());
  std::string j = *v.MarshalJSON();
  EXPECT_EQ(*empty.MarshalJSON(), "null");
  LoginProfileView d;
  // Empty input is no error and leaves the view empty, so the decode that follows can still fill
  // it; a further one is refused.
  EXPECT_EQ(d.UnmarshalJSON(""), nullptr);
  EXPECT_FALSE(d.Valid());
  ASSERT_EQ(d.UnmarshalJSON(j), nullptr);
  EXPECT_TRUE(d.Equals(v));
  base::Error err = d.UnmarshalJSON(j);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "already initialized");
}

TEST(LoginProfileTest, NetworkNamesKeysAndIDs) {
  NetworkProfile n;
  EXPECT_TRUE(n.RequiresBackfill());
  // A single name is enough to end the need for a backfill, and it serves as the display name
  // until DisplayName is set.
  n.DomainName = "example.com";
  EXPECT_FALSE(n.RequiresBackfill());
  EXPECT_EQ(n.DisplayNameOrDefault(), "example.com");
  n.DisplayName = "Example";
  EXPECT_EQ(n.DisplayNameOrDefault(), "Example");

  EXPECT_EQ(CurrentProfileKey("S-1-5-21-9").value(), "_current/S-1-5-21-9");
  EXPECT_EQ(ProfileStateKey(ProfileID("00af")).value(), "profile-00af");
  EXPECT_EQ(kKnownProfilesStateKey.value(), "_profiles");
  EXPECT_EQ(kCurrentProfileStateKey.value(), "_current-profile");

  // IDs are four lower-case hex digits, drawn again while taken.
  std::set<ProfileID> seen;
  int calls = 0;
  // Answers "taken" for the first four draws and "free" for the fifth, so exactly five calls are
  // expected. The set may hold fewer than five IDs, since random draws can repeat.
  ProfileID id = NewProfileID([&](const ProfileID& c) {
    seen.insert(c);
    return ++calls < 5;
  });
  EXPECT_EQ(calls, 5);
  // The ID returned must be one that the callback was asked about.
  EXPECT_TRUE(seen.contains(id));
  ASSERT_EQ(id.value().size(), 4u);
  EXPECT_EQ(id.value().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vav
