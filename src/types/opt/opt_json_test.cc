/*
 * Checks the JSON forms of Bool and Value<T>, as fields of reflected records and directly through
 * the streaming methods. The cases centre on keeping absent, null and zero values apart.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/reflect.h"
#include "types/opt/opt.h"

namespace types::opt {
namespace {

struct Rec {
  Bool A;
  Bool B;
  Bool C;
  // With omitzero, an unset C is left out, while the unset A and B print as null.
  LK_RECORD(Rec, LK_FIELD(A), LK_FIELD(B), LK_FIELD(C, ",omitzero"));
};

TEST(OptJSON, BoolInRecords) {
  Rec r;
  r.A.Set(true);
  r.B.Set(false);
  auto s = base::json::Marshal(r);
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(*s, R"({"A":true,"B":false})");
  Rec back;
  ASSERT_FALSE(base::json::Unmarshal(R"({"A":false,"B":null,"C":true})", back));
  EXPECT_EQ(back.A.Get(), false);
  EXPECT_EQ(back.B.Get(), std::nullopt);
  EXPECT_EQ(back.C.Get(), true);
  Rec unset;
  EXPECT_EQ(*base::json::Marshal(unset), R"({"A":null,"B":null})");
}

struct Point {
  int64_t X = 0;
  std::string Name;
  LK_RECORD(Point, LK_FIELD(X), LK_FIELD(Name));
};

// Payloads without a marshaller of their own travel in their standard JSON form.
struct Holder {
  Value<int64_t> N;
  Value<std::string> S;
  Value<std::vector<std::string>> L;
  Value<Point> P;
  LK_RECORD(Holder, LK_FIELD(N), LK_FIELD(S), LK_FIELD(L), LK_FIELD(P));
};

TEST(OptJSON, ValueOfAnyEncodablePayload) {
  Holder h;
  EXPECT_EQ(*base::json::Marshal(h), R"({"N":null,"S":null,"L":null,"P":null})");
  // Zero and the empty list below are set payloads, so they print as 0 and [] and not as null.
  h.N.Set(0);
  h.S.Set("a\"b");
  h.L.Set({});
  h.P.Set({-3, "p"});
  const std::string want = R"({"N":0,"S":"a\"b","L":[],"P":{"X":-3,"Name":"p"}})";
  EXPECT_EQ(*base::json::Marshal(h), want);

  Holder back;
  // Starts out set, so the test can show that null clears an old value and does not merely skip
  // the field.
  back.S.Set("stale");
  ASSERT_EQ(base::json::Unmarshal(R"({"N":0,"S":null,"L":["x"],"P":{"X":7}})", back), nullptr);
  EXPECT_EQ(back.N.GetOk(), 0) << "a zero payload is still set";
  EXPECT_FALSE(back.S.IsSet()) << "null clears";
  EXPECT_EQ(back.L.Get(), std::vector<std::string>{"x"});
  EXPECT_EQ(back.P.Get().X, 7);

  base::Error err = base::json::Unmarshal(R"({"N":"7"})", back);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("cannot unmarshal string"), std::string::npos) << err.String();

  // The streaming pair reads and writes the same JSON as the buffer pair.
  base::json::Decoder dec(R"(null 12 [1])");
  // Starts set to 5. The decoder then feeds three values: null clears it, 12 sets it, and [1]
  // fails as an int but is still consumed, so the fourth read reports the end of input.
  Value<int> v = ValueOf(5);
  ASSERT_EQ(v.UnmarshalJSONFrom(dec), nullptr);
  EXPECT_FALSE(v.IsSet());
  ASSERT_EQ(v.UnmarshalJSONFrom(dec), nullptr);
  EXPECT_EQ(v.GetOk(), 12);
  EXPECT_TRUE(v.UnmarshalJSONFrom(dec));
  EXPECT_EQ(v.UnmarshalJSONFrom(dec), base::json::ErrEOF);
  std::string out;
  base::json::Writer w(&out);
  w.BeginArray();
  ValueOf(12).MarshalJSONTo(w);
  Value<int>().MarshalJSONTo(w);
  w.EndArray();
  EXPECT_EQ(out, "[12,null]");
}

}  // namespace
}  // namespace types::opt
