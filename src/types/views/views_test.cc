/*
 * Exercises the read-only views through what a caller can observe: storage addresses, copied-out
 * data, JSON text and returned errors. The copy tests share one pattern: build a view, take a copy
 * out, change the copy, then read the view again to show that its storage did not move or change.
 * JSON text is compared through one helper, and Rec with its RecView stands in as the record
 * wherever a view hands out records. Each test builds its own values and shares no state with the
 * others, so they can run in any order.
 */
#include "types/views/views.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/reflect.h"
#include "types/views/clone.h"
#include "types/views/record.h"

namespace types::views {
namespace {

using OptList = std::optional<std::vector<int>>;

// Takes any view with an argument-free MarshalJSON. A marshalling error fails the test but does
// not end it: the caller then compares against "<error>", which matches none of the expected
// texts.
template <class V>
std::string JSON(const V& v) {
  auto r = v.MarshalJSON();
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

TEST(Slice, AbsentAndEmpty) {
  Slice<int> absent;
  EXPECT_TRUE(absent.IsNil());
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_FALSE(absent.AsSlice().has_value());
  EXPECT_EQ(JSON(absent), "null");

  Slice<int> empty = NewSlice(std::vector<int>{});
  EXPECT_FALSE(empty.IsNil());
  EXPECT_EQ(empty.Len(), 0u);
  ASSERT_TRUE(empty.AsSlice().has_value());
  EXPECT_TRUE(empty.AsSlice()->empty());
  EXPECT_EQ(JSON(empty), "[]");

  // Equality looks only at length and elements, so it cannot tell absent from empty; IsNil and the
  // JSON form can.
  EXPECT_TRUE(SliceEqual(absent, empty));
  EXPECT_FALSE(SliceEqual(NewSlice(std::vector{1, 2}), NewSlice(std::vector{2, 1})));
  EXPECT_TRUE(SliceEqual(NewSlice(std::vector{1, 2}), NewSlice(std::vector{1, 2})));
}

TEST(Slice, ReadsWithoutCopyingAndCopiesOnRequest) {
  auto store = std::make_shared<const std::vector<int>>(std::vector{5, 1, 4, 1});
  Slice<int> s(store);
  Slice<int> copy = s;
  // Keys compare the start address and length, so this holds only if copying the view left the
  // vector uncopied.
  EXPECT_EQ(copy.MapKey(), s.MapKey());
  EXPECT_EQ(&copy.At(0), store->data());             // same storage
  EXPECT_NE(NewSlice(*store).MapKey(), s.MapKey());  // equal contents, other storage

  std::vector<std::pair<size_t, int>> seen;
  // The callback returns true for index 0 and false for index 1. The element that gets the false
  // answer has already been delivered, so two pairs are recorded and indexes 2 and 3 are not
  // visited.
  s.All([&](size_t i, int v) {
    seen.emplace_back(i, v);
    return i < 1;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, int>>{{0, 5}, {1, 1}}));

  std::vector<int> mine = *s.AsSlice();
  mine[0] = 99;
  EXPECT_EQ(s.At(0), 5);
  EXPECT_EQ(s.AppendTo({7}), (std::vector<int>{7, 5, 1, 4, 1}));
  EXPECT_TRUE(SliceContains(s, 4));
  EXPECT_FALSE(s.ContainsFunc([](int v) { return v > 5; }));
  // The value 1 sits at indexes 1 and 3; the search reports the first.
  EXPECT_EQ(s.IndexFunc([](int v) { return v == 1; }), 1);
  EXPECT_EQ(s.MaxFunc(std::less<>()), 5);
  EXPECT_EQ(s.MinFunc(std::less<>()), 1);

  // Bounds are half-open: over {5,1,4,1}, [1, 3) covers indexes 1 and 2, giving {1,4}. The
  // sub-view's key starts one element into the same storage, which shows that narrowing copies
  // nothing.
  Slice<int> mid = s.SubSlice(1, 3);
  EXPECT_EQ(*mid.AsSlice(), (std::vector<int>{1, 4}));
  EXPECT_EQ(mid.MapKey().t, store->data() + 1);
  EXPECT_EQ(JSON(s.SliceFrom(2)), "[4,1]");
  // An empty window still holds its reference to the list, so it counts as present with length 0,
  // not as absent.
  EXPECT_EQ(s.SliceTo(0).Len(), 0u);
  EXPECT_FALSE(s.SliceTo(0).IsNil());
}

TEST(Slice, OutOfRangeStops) {
  Slice<int> s = NewSlice(std::vector{1});
  // An index equal to the length is already out of range. SubSlice is looser by one, since an end
  // bound may equal the length; with one element, 2 is the first end bound it rejects.
  EXPECT_DEATH(s.At(1), "out of range");
  EXPECT_DEATH(s.SubSlice(0, 2), "out of range");
}

// Every view kind that decodes: a second decode fails and keeps the first value; the empty
// buffer is success for lists and an error for maps and pointers.
TEST(ViewJSON, DecodeOnceAndEmptyInput) {
  Slice<int> s;
  // Empty input returns before any decoding and stores nothing, which is why the same view can
  // still take [1,2] on its next call.
  ASSERT_EQ(s.UnmarshalJSON(""), nullptr);
  EXPECT_TRUE(s.IsNil());
  ASSERT_EQ(s.UnmarshalJSON("[1,2]"), nullptr);
  // The check for held data comes before the input is looked at, so [1,2] survives whatever the
  // second buffer contains.
  base::Error err = s.UnmarshalJSON("[3]");
  EXPECT_TRUE(base::Is(err, ErrAlreadyInitialized));
  EXPECT_EQ(err.String(), "already initialized");
  EXPECT_EQ(JSON(s), "[1,2]");

  Slice<int> e;
  ASSERT_EQ(e.UnmarshalJSON("[]"), nullptr);
  EXPECT_TRUE(base::Is(e.UnmarshalJSON("[1]"), ErrAlreadyInitialized));  // empty counts

  Slice<int> n;
  // A JSON null decodes successfully but creates no list, so the view stays absent rather than
  // becoming empty.
  ASSERT_EQ(n.UnmarshalJSON("null"), nullptr);
  EXPECT_TRUE(n.IsNil());

  Map<std::string, int> m;
  EXPECT_NE(m.UnmarshalJSON(""), nullptr);
  ASSERT_EQ(m.UnmarshalJSON(R"({"b":2,"a":1})"), nullptr);
  // The keys come out sorted because the container is a std::map; the input order b, a is not
  // kept.
  EXPECT_EQ(JSON(m), R"({"a":1,"b":2})");
  EXPECT_TRUE(base::Is(m.UnmarshalJSON("{}"), ErrAlreadyInitialized));

  MapSlice<std::string, int> ms;
  EXPECT_NE(ms.UnmarshalJSON(""), nullptr);
  // The default container holds optional lists, so a null list and an empty one stay distinct
  // through decoding and encoding.
  ASSERT_EQ(ms.UnmarshalJSON(R"({"x":null,"y":[],"z":[1]})"), nullptr);
  EXPECT_EQ(JSON(ms), R"({"x":null,"y":[],"z":[1]})");

  ValuePointer<bool> vp;
  EXPECT_NE(vp.UnmarshalJSON(""), nullptr);
  ASSERT_EQ(vp.UnmarshalJSON("true"), nullptr);
  EXPECT_TRUE(vp.Get());
  EXPECT_TRUE(base::Is(vp.UnmarshalJSON("false"), ErrAlreadyInitialized));
  EXPECT_TRUE(vp.Get());

  // A failed decode leaves the view empty, so a later one may still succeed.
  Slice<int> bad;
  EXPECT_NE(bad.UnmarshalJSON(R"(["x"])"), nullptr);
  EXPECT_TRUE(bad.IsNil());
  EXPECT_EQ(bad.UnmarshalJSON("[4]"), nullptr);
}

TEST(ViewJSON, StreamingPair) {
  // One decoder holds three values in a row and each call consumes the next, so the views must be
  // decoded in this order: list, map, number.
  base::json::Decoder dec(R"([1,2] {"k":[3]} 7)");
  Slice<int> s;
  MapSlice<std::string, int> ms;
  ValuePointer<int> vp;
  ASSERT_EQ(s.UnmarshalJSONFrom(dec), nullptr);
  ASSERT_EQ(ms.UnmarshalJSONFrom(dec), nullptr);
  ASSERT_EQ(vp.UnmarshalJSONFrom(dec), nullptr);
  // The view already holds 7, so the call fails before it asks the decoder for a value; a fourth
  // value in the input is not needed.
  EXPECT_TRUE(base::Is(vp.UnmarshalJSONFrom(dec), ErrAlreadyInitialized));
  std::string out;
  base::json::Writer w(&out);
  w.BeginArray();
  // Each view writes just its own value to the shared writer; the enclosing array is opened and
  // closed here.
  s.MarshalJSONTo(w);
  ms.MarshalJSONTo(w);
  vp.MarshalJSONTo(w);
  w.EndArray();
  EXPECT_EQ(out, R"([[1,2],{"k":[3]},7])");
}

TEST(MapSlice, AsMapKeepsAbsentAndEmptyLists) {
  std::map<std::string, OptList> src{{"absent", std::nullopt}, {"empty", std::vector<int>{}}};
  auto ms = NewMapSlice<int>(src);
  auto copy = ms.AsMap();
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_FALSE(copy->at("absent").has_value());
  ASSERT_TRUE(copy->at("empty").has_value());
  EXPECT_TRUE(copy->at("empty")->empty());

  // Two levels of absence: the outer optional says whether the key exists, the Slice inside says
  // whether its list does. "absent" has a key but no list, while "missing" has no key at all.
  auto l = ms.GetOk("absent");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsNil());
  EXPECT_FALSE(ms.Get("empty").IsNil());
  EXPECT_FALSE(ms.GetOk("missing"));
  EXPECT_FALSE((MapSlice<std::string, int>().AsMap().has_value()));
}

TEST(Map, Lookups) {
  auto m = NewMap(std::map<std::string, int>{{"a", 1}});
  EXPECT_EQ(m.Get("a"), 1);
  // A missing key reads as int's zero value, so Get alone cannot tell it from a stored 0; GetOk
  // can.
  EXPECT_EQ(m.Get("b"), 0);
  EXPECT_EQ(m.GetOk("b"), std::nullopt);
  EXPECT_EQ(m.GetOk("a"), 1);
  EXPECT_TRUE(m.Has("a") && m.Contains("a"));
  std::map<std::string, int> c = *m.AsMap();
  c["a"] = 5;
  EXPECT_EQ(m.Get("a"), 1);
  Map<std::string, int> absent;
  EXPECT_TRUE(absent.IsNil());
  EXPECT_FALSE(absent.AsMap().has_value());
  EXPECT_EQ(JSON(absent), "null");
}

// The optional list lets a record carry null, an empty list or elements, and the JSON keys
// expected below are the field names given to LK_FIELD.
struct Rec {
  std::string Name;
  std::optional<std::vector<int>> Nums;
  bool operator==(const Rec&) const = default;
  LK_RECORD(Rec, LK_FIELD(Name), LK_FIELD(Nums));
};
using RecView = RecordView<Rec>;

}  // namespace

// A specialization must be declared in a namespace that encloses its primary template. The unnamed
// namespace does not qualify, so it is closed before this and reopened after.
template <>
struct ViewFor<Rec> {
  using type = RecView;
};

namespace {

TEST(MapFn, WrapsValuesAndZeroForMissing) {
  using M = std::map<std::string, std::optional<Rec>>;
  // The unary plus turns the captureless lambda into the plain function pointer that MapFn stores.
  auto wrap = +[](std::shared_ptr<const std::optional<Rec>> e) {
    // The view points at the record inside the optional but shares ownership with e, so a view of
    // a stored record keeps the whole map alive.
    return *e ? RecView(std::shared_ptr<const Rec>(e, &**e)) : RecView();
  };
  auto fn = NewMapFn<RecView>(M{{"a", Rec{"A", {}}}, {"null", std::nullopt}}, wrap);
  EXPECT_EQ(fn.Get("a").Get<&Rec::Name>(), "A");
  EXPECT_FALSE(fn.GetOk("missing"));
  // For a missing key Get still calls the wrapper, handing it a reference to an empty optional.
  // The wrapper may therefore dereference e without a null check, and its result here is an
  // invalid view.
  EXPECT_FALSE(fn.Get("missing").Valid());
  EXPECT_TRUE(fn.Has("null"));
  EXPECT_FALSE(fn.Get("null").Valid());
  int n = 0;
  // The first call makes n equal to 1, so the callback returns false and the second entry is
  // skipped.
  fn.All([&](const std::string&, const RecView&) { return ++n < 1; });
  EXPECT_EQ(n, 1);
}

TEST(SliceView, AbsentElementIsInvalidView) {
  auto sv = NewSliceView<Rec, RecView>(std::vector<std::optional<Rec>>{Rec{"x", {}}, {}});
  EXPECT_TRUE(sv.At(0).Valid());
  EXPECT_EQ(sv.At(0).Get<&Rec::Name>(), "x");
  EXPECT_FALSE(sv.At(1).Valid());
  EXPECT_EQ(JSON(sv), R"([{"Name":"x","Nums":null},null])");
  SliceView<Rec, RecView> dec;
  ASSERT_EQ(dec.UnmarshalJSON(""), nullptr);
  EXPECT_TRUE(dec.IsNil());
  ASSERT_EQ(dec.UnmarshalJSON(R"([null,{"Name":"y"}])"), nullptr);
  EXPECT_FALSE(dec.At(0).Valid());
  EXPECT_EQ(dec.At(1).Get<&Rec::Name>(), "y");
}

TEST(ValuePointer, AbsentAndPresent) {
  ValuePointer<bool> absent;
  EXPECT_FALSE(absent.Valid());
  EXPECT_FALSE(absent.Get());
  EXPECT_EQ(absent.GetOk(), std::nullopt);
  // The fallback is true because Get would give false here, so the two results cannot be confused.
  EXPECT_TRUE(absent.GetOr(true));
  EXPECT_EQ(absent.String(), "nil");
  EXPECT_EQ(JSON(absent), "null");
  EXPECT_EQ(absent.Clone(), nullptr);

  auto store = std::make_shared<const int>(42);
  ValuePointer<int> p(store);
  EXPECT_EQ(p.String(), base::Sprintf("0x%x", reinterpret_cast<uintptr_t>(store.get())));
  auto c = p.Clone();
  ASSERT_NE(c, nullptr);
  // Clone returns a pointer to non-const, so it has to be separate storage: writing 1 through it
  // must leave the viewed 42 alone.
  EXPECT_NE(c.get(), store.get());
  *c = 1;
  EXPECT_EQ(p.Get(), 42);
}

TEST(ByteSlice, CopiesAndEquality) {
  auto b = NewByteSlice(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(b.Len(), 3u);
  EXPECT_EQ(b.At(2), 3);
  std::vector<uint8_t> copy = b.AsSlice();
  copy[0] = 9;
  EXPECT_EQ(b.At(0), 1);
  EXPECT_EQ(b.AppendTo(std::vector<uint8_t>{0}), (std::vector<uint8_t>{0, 1, 2, 3}));
  // An absent sequence equals an empty one; Equal settles this on length 0 before it touches
  // either pointer.
  EXPECT_TRUE(ByteSlice<std::vector<uint8_t>>().Equal(NewByteSlice(std::vector<uint8_t>{})));
  EXPECT_FALSE(b.Equal(NewByteSlice(std::vector<uint8_t>{1, 2})));
  EXPECT_TRUE(b.Equal(NewByteSlice(std::vector<uint8_t>{1, 2, 3})));
}

TEST(RecordView, FieldsShareTheRecord) {
  auto rec = std::make_shared<const Rec>(Rec{"n", std::vector{1, 2}});
  RecView v(rec);
  Slice<int> nums = v.Get<&Rec::Nums>();
  // Clearing the view and then the original pointer leaves nums as the last owner, so the read
  // below depends on its reference alone.
  v = RecView();
  rec.reset();  // the sub-view keeps the record alive
  EXPECT_EQ(*nums.AsSlice(), (std::vector{1, 2}));

  RecView empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ(empty.AsStruct(), nullptr);
  EXPECT_EQ(JSON(empty), "null");
  EXPECT_TRUE(empty.Equal(RecView()));
  // A view of a default record is valid even though its fields are empty, so it differs from a
  // view of nothing.
  EXPECT_FALSE(empty.Equal(RecView(std::make_shared<const Rec>())));
  EXPECT_DEATH(empty.Get<&Rec::Name>(), "invalid view");
}

TEST(RecordView, DecodeOnceAndCopyOut) {
  RecView v;
  ASSERT_EQ(v.UnmarshalJSON(""), nullptr);
  EXPECT_FALSE(v.Valid());
  ASSERT_EQ(v.UnmarshalJSON(R"({"Name":"a","Nums":[1]})"), nullptr);
  EXPECT_TRUE(base::Is(v.UnmarshalJSON(R"({"Name":"b"})"), ErrAlreadyInitialized));
  EXPECT_EQ(v.Get<&Rec::Name>(), "a");
  // AsStruct hands back a mutable record. Changing both the list and the string shows that neither
  // is shared with the view.
  std::shared_ptr<Rec> mine = v.AsStruct();
  mine->Nums->push_back(2);
  mine->Name = "changed";
  EXPECT_EQ(JSON(v), R"({"Name":"a","Nums":[1]})");
  EXPECT_TRUE(v.Equal(RecView(std::make_shared<const Rec>(Rec{"a", std::vector{1}}))));

  RecView bad;
  // An object where the list belongs fails the decode, and the view must not be left holding a
  // half-filled record.
  EXPECT_NE(bad.UnmarshalJSON(R"({"Nums":{}})"), nullptr);
  EXPECT_FALSE(bad.Valid());
}

// Covers three cases for deep copying: a shared pointer to mutable data, a shared pointer to const
// data, and mutable records nested inside an optional map.
struct Holder {
  std::shared_ptr<std::vector<int>> Mutable;
  std::shared_ptr<const std::vector<int>> Shared;
  std::optional<std::map<std::string, std::shared_ptr<Rec>>> ByName;
  LK_RECORD(Holder, LK_FIELD(Mutable), LK_FIELD(Shared), LK_FIELD(ByName));
};

TEST(DeepCopy, ReplacesMutableSharedStateOnly) {
  // Rec holds its string and list by value, so an ordinary copy is already independent. Holder's
  // mutable pointers would still be shared after one.
  static_assert(!detail::NeedsDeep<Rec>::value);
  static_assert(detail::NeedsDeep<Holder>::value);
  Holder h;
  h.Mutable = std::make_shared<std::vector<int>>(std::vector{1});
  h.Shared = std::make_shared<const std::vector<int>>(std::vector{2});
  h.ByName.emplace();
  (*h.ByName)["a"] = std::make_shared<Rec>(Rec{"a", {}});
  (*h.ByName)["null"] = nullptr;
  Holder c = DeepCopy(h);
  EXPECT_NE(c.Mutable, h.Mutable);
  EXPECT_EQ(*c.Mutable, *h.Mutable);
  EXPECT_EQ(c.Shared, h.Shared);  // immutable: shared
  // The copy has to reach through the optional and the map to replace this pointer, while a null
  // entry stays null.
  EXPECT_NE(c.ByName->at("a"), h.ByName->at("a"));
  EXPECT_EQ(c.ByName->at("null"), nullptr);
  c.ByName->at("a")->Name = "changed";
  EXPECT_EQ(h.ByName->at("a")->Name, "a");
}

// Hostile input into every decoding view kind is an error value, never a crash.
TEST(ViewJSON, HostileInput) {
  // Opens 200000 arrays and closes none, so a decoder that recursed without limit would use up its
  // stack.
  const std::string deep(200000, '[');
  const std::vector<std::string> inputs = {
      "[",
      "{",
      "[1,",
      R"({"a":)",
      "\xff",
      "[1]x",
      "nul",
      "[1e999]",
      "[-1.5]",
      R"({"a":"b"})",
      deep,
      "[\"\\u12\"]",
      "9223372036854775808",
  };
  // The views are created anew for each input, because one that had decoded an earlier input would
  // fail with ErrAlreadyInitialized while still holding data.
  for (const std::string& in : inputs) {
    Slice<int> s;
    Map<std::string, std::vector<int>> m;
    MapSlice<std::string, int> ms;
    ValuePointer<int64_t> vp;
    SliceView<Rec, RecView> sv;
    RecView rv;
    // A failed decode leaves every view empty.
    EXPECT_TRUE(!s.UnmarshalJSON(in) || s.IsNil());
    // Passes if decoding succeeds or if it fails and leaves the view empty, because each input is
    // tried on every kind and need not be invalid for all of them.
    EXPECT_TRUE(!m.UnmarshalJSON(in) || m.IsNil());
    EXPECT_TRUE(!ms.UnmarshalJSON(in) || ms.IsNil());
    EXPECT_TRUE(!vp.UnmarshalJSON(in) || !vp.Valid());
    EXPECT_TRUE(!sv.UnmarshalJSON(in) || sv.IsNil());
    EXPECT_TRUE(!rv.UnmarshalJSON(in) || !rv.Valid());
  }
}

}  // namespace
}  // namespace types::views
