/*
 * Exercises the aggregator through Note and its snapshots: what is dropped, what merges, what is
 * evicted and how the result looks as JSON. Fixture supplies an enabled aggregator with a clock
 * the tests move by hand, so timestamps are exact.
 */
#include "net/connreject/connreject.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace net::connreject {
namespace {

// Dereferences the parse result unchecked, so s must be a valid "ip:port" literal.
base::netip::AddrPort AP(std::string_view s) { return *base::netip::ParseAddrPort(s); }

struct Fixture {
  base::Time now = base::Time::Unix(1700000000, 0);
  // The clock captures this, so a Fixture must stay where it was built; later changes to now are
  // seen by the next Note.
  Aggregator agg{256, [this] { return now; }};
  Fixture() { agg.SetEnabled(true); }
  void In(std::string src, std::string reason = "acl", uint8_t proto = 6) {
    // Empty times and a zero count leave Note to fill in the clock's time and a count of 1.
    agg.Note(Event{
        {}, {}, 0, "incoming", proto, AP(src), AP("100.64.0.1:22"), reason, "lkmp_sent", false});
  }
};

TEST(Aggregator, DisabledDropsAndJSONHasEmptyLists) {
  // Never enabled: an aggregator starts out disabled, so the event below is dropped.
  Aggregator a(256);
  a.Note(
      Event{{}, {}, 0, "incoming", 6, AP("1.2.3.4:5"), AP("5.6.7.8:9"), "acl", "lkmp_sent", false});
  auto js = base::json::Marshal(BuildResponse(a));
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, "{\"Enabled\":false,\"Outgoing\":[],\"Incoming\":[]}");
}

TEST(Aggregator, MergesByPeerProtoAndReason) {
  Fixture f;
  f.In("100.64.0.9:1000");
  f.now = f.now.Add(base::Second);
  f.In("100.64.0.9:2000");
  f.In("100.64.0.9:3000", "shields");
  f.In("100.64.0.9:3000", "acl", 17);
  f.agg.Note(Event{{}, {}, 0, "sideways", 6, AP("1.1.1.1:1"), AP("2.2.2.2:2"), "acl", "x", false});
  auto in = f.agg.Incoming();
  // Five events give three records: ports 1000 and 2000 merge, another reason and another protocol
  // each get their own, and "sideways" is dropped.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].Count, 2u);
  EXPECT_EQ(in[0].Src.Port(), 2000);
  EXPECT_EQ(in[0].First, base::Time::Unix(1700000000, 0));
  EXPECT_EQ(in[0].Last, base::Time::Unix(1700000001, 0));
  EXPECT_TRUE(f.agg.Outgoing().empty());
  auto js = base::json::Marshal(in[0]);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js,
            "{\"First\":\"2023-11-14T22:13:20Z\",\"Last\":\"2023-11-14T22:13:21Z\",\"Count\":2,"
            "\"Direction\":\"incoming\",\"Proto\":6,\"Src\":\"100.64.0.9:2000\",\"Dst\":\"100.64."
            "0.1:22\",\"Reason\":\"acl\",\"Source\":\"lkmp_sent\",\"MaybeBroken\":false}");
  // Outgoing events are keyed by their destination.
  f.agg.Note(Event{{},
                   {},
                   3,
                   "outgoing",
                   6,
                   AP("100.64.0.1:5"),
                   AP("[fd7a:115c:a1e0::1]:443"),
                   "timeout",
                   "pendopen_timeout",
                   true});
  f.agg.Note(Event{{},
                   {},
                   0,
                   "outgoing",
                   6,
                   AP("100.64.0.1:6"),
                   AP("[fd7a:115c:a1e0::1]:443"),
                   "timeout",
                   "pendopen_timeout",
                   false});
  auto out = f.agg.Outgoing();
  ASSERT_EQ(out.size(), 1u);
  // The first event brings a count of 3 and the second a 0 that is taken as 1, which makes 4.
  // Their source ports differ, but the destination is the same.
  EXPECT_EQ(out[0].Count, 4u);
  EXPECT_FALSE(out[0].MaybeBroken);
}

TEST(Aggregator, EvictsLeastRecentlyUpdatedPerDirection) {
  Fixture f;
  f.agg.Note(Event{{}, {}, 0, "outgoing", 6, AP("1.1.1.1:1"), AP("9.9.9.9:1"), "acl", "x", false});
  for (int i = 0; i < 256; i++) f.In("100.64.1." + std::to_string(i) + ":1");
  f.In("100.64.1.0:2");  // refreshes the oldest, so .1 is now the least recent
  f.In("100.64.2.1:1");  // the 257th peer
  auto in = f.agg.Incoming();
  ASSERT_EQ(in.size(), 256u);
  for (const Event& e : in) EXPECT_NE(e.Src.Addr().String(), "100.64.1.1");
  EXPECT_EQ(in.back().Src.Addr().String(), "100.64.2.1");
  // The refreshed peer moved behind the other 254 survivors of the first round, and only the new
  // one came after it.
  EXPECT_EQ(in[in.size() - 2].Src.Addr().String(), "100.64.1.0");
  EXPECT_EQ(f.agg.Outgoing().size(), 1u);  // the other direction is untouched
  // Disabling keeps the records.
  EXPECT_TRUE(f.agg.SetEnabled(false));
  f.In("100.64.3.1:1");
  EXPECT_EQ(f.agg.Incoming().size(), 256u);
  EXPECT_FALSE(BuildResponse(f.agg).Enabled);
}

}  // namespace
}  // namespace net::connreject
