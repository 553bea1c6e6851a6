/*
 * Exercises the three containers through their public calls. The Set tests pin the listing order
 * for each kind of member, the difference between a null and a made set, and the JSON form, which
 * is written from the sorted list and read back through a vector. The HandleSet test covers
 * registration and repeated removal. The Slice test walks one object across the size where its
 * hash index appears, so its steps depend on their order.
 */
#include "util/set/set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "larkcfg/ids.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/services.h"
#include "larkcfg/varu.h"
#include "util/dnsname/dnsname.h"

namespace util::set {
namespace {

TEST(SetTest, SliceOrdersByKind) {
  EXPECT_EQ(Set<std::string>::Of("b", "a", "B").Slice(), (std::vector<std::string>{"B", "a", "b"}));
  // Bytes compare as unsigned, so \xff sorts last; as a signed char it would come before the
  // letters.
  EXPECT_EQ(Set<std::string>::Of("ab", "a", "\xff", "").Slice(),
            (std::vector<std::string>{"", "a", "ab", "\xff"}));
  EXPECT_EQ(Set<uint16_t>::Of(443, 80, 8080).Slice(), (std::vector<uint16_t>{80, 443, 8080}));
  EXPECT_EQ(Set<int64_t>::Of(5, -1, 3).Slice(), (std::vector<int64_t>{-1, 3, 5}));
  EXPECT_EQ(Set<double>::Of(2.5, -1.0).Slice(), (std::vector<double>{-1.0, 2.5}));
  // Unordered kinds list every member once.
  auto addrs = Set<base::netip::Addr>::Of(base::netip::MustParseAddr("1.2.3.4"),
                                          base::netip::MustParseAddr("::1"))
                   .Slice();
  // Only the count is checked, because hash order is not something a test can rely on.
  EXPECT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(Set<int>().Slice().empty());
}

// The ID and name types of the records are integers or strings at heart: their sets list and
// serialise in ascending order of the value they wrap, not in hash order.
TEST(SetTest, RecordIDsAndNamesInAscendingOrder) {
  using larkcfg::NodeID;
  EXPECT_EQ(Set<NodeID>::Of(5, -1, 3, 70000, -9).Slice(),
            (std::vector<NodeID>{NodeID(-9), NodeID(-1), NodeID(3), NodeID(5), NodeID(70000)}));
  EXPECT_EQ(*base::json::Marshal(Set<NodeID>::Of(5, -1, 3)), "[-1,3,5]");
  // The order is numeric: compared as text, 100 would come before 20 and 3.
  EXPECT_EQ(*base::json::Marshal(Set<larkcfg::UserID>::Of(20, 3, 100)), "[3,20,100]");
  EXPECT_EQ(*base::json::Marshal(Set<larkcfg::VARURegionID>::Of(900, 1, 12)), "[1,12,900]");
  // A proper prefix comes first, and upper-case letters precede lower-case ones by byte value, so
  // nZ lands before na.
  EXPECT_EQ(*base::json::Marshal(Set<larkcfg::StableNodeID>::Of("nZ", "nB", "na", "n")),
            R"(["n","nB","nZ","na"])");
  EXPECT_EQ(*base::json::Marshal(Set<larkcfg::ServiceName>::Of("svc:web", "svc:db", "svc:a")),
            R"(["svc:a","svc:db","svc:web"])");
  // Names compare as plain text from the left, not label by label from the root, so the parent
  // example. comes last.
  EXPECT_EQ(*base::json::Marshal(Set<util::dnsname::FQDN>::Of("b.example.", "a.b.example.",
                                                              "example.", "a.example.")),
            R"(["a.b.example.","a.example.","b.example.","example."])");
  EXPECT_EQ(*base::json::Marshal(Set<larkcfg::nodecap::Cap>::Of("https://x/cap", "funnel")),
            R"(["funnel","https://x/cap"])");

  Set<larkcfg::StableNodeID> read;
  ASSERT_FALSE(base::json::Unmarshal(R"(["z","y","z"])", read));
  EXPECT_EQ(read.Slice(), (std::vector<larkcfg::StableNodeID>{larkcfg::StableNodeID("y"),
                                                              larkcfg::StableNodeID("z")}));
}

TEST(SetTest, NullAndMade) {
  Set<int> null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.Len(), 0u);
  EXPECT_FALSE(null.Contains(1));
  // Deleting from a null set does nothing and leaves it null, which the Clone check below relies
  // on.
  null.Delete(1);
  EXPECT_TRUE(null.Clone().IsNull());
  Set<int> empty;
  empty.Make();
  EXPECT_FALSE(empty.Clone().IsNull());
  EXPECT_TRUE(null.Equal(empty));
  EXPECT_FALSE(Set<int>::Of(1).Equal(Set<int>::Of(2)));
  EXPECT_FALSE(Set<int>::Of(1, 2).Equal(Set<int>::Of(1)));
  EXPECT_FALSE(Set<int>::Of(1).Equal(Set<int>::Of(1, 2)));

  Set<int> s = Set<int>::SetOf({3, 1, 3});
  EXPECT_EQ(s.Len(), 2u);
  s.Add(1);
  s.AddSlice({4, 5});
  s.Delete(3);
  EXPECT_EQ(s.Slice(), (std::vector<int>{1, 4, 5}));
  // The predicate holds the address of s rather than a copy, so it answers from the current
  // members.
  auto pred = s.ContainsFunc();
  EXPECT_TRUE(pred(4));
  EXPECT_FALSE(pred(3));
}

TEST(SetTest, JSON) {
  EXPECT_EQ(*base::json::Marshal(Set<std::string>()), "[]");
  Set<std::string> empty;
  empty.Make();
  EXPECT_EQ(*base::json::Marshal(empty), "[]");
  EXPECT_EQ(*base::json::Marshal(Set<std::string>::Of("b", "a")), R"(["a","b"])");
  EXPECT_EQ(*base::json::Marshal(Set<uint16_t>::Of(443, 80)), "[80,443]");
  EXPECT_EQ(*base::json::Marshal(Set<base::netip::Addr>::Of(base::netip::MustParseAddr("::1"))),
            R"(["::1"])");

  Set<std::string> s;
  ASSERT_FALSE(base::json::Unmarshal(R"(["x","y","x"])", s));
  EXPECT_EQ(s.Slice(), (std::vector<std::string>{"x", "y"}));
  // Decoding an object into a list fails before the set is assigned, so x and y stay.
  EXPECT_TRUE(base::json::Unmarshal("{}", s));
  EXPECT_EQ(s.Len(), 2u);  // unchanged
  ASSERT_FALSE(base::json::Unmarshal("null", s));
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.Len(), 0u);
}

TEST(HandleSetTest, AddDelete) {
  Handle a = NewHandle(), b = NewHandle();
  EXPECT_FALSE(a == b);
  HandleSet<std::function<int()>> hs;
  Handle h1 = hs.Add([] { return 1; });
  Handle h2 = hs.Add([] { return 2; });
  int sum = 0;
  for (auto& [h, fn] : hs) sum += fn();
  // A sum fits here because the handlers run in no fixed order.
  EXPECT_EQ(sum, 3);
  hs.Delete(h1);
  hs.Delete(h1);  // already gone
  hs.Delete(a);   // never added
  EXPECT_EQ(hs.Len(), 1u);
  EXPECT_EQ(hs.begin()->first, h2);
}

TEST(SliceTest, IndexPastEight) {
  Slice<int> s;
  for (int i = 8; i >= 1; i--) s.Add(i);
  // Both are already members, so the size stays at 8, which does not exceed kMaxLinear, and no
  // index is built.
  s.Add(3, 8);
  EXPECT_EQ(s.Len(), 8u);
  EXPECT_FALSE(s.HasIndex());
  // The ninth member triggers the index, which is filled from the whole list.
  s.Add(9);
  EXPECT_TRUE(s.HasIndex());
  s.Add(1, 9, 5);
  EXPECT_EQ(s.Members(), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1, 9}));
  EXPECT_TRUE(s.Contains(9));
  EXPECT_FALSE(s.Contains(10));
  // Contains asks only the index once it exists, so Remove must erase from both the list and the
  // index. The index stays in use even though the size is back to 8.
  s.Remove(5);
  EXPECT_FALSE(s.Contains(5));
  EXPECT_EQ(s.Len(), 8u);
  s.AddSlice({5});
  // A removed value that is added again goes to the end, not to its old place.
  EXPECT_EQ(s.Members().back(), 5);
}

}  // namespace
}  // namespace util::set
