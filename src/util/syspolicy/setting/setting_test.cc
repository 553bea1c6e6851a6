/*
 * Pins the text forms, equality, merging and JSON handling of the policy setting types, mostly by
 * comparing exact strings. Scopes are tested first, since the origins, summaries and merges
 * further down are built from them. Definitions, raw items and raw values follow, and last whole
 * snapshots, which are made through the Snap helper. Much of the expected output is error text, so
 * rewording a message in the library breaks cases here.
 */
#include "util/syspolicy/setting/setting.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "util/syspolicy/setting/snapshot.h"

namespace util::syspolicy::setting {
namespace {

TEST(PolicyScope, Parse) {
  // Names match in any letter case and print capitalised, and empty parentheses count as no ID. A
  // device parent adds nothing, so "device/user" prints as User. Slashes split the text before
  // parentheses are matched, which is why "user(a/b)" is refused with just "user(a" in the
  // message.
  struct Case {
    std::string in;
    std::string want;  // the text form, or the error text
    bool ok;
  } cases[] = {
      {"device", "Device", true},
      {"Device", "Device", true},
      {"USER", "User", true},
      {"user()", "User", true},
      {"user(a)b", "User(a)", true},
      {"Profile(p)/User(u)", "Profile(p)/User(u)", true},
      {"device/user", "User", true},
      {"profile(p)/user(u)/x", "Profile(p)/User(u)", true},
      {"Users", "\"Users\" is not a valid scope", false},
      {"user(abc", "\"user(abc\" is not a valid scope string", false},
      {"device(x)", "the device scope must not have an ID: device(x)", false},
      {"User(u)/Profile(p)", "invalid scope hierarchy: User(u)/Profile(p)", false},
      {"device/user/profile", "\"user/profile\" is not a valid scope", false},
      {"user(a/b)", "\"user(a\" is not a valid scope string", false},
  };
  for (const auto& c : cases) {
    PolicyScope s;
    base::Error err = s.UnmarshalText(c.in);
    if (c.ok) {
      ASSERT_FALSE(err) << c.in << ": " << err.String();
      EXPECT_EQ(s.String(), c.want) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.String(), c.want) << c.in;
    }
  }
  // One object is decoded into twice: the second text must replace the first, not be added to it.
  PolicyScope s;
  ASSERT_FALSE(s.UnmarshalText("USER"));
  EXPECT_EQ(s, CurrentUserScope);
  ASSERT_FALSE(s.UnmarshalText("profile(p)/user"));
  EXPECT_EQ(s.String(), "Profile(p)/User");
}

TEST(PolicyScope, Contains) {
  auto parse = [](std::string_view t) {
    PolicyScope s;
    EXPECT_FALSE(s.UnmarshalText(t));
    return s;
  };
  PolicyScope u = parse("User(u)"), pu = parse("Profile(p)/User(u)"), v = parse("User(v)");
  PolicyScope p = parse("Profile(p)"), qu = parse("Profile(q)/User(u)");
  for (const auto& x : {u, pu, v, p, qu}) EXPECT_TRUE(DeviceScope.Contains(x));
  EXPECT_TRUE(u.Contains(u));
  EXPECT_TRUE(u.Contains(pu));
  EXPECT_FALSE(u.Contains(v));
  EXPECT_FALSE(u.Contains(DeviceScope));
  EXPECT_TRUE(p.Contains(pu));
  // The user ID alone does not decide: pu and qu name the same user, but p covers just the one
  // inside profile p.
  EXPECT_FALSE(p.Contains(qu));
  // Strict containment leaves out the equal scope. MergeSnapshots relies on this to keep the
  // argument order for equal scopes.
  EXPECT_FALSE(u.StrictlyContains(u));
  EXPECT_TRUE(DeviceScope.StrictlyContains(u));
  EXPECT_TRUE(DeviceScope.IsConfigurableSetting(Scope::Device));
  EXPECT_FALSE(u.IsConfigurableSetting(Scope::Device));
  EXPECT_TRUE(u.IsConfigurableSetting(Scope::User));
}

TEST(Definition, MapOf) {
  // a and b agree on key, scope and type, so they merge into one definition whose platforms are
  // the sorted union: {windows, macos} with {linux, windows} gives linux, macos, windows.
  auto a = std::make_shared<Definition>("K", Scope::Device, Type::Boolean,
                                        PlatformList{"windows", "macos"});
  auto b = std::make_shared<Definition>("K", Scope::Device, Type::Boolean,
                                        PlatformList{"linux", "windows"});
  auto m = DefinitionMapOf({a, b});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("K")->SupportedPlatforms().list(),
            (std::vector<std::string>{"linux", "macos", "windows"}));
  // c names no platforms, and an empty list wins over a filled one instead of being added to it.
  auto c = std::make_shared<Definition>("K", Scope::Device, Type::Boolean);
  m = DefinitionMapOf({a, c});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->at("K")->SupportedPlatforms().list().empty());
  auto d = std::make_shared<Definition>("K", Scope::Device, Type::String);
  m = DefinitionMapOf({b, d});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().String(), "duplicate policy definition: \"K\"");
  EXPECT_EQ(a->String(), "Device(\"K\", Boolean)");
  EXPECT_TRUE(PlatformList{"WINDOWS"}.HasCurrent());
  EXPECT_FALSE(PlatformList{"linux"}.HasCurrent());
}

TEST(RawItem, TextAndErrors) {
  auto origin = std::make_shared<const Origin>("Platform", DeviceScope);
  EXPECT_EQ(RawItem::Of(RawValue::Of(true), origin).String(), "true - {Platform (Device)}");
  RawItem e(RawValue(), MaybeErrorText(base::NewError("boom")), nullptr);
  EXPECT_EQ(e.String(), "Error{\"boom\"}");
  EXPECT_EQ(RawItem::Of(RawValue::Of(std::vector<std::string>{"a", "b"})).String(), "[a b]");
  EXPECT_EQ(RawItem::Of(RawValue::Of(90 * base::Minute)).String(), "1h30m0s");
  // Not being configured is a state, not a failure: it yields no error text, even when the
  // sentinel is wrapped with %w in a longer message.
  EXPECT_FALSE(MaybeErrorText(base::Errorf("x: %w", ErrNotConfigured)));
  EXPECT_FALSE(MaybeErrorText(ErrNoSuchKey));
  auto et = MaybeErrorText(base::NewError("y"));
  EXPECT_EQ(MaybeErrorText(AsError(et)), et);
  EXPECT_EQ(Origin("", CurrentUserScope).String(), "User");
}

TEST(RawValue, JSONReading) {
  // Numbers must be whole and fit a uint64, so 18446744073709551615 (2^64 - 1) passes while -1 and
  // 1.5 fail. An array must hold strings, and null reads as an empty list, printed [].
  struct Case {
    std::string in;
    std::string want;  // String() of the result, or "error"
  } cases[] = {
      {R"("s")", "s"},  {"42", "42"},     {"18446744073709551615", "18446744073709551615"},
      {"-1", "error"},  {"1.5", "error"}, {R"(["a","b"])", "[a b]"},
      {"null", "[]"},   {"true", "true"}, {"{}", "error"},
      {"[1]", "error"}, {"nul", "error"},
  };
  for (const auto& c : cases) {
    // Starting from a set value shows that a failed decode clears it. Were v unset here, the IsSet
    // check would pass even if UnmarshalJSON touched nothing.
    RawValue v = RawValue::Of(true);
    base::Error err = v.UnmarshalJSON(c.in);
    if (c.want == "error") {
      EXPECT_TRUE(err) << c.in;
      EXPECT_FALSE(v.IsSet()) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << err.String();
      EXPECT_EQ(v.String(), c.want) << c.in;
    }
  }
  RawValue v;
  EXPECT_EQ(v.UnmarshalJSON("{\"a\":1}").String(), "unexpected token: {");
}

// Takes the map by value, so a test that passes a named map keeps its own copy and can change or
// reuse it without touching the snapshot.
SnapshotPtr Snap(std::map<Key, RawItem> m, std::vector<SummaryOption> o = {}) {
  return NewSnapshot(std::move(m), o);
}

TEST(Snapshot, EqualityAndText) {
  auto origin = std::make_shared<const Origin>("Platform", DeviceScope);
  Snapshot::Map m1, m2;
  m1.emplace("A", RawItem::Of(RawValue::Of(true), origin));
  m1.emplace("B", RawItem::Of(RawValue::Of("x"), origin));
  // Inserted in the reverse order of m1: equal items must give equal hashes whatever order they
  // were added in.
  m2.emplace("B", RawItem::Of(RawValue::Of("x"), origin));
  m2.emplace("A", RawItem::Of(RawValue::Of(true), origin));
  auto s1 = Snap(m1, {*origin}), s2 = Snap(m2);
  EXPECT_TRUE(EqualItems(s1, s2));
  EXPECT_FALSE(Equal(s1, s2));
  m2["A"] = RawItem::Of(RawValue::Of(false), origin);
  EXPECT_FALSE(EqualItems(s1, Snap(m2)));
  // A null pointer equals an empty snapshot as long as the summary is empty too; a scope alone
  // makes the two differ.
  EXPECT_TRUE(Equal(nullptr, Snap({})));
  EXPECT_FALSE(Equal(nullptr, Snap({}, {DeviceScope})));
  EXPECT_EQ(SnapshotString(nullptr), "{Empty}");
  EXPECT_EQ(Snap({}, {DeviceScope})->String(), "{Empty, Device}");
  Snapshot::Map one;
  one.emplace("AlwaysOn.Enabled", RawItem::Of(RawValue::Of(true), origin));
  EXPECT_EQ(Snap(one, {*origin})->String(),
            "{Platform (Device)}\nAlwaysOn.Enabled = true - {Platform (Device)}");
}

TEST(Snapshot, Merge) {
  auto dev = std::make_shared<const Origin>("Platform", DeviceScope);
  auto usr = std::make_shared<const Origin>("Platform", CurrentUserScope);
  Snapshot::Map md, mu;
  md.emplace("K", RawItem::Of(RawValue::Of("device"), dev));
  mu.emplace("K", RawItem::Of(RawValue::Of("user"), usr));
  mu.emplace("U", RawItem::Of(RawValue::Of("only-user"), usr));
  auto sd = Snap(md, {*dev}), su = Snap(mu, {*usr});
  // Both argument orders must agree: the device value of K wins because the device scope strictly
  // contains the user scope, and U, present on one side, survives.
  for (auto [a, b] : {std::pair{sd, su}, std::pair{su, sd}}) {
    auto m = MergeSnapshots(a, b);
    EXPECT_EQ(m->GetErr("K").first.String(), "device");
    EXPECT_EQ(m->GetErr("U").first.String(), "only-user");
  }
  // Same scope: the second wins and the origin is dropped.
  Snapshot::Map md2;
  md2.emplace("K", RawItem::Of(RawValue::Of("json"), dev));
  auto m = MergeSnapshots(sd, Snap(md2, {*dev}));
  EXPECT_EQ(m->GetErr("K").first.String(), "json");
  EXPECT_FALSE(m->Summary().Origin());
  EXPECT_EQ(m->Summary().Scope(), DeviceScope);
  // An empty first with a scope takes the second's items and origin, keeping its own scope.
  auto json = std::make_shared<const Origin>("JSONFile", DeviceScope);
  auto sj = Snap(md2, {*json});
  m = MergeSnapshots(Snap({}, {CurrentUserScope}), sj);
  EXPECT_EQ(m->Summary().Scope(), CurrentUserScope);
  EXPECT_EQ(m->Summary().Origin(), *json);
  EXPECT_TRUE(EqualItems(m, sj));
  // An empty second gives the first itself.
  EXPECT_EQ(MergeSnapshots(sd, Snap({}, {DeviceScope})), sd);
}

TEST(Snapshot, JSON) {
  auto dev = std::make_shared<const Origin>("Platform", DeviceScope);
  Snapshot::Map m;
  m.emplace("AlwaysOn.Enabled", RawItem::Of(RawValue::Of(true), dev));
  // 90 minutes is written as the text 1h30m0s, so the check on the decoded D compares the printed
  // form, not a duration.
  m.emplace("D", RawItem::Of(RawValue::Of(90 * base::Minute), dev));
  m.emplace("E", RawItem(RawValue::Of(uint64_t(0)), MaybeErrorText(base::NewError("bad")), dev));
  auto s = Snap(m, {*dev});
  auto j = base::json::Marshal(*s);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"Summary":{"Scope":"Device","Origin":{"Name":"Platform","Scope":"Device"}},)"
                R"("Settings":{"AlwaysOn.Enabled":{"Value":true,"Origin":{"Name":"Platform",)"
                R"("Scope":"Device"}},"D":{"Value":"1h30m0s","Origin":{"Name":"Platform",)"
                R"("Scope":"Device"}},"E":{"Value":0,"Error":"bad","Origin":{"Name":"Platform",)"
                R"("Scope":"Device"}}}})");
  Snapshot back;
  ASSERT_FALSE(UnmarshalSnapshot(*j, &back));
  EXPECT_EQ(back.GetErr("D").first.String(), "1h30m0s");
  EXPECT_EQ(back.GetErr("E").second.String(), "bad");
  EXPECT_EQ(back.Summary(), s->Summary());
  EXPECT_EQ(UnmarshalSnapshot("{}", nullptr).String(), "s must not be nil");
  EXPECT_EQ(*base::json::Marshal(*Snap({})), "{}");
  // A failed decode must leave its target alone: {} is no valid value, so X is refused and back
  // still has its three items.
  Snapshot keep = back;
  EXPECT_TRUE(UnmarshalSnapshot(R"({"Settings":{"X":{"Value":{}}}})", &back));
  EXPECT_EQ(back.Len(), keep.Len());
}

}  // namespace
}  // namespace util::syspolicy::setting
