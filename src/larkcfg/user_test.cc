#include "larkcfg/user.h"

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "base/json/json.h"

namespace larkcfg {
namespace {

TEST(IDs, TextAndJSON) {
  EXPECT_EQ(NodeID(5).String(), "nodeid:5");
  EXPECT_EQ(UserID(-3).String(), "userid:-3");
  EXPECT_EQ(*base::json::Marshal(NodeID(5)), "5");
  EXPECT_TRUE(StableNodeID().IsZero());
  EXPECT_FALSE(StableNodeID("n1").IsZero());
  EXPECT_EQ(*base::json::Marshal(StableNodeID("n1")), "\"n1\"");

  std::map<NodeID, StableNodeID> m{{NodeID(12), StableNodeID("a")}, {NodeID(3), StableNodeID("b")}};
  auto js = base::json::Marshal(m);
  EXPECT_EQ(*js, R"({"12":"a","3":"b"})");
  std::map<NodeID, StableNodeID> back;
  ASSERT_FALSE(base::json::Unmarshal(*js, back));
  EXPECT_EQ(back, m);

  NodeID id(7);
  for (std::string bad : {"\"7\"", "1.5", "9223372036854775808", "{}"}) {
    EXPECT_TRUE(base::json::Unmarshal(bad, id)) << bad;
    EXPECT_EQ(id, NodeID(7));
  }
  // Map keys are decimal text only: no JSON forms, no spaces.
  for (std::string bad : {"null", " 5", "5.0", "1e2", "", "99999999999999999999"}) {
    EXPECT_TRUE(id.UnmarshalText(bad)) << bad;
    EXPECT_EQ(id, NodeID(7));
    std::map<NodeID, int> keyed;
    EXPECT_TRUE(base::json::Unmarshal(R"({")" + bad + R"(":1})", keyed)) << bad;
  }
  ASSERT_FALSE(id.UnmarshalText("-12"));
  EXPECT_EQ(id, NodeID(-12));
}

TEST(UserProfile, JSONAndEqual) {
  UserProfile p;
  EXPECT_EQ(*base::json::Marshal(p), R"({"ID":0,"LoginName":"","DisplayName":""})");
  p = UserProfile{UserID(4), "a@example.com", "A", "https://pic", {"g1", "g2"}};
  const std::string want =
      R"({"ID":4,"LoginName":"a@example.com","DisplayName":"A","ProfilePicURL":"https://pic",)"
      R"("Groups":["g1","g2"]})";
  EXPECT_EQ(*base::json::Marshal(p), want);
  UserProfile back;
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back.Equal(p));
  back.Groups = {"g2", "g1"};
  EXPECT_FALSE(back.Equal(p));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&p, nullptr));
}

}  // namespace
}  // namespace larkcfg
