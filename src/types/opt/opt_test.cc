/*
 * Checks a boolean with a third, unset state that is kept as its text, and a wrapper that adds
 * presence to a payload of another type. The Bool cases go through reading, setting, text form and
 * JSON; the Value cases cover presence, printing, equality and JSON, with Bool itself as the
 * payload in the last one. Several cases reuse one object, so a step may rely on the state left by
 * the step before.
 */
#include "types/opt/opt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace types::opt {

// A policy-scope-like payload with its own equality (outside the anonymous namespace, so that
// its type name is plainly qualified).
struct Scope {
  int level = 0;
  // Compares only the last digit, so levels 1 and 11 are equal while 1 and 2 are not. That lets a
  // test tell a call to this method from a plain comparison of the fields.
  bool Equal(const Scope& o) const { return (level % 10) == (o.level % 10); }
  std::string String() const { return base::Sprintf("scope%d", level); }
};

namespace {

TEST(Bool, States) {
  struct Case {
    std::string text;
    std::optional<bool> value;
    bool eq_true, eq_false;
    std::string normalized, json;
  };
  const Case cases[] = {
      {"true", true, true, false, "true", "true"},
      {"false", false, false, true, "false", "false"},
      {"", std::nullopt, false, false, "", "null"},
      {"unset", std::nullopt, false, false, "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bool b(c.text);
    EXPECT_EQ(b.Get(), c.value);
    EXPECT_EQ(b.EqualBool(true), c.eq_true);
    EXPECT_EQ(b.EqualBool(false), c.eq_false);
    EXPECT_EQ(b.Normalized().String(), c.normalized);
    // The text stays as given: "unset" reads back as "unset", although Normalized turns it into
    // the empty text.
    EXPECT_EQ(b.String(), c.text);
    auto j = b.MarshalJSON();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, c.json);
  }
}

TEST(Bool, InvalidText) {
  // Construction takes this text without complaint; the bad value reads as unset and surfaces as
  // an error only when it is marshaled.
  Bool b("yes");
  EXPECT_EQ(b.Get(), std::nullopt);
  EXPECT_FALSE(b.EqualBool(true));
  auto j = b.MarshalJSON();
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().String(), R"(invalid opt.Bool value "yes")");
}

TEST(Bool, SetClearNew) {
  Bool b;
  b.Set(true);
  EXPECT_EQ(b, NewBool(true));
  b.Set(false);
  EXPECT_EQ(b.String(), "false");
  b.Clear();
  EXPECT_EQ(b, Bool());
  EXPECT_NE(Bool(), Bool("unset")) << "the two unset forms are different texts";
  EXPECT_EQ(Bool().Normalized(), Bool("unset").Normalized());
}

TEST(Bool, UnmarshalJSON) {
  Bool b;
  ASSERT_EQ(b.UnmarshalJSON("null"), nullptr);
  EXPECT_EQ(b.String(), "unset");
  EXPECT_EQ(*b.MarshalJSON(), "null");
  ASSERT_EQ(b.UnmarshalJSON("true"), nullptr);
  EXPECT_TRUE(b.EqualBool(true));
  ASSERT_EQ(b.UnmarshalJSON("false"), nullptr);
  EXPECT_TRUE(b.EqualBool(false));

  // Near misses of the accepted forms: a quoted word, a number, no input, a leading space, a
  // capital letter and a cut-off null must each fail.
  for (std::string_view bad : {R"("true")", "1", "", " true", "True", "nul"}) {
    Bool keep = NewBool(true);
    base::Error err = keep.UnmarshalJSON(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.String(), base::Sprintf("invalid opt.Bool value %q", bad));
    EXPECT_EQ(keep, NewBool(true)) << "left unchanged on error";
  }
}

TEST(Bool, TextForm) {
  Bool b;
  for (std::string_view t : {"true", "false", "unset", ""}) {
    ASSERT_EQ(b.UnmarshalText(t), nullptr) << t;
    EXPECT_EQ(b.MarshalText(), t);
  }
  // A known value goes in first, so that the check after the failed parse shows true was kept.
  b.Set(true);
  base::Error err = b.UnmarshalText("on");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), R"(invalid opt.Bool value "on")");
  EXPECT_EQ(b.MarshalText(), "true");
  EXPECT_EQ(base::Sprintf("%v|%q", NewBool(false), Bool()), R"(false|"")");
}

using Raw = std::variant<std::monostate, bool, uint64_t, std::string, std::vector<std::string>>;

TEST(Value, Basics) {
  Value<int> v;
  EXPECT_FALSE(v.IsSet());
  EXPECT_EQ(v.Get(), 0);
  EXPECT_EQ(v.GetOr(7), 7);
  EXPECT_EQ(v.GetOk(), std::nullopt);
  v.Set(0);
  EXPECT_EQ(v.GetOk(), 0) << "a set zero value is present";
  v.Set(3);
  EXPECT_EQ(v.GetOk(), 3);
  EXPECT_EQ(v.GetOr(7), 3);
  v.Clear();
  EXPECT_EQ(v.GetOk(), std::nullopt);

  Value<std::string> s = ValueOf<std::string>("x");
  s.Clear();
  EXPECT_EQ(s.Get(), "") << "cleared value holds the zero value";
}

TEST(Value, String) {
  EXPECT_EQ(ValueOf(42).String(), "42");
  EXPECT_EQ(Value<int64_t>().String(), "(empty[int64])");
  EXPECT_EQ(ValueOf(Scope{3}).String(), "scope3");
  EXPECT_EQ(Value<Scope>().String(), "(empty[types::opt::Scope])");
  EXPECT_EQ(Value<Raw>().String(), "(empty[<nil>])");
  EXPECT_EQ(ValueOf(Raw(std::string("abc"))).String(), "abc");
}

TEST(Value, Equal) {
  EXPECT_TRUE(Value<int>().Equal(Value<int>()));
  EXPECT_FALSE(ValueOf(0).Equal(Value<int>())) << "set zero value differs from unset";
  EXPECT_FALSE(Value<int>().Equal(ValueOf(0)));
  EXPECT_TRUE(ValueOf(5).Equal(ValueOf(5)));
  EXPECT_FALSE(ValueOf(5).Equal(ValueOf(6)));
  // The payload's own Equal wins over plain equality.
  EXPECT_TRUE(ValueOf(Scope{1}).Equal(ValueOf(Scope{11})));
  EXPECT_FALSE(ValueOf(Scope{1}).Equal(ValueOf(Scope{2})));
  // Variable-type payloads: the alternative first, then the value.
  EXPECT_FALSE(ValueOf(Raw(uint64_t{1})).Equal(ValueOf(Raw(true))));
  EXPECT_TRUE(ValueOf(Raw(std::vector<std::string>{"a"}))
                  .Equal(ValueOf(Raw(std::vector<std::string>{"a"}))));
  // A payload without any equality is never equal.
  struct Opaque {
    // A map member alone gives the struct neither operator== nor Equal. Two set values thus differ
    // even with the same contents, while two unset ones are still equal, as there is no payload to
    // compare.
    std::map<int, int> m;
  };
  EXPECT_FALSE(ValueOf(Opaque{}).Equal(ValueOf(Opaque{})));
  EXPECT_TRUE(Value<Opaque>().Equal(Value<Opaque>()));
}

TEST(Value, JSONWithPayloadCodec) {
  Value<Bool> v;
  EXPECT_EQ(*v.MarshalJSON(), "null");
  ASSERT_EQ(v.UnmarshalJSON("true"), nullptr);
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(*v.MarshalJSON(), "true");
  ASSERT_EQ(v.UnmarshalJSON("null"), nullptr);
  EXPECT_FALSE(v.IsSet());
  EXPECT_EQ(v.Get(), Bool()) << "null clears to the zero payload";
  EXPECT_EQ(*v.MarshalJSON(), "null");

  // The null above left v unset, so the set flag here can only come from the failed decode of 7. A
  // caller must look at the error, not at IsSet, to know whether decoding worked.
  base::Error err = v.UnmarshalJSON("7");
  ASSERT_TRUE(err);
  EXPECT_TRUE(v.IsSet()) << "marked set before the payload is decoded";
}

}  // namespace
}  // namespace types::opt
