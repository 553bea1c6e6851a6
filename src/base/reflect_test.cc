/*
 * Checks tag parsing, deep equality and zero detection on records that hold one another as a base,
 * a plain value, an optional, a shared pointer, a vector and a map. The equality test fills one
 * Outer and then alters a single thing per case, while the zero test sets one field at a time on
 * an otherwise zero Outer.
 */
#include "base/reflect.h"

#include <gtest/gtest.h>

#include <functional>

namespace base::reflect {
namespace {

struct Inner {
  int A = 0;
  std::string B;
  LK_RECORD(Inner, LK_FIELD(A), LK_FIELD(B, "b,omitempty"));
};

struct Base {
  int64_t ID = 0;
  LK_RECORD(Base, LK_FIELD(ID));
};

struct Outer : Base {
  Inner In;
  std::optional<Inner> Opt;
  std::shared_ptr<const Inner> Ptr;
  std::vector<Inner> List;
  std::map<std::string, Inner> Map;
  std::array<uint8_t, 4> Key{};
  double F = 0;
  int Hidden = 0;
  LK_RECORD(Outer, LK_EMBED(Base), LK_FIELD(In), LK_FIELD(Opt), LK_FIELD(Ptr), LK_FIELD(List),
            LK_FIELD(Map), LK_FIELD(Key), LK_FIELD(F), LK_FIELD(Hidden, "-"));
};

// A type whose own IsZero decides.
struct Stamp {
  int64_t v = 0;
  bool IsZero() const { return v <= 0; }
  bool operator==(const Stamp&) const = default;
};

TEST(Reflect, ParseTag) {
  // A bare "-" sets the skip option, while "-," names a key that is literally "-".
  static_assert(ParseTag("-").opts == kSkip);
  static_assert(ParseTag("-,").key == "-" && ParseTag("-,").opts == 0);
  static_assert(ParseTag("k,omitempty,string").opts == (kOmitEmpty | kAsString));
  static_assert(ParseTag(",omitzero").key.empty());
}

TEST(Reflect, EqualComparesDeeply) {
  Outer a;
  a.ID = 1;
  a.In = {1, "x"};
  a.Opt = Inner{2, "y"};
  a.Ptr = std::make_shared<Inner>(Inner{3, "z"});
  a.List = {{4, ""}};
  a.Map["k"] = {5, ""};
  // The copy shares a's pointee, so without the next line equal addresses alone could satisfy the
  // comparison.
  Outer b = a;
  b.Ptr = std::make_shared<Inner>(Inner{3, "z"});  // a different pointee, equal value
  EXPECT_TRUE(Equal(a, b));

  std::vector<std::function<void(Outer&)>> changes = {
      [](Outer& o) { o.ID = 2; },
      [](Outer& o) { o.In.B = "q"; },
      [](Outer& o) { o.Opt.reset(); },
      [](Outer& o) { o.Ptr = nullptr; },
      [](Outer& o) {
        o.Ptr = std::make_shared<Inner>(Inner{3, "Z"});
      },
      [](Outer& o) { o.List.push_back({}); },
      [](Outer& o) { o.Map["k"].A = 6; },
      [](Outer& o) {
        // The size and the value stay the same and only the key differs, so the keys must be
        // compared too.
        o.Map = {{"j", {5, ""}}};
      },
      [](Outer& o) { o.Key[3] = 1; },
      [](Outer& o) { o.Hidden = 9; },  // "-" keeps a field out of JSON, not out of equality
  };
  // Each change gets a fresh copy of a, so no difference carries over into the next case.
  for (size_t i = 0; i < changes.size(); i++) {
    Outer c = a;
    changes[i](c);
    EXPECT_FALSE(Equal(a, c)) << "change " << i;
  }
}

TEST(Reflect, IsZero) {
  Outer o;
  EXPECT_TRUE(IsZero(o));
  // -0.0 == 0 holds, so a check built on == would return true here.
  o.F = -0.0;  // not the zero bit pattern
  EXPECT_FALSE(IsZero(o));
  o.F = 0;
  o.Key[0] = 1;
  EXPECT_FALSE(IsZero(o));
  o.Key[0] = 0;
  o.Opt = Inner{};  // set, though its value is zero
  EXPECT_FALSE(IsZero(o));
  o.Opt.reset();
  o.ID = 3;  // an embedded field
  EXPECT_FALSE(IsZero(o));

  // The stored value is not 0, but Stamp's own method accepts -5 because -5 <= 0.
  EXPECT_TRUE(IsZero(Stamp{-5}));
  EXPECT_FALSE(IsZero(Stamp{5}));
  EXPECT_TRUE(IsZero(std::string()));
  // One element makes the vector non-zero, even though that element is 0.
  EXPECT_FALSE(IsZero(std::vector<int>{0}));
}

}  // namespace
}  // namespace base::reflect
