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
  EXPECT_EQ(back.A.Get(), std::make_pair(false, true));
  EXPECT_EQ(back.B.Get(), std::make_pair(false, false));
  EXPECT_EQ(back.C.Get(), std::make_pair(true, true));
  Rec unset;
  EXPECT_EQ(*base::json::Marshal(unset), R"({"A":null,"B":null})");
}

}  // namespace
}  // namespace types::opt
