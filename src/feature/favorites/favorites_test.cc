// The "pins" route against a real backend over curl, and the store file it leaves per profile.
#include "feature/favorites/favorites.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "feature/profilestore/profilestore_test.h"

namespace feature::favorites {
namespace {

using profilestore::testutil::Answer;
using profilestore::testutil::Caller;

// The feature's registration is linked in, whatever else the test refers to.
class PinsTest : public profilestore::testutil::ProfileRouteFixture {
 protected:
  PinsTest() { EXPECT_TRUE(Registered()); }
};

TEST_F(PinsTest, PostsReplaceOnlyFlaggedLists) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  ASSERT_FALSE(a.IsZero());
  Answer g = Get("pins");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.contentType, "application/json");
  // A profile with no pins has all three lists absent, so the set prints as an empty object. The
  // newline belongs to the response: the stored value compared below has none.
  EXPECT_EQ(g.body, "{}\n");

  struct Step {
    std::string body, want;
  } steps[] = {
      {R"({"Pins":{"Devices":[{"ID":"n1"}]},"DevicesSet":true})", R"({"Devices":[{"ID":"n1"}]})"},
      // A list whose flag is false stays, whatever the request holds for it.
      {R"({"Pins":{"Devices":[{"ID":"zz"}]},"ExitNodesSet":true})", R"({"Devices":[{"ID":"n1"}]})"},
      {R"({"pins":{"exitnodes":[{"id":"e1"},{"id":"e1"}]},"exitnodesset":true,"extra":1})",
       R"({"Devices":[{"ID":"n1"}],"ExitNodes":[{"ID":"e1"},{"ID":"e1"}]})"},
      {R"({})", R"({"Devices":[{"ID":"n1"}],"ExitNodes":[{"ID":"e1"},{"ID":"e1"}]})"},
      // Present but empty is kept as []; an absent list clears.
      {R"({"Pins":{"Devices":[]},"DevicesSet":true,"ExitNodesSet":true})", R"({"Devices":[]})"},
      {R"({"Pins":{"Services":[{"Name":"svc:db"}]},"DevicesSet":true,"ServicesSet":true})",
       R"({"Services":[{"Name":"svc:db"}]})"},
  };
  // The steps share one profile and build on each other, so each expected set includes what
  // earlier steps left. The fourth step, an empty request with no flags, returns the third step's
  // result unchanged, duplicate exit nodes included. Reordering the table changes the answers.
  for (const Step& s : steps) {
    Answer p = Post("pins", s.body);
    EXPECT_EQ(p.status, 200) << s.body << " -> " << p.body;
    EXPECT_EQ(p.body, s.want + "\n") << s.body;
    EXPECT_EQ(StoredValue(a, "favorites"), s.want) << s.body;
  }
  // Reading needs no write right, so this caller sees the set the last step left.
  EXPECT_EQ(Get("pins", Caller::ReadOnly).body,
            std::string(R"({"Services":[{"Name":"svc:db"}]})") + "\n");
  // The path contains the profile ID, which is what keeps the pins of two profiles in separate
  // files.
  EXPECT_EQ(ProfileStorePath(varRoot_, a, "favorites"),
            varRoot_ + "/profile-data/" + a.String() + "/favorites/6661766f7269746573");
}

TEST_F(PinsTest, RightsMethodsAndBadBodies) {
  UseVarRoot();
  Login(1);
  struct Case {
    Caller who;
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {Caller::ReadOnly, "-X POST -d '{}'", 403, "pins write access denied\n"},
      {Caller::Nobody, "", 403, "pins access denied\n"},
      {Caller::Nobody, "-X PUT", 403, "pins access denied\n"},
      {Caller::User, "-X PUT", 405, "use GET or POST\n"},
      {Caller::User, "-X POST", 400, "EOF\n"},
      {Caller::User, "-X POST -d '{\"Pins\":[1]}'", 400, ""},
      {Caller::User, "-X POST -d '{\"DevicesSet\":\"yes\"}'", 400, ""},
  };
  // The order of checks decides the status. A read-only POST carries a valid body, so its 403 can
  // only come from the write check, and PUT gives 403 without the read right but 405 with it.
  for (const Case& c : cases) {
    Answer a = Curl(c.who, c.args, "/localapi/v0/pins");
    EXPECT_EQ(a.status, c.status) << c.args << ": " << a.body;
    // An empty expected body means that only the status is compared, as the wording of a decoding
    // error is not fixed here.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.args;
    }
  }
  // A body past the limit is refused, not buffered whole.
  Answer big = Post("pins", R"({"Pins":{"Devices":[)" + std::string(kMaxBodyBytes, ' ') + "]}}");
  // The padding is plain spaces inside an array, which JSON allows, so the length is what causes
  // the 400. The read that follows shows that none of the refused bodies stored anything.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Get("pins").body, "{}\n");
}

TEST_F(PinsTest, EachProfileKeepsItsOwnPins) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  ASSERT_EQ(Post("pins", R"({"Pins":{"Devices":[{"ID":"a"}]},"DevicesSet":true})").status, 200);
  const vav::ProfileID b = Login(2);
  // With equal IDs the checks below would compare a profile with itself.
  ASSERT_NE(a, b);
  EXPECT_EQ(Get("pins").body, "{}\n");
  ASSERT_EQ(Post("pins", R"({"Pins":{"Devices":[{"ID":"b"}]},"DevicesSet":true})").status, 200);
  Switch(a);
  EXPECT_EQ(Get("pins").body, R"({"Devices":[{"ID":"a"}]})"
                              "\n");
  Switch(b);
  EXPECT_EQ(Get("pins").body, R"({"Devices":[{"ID":"b"}]})"
                              "\n");
  // The post made under the second profile must leave the first one's stored value as it was.
  EXPECT_EQ(StoredValue(a, "favorites"), R"({"Devices":[{"ID":"a"}]})");
}

TEST_F(PinsTest, UndecodableStoredValueIsAnError) {
  UseVarRoot();
  const vav::ProfileID a = Login(1);
  const std::string file = ProfileStorePath(varRoot_, a, "favorites");
  // "{bad" in base64, as the store file keeps values.
  std::ofstream(file, std::ios::trunc) << R"({"favorites":"e2JhZA=="})";
  Switch(a);
  // Going to a second profile and back makes the return to the first a real profile change, so the
  // broken file is read whether or not switching to the current profile reloads it.
  Login(2);
  Switch(a);
  Answer g = Get("pins");
  EXPECT_EQ(g.status, 500) << g.body;
  // A write fails too, because setPins changes the loaded set and there is none to change. The
  // lists not named in the request are therefore not silently replaced.
  EXPECT_EQ(Post("pins", R"({"DevicesSet":true})").status, 500);
}

TEST_F(PinsTest, WithoutStateDirectoryPinsLastUntilTheProfileChanges) {
  const vav::ProfileID a = Login(1);
  ASSERT_EQ(Post("pins", R"({"Pins":{"Devices":[{"ID":"a"}]},"DevicesSet":true})").status, 200);
  EXPECT_EQ(Get("pins").body, R"({"Devices":[{"ID":"a"}]})"
                              "\n");
  // UseVarRoot is not called in this test, so the pins have no file to come back from once the
  // profile is left.
  Login(2);
  Switch(a);
  EXPECT_EQ(Get("pins").body, "{}\n");
  EXPECT_FALSE(std::filesystem::exists(varRoot_ + "/profile-data"));
}

}  // namespace
}  // namespace feature::favorites
