#include "util/ctxkey/ctxkey.h"

#include <gtest/gtest.h>

#include <functional>

namespace util::ctxkey {
namespace {

TEST(Ctxkey, ValuesDefaultsAndPresence) {
  const auto maxSize = New<int64_t>("httpbody.maxSize", 1 << 20);
  base::Context bg = base::Background();

  EXPECT_EQ(maxSize.ValueOk(bg), std::nullopt);
  EXPECT_EQ(maxSize.Value(bg), 1 << 20);
  EXPECT_FALSE(maxSize.Has(bg));

  base::Context ctx = maxSize.WithValue(bg, 4096);
  EXPECT_EQ(maxSize.Value(ctx), 4096);
  EXPECT_TRUE(maxSize.Has(ctx));

  // An explicit zero is a present value, not the default.
  base::Context zero = maxSize.WithValue(ctx, 0);
  EXPECT_EQ(maxSize.ValueOk(zero), int64_t{0});
  EXPECT_EQ(maxSize.String(), "httpbody.maxSize");
}

TEST(Ctxkey, KeysWithTheSameNameAreDistinct) {
  const auto a = New<std::string>("X-Larkspire-Reason");
  const auto b = New<std::string>("X-Larkspire-Reason");
  const auto aCopy = a;
  base::Context ctx = a.WithValue(base::Background(), "why");
  EXPECT_FALSE(b.Has(ctx));
  EXPECT_EQ(b.Value(ctx), "");
  EXPECT_EQ(aCopy.Value(ctx), "why");  // a copy is the same key
  EXPECT_EQ(a.String(), b.String());
}

TEST(Ctxkey, ZeroKeyAndUnnamedKeys) {
  Key<int> zero1, zero2;
  base::Context ctx = zero1.WithValue(base::Background(), 5);
  EXPECT_EQ(zero2.ValueOk(ctx), 5);  // the zero key is one key per type
  EXPECT_EQ(zero1.String(), "int");
  EXPECT_FALSE(Key<long>().Has(ctx));

  const auto unnamed = New<int>("", 0);
  EXPECT_EQ(unnamed.String(), "int");
  EXPECT_EQ(unnamed.ValueOk(base::Background()), std::nullopt);
  EXPECT_FALSE(unnamed.Has(ctx));  // not the zero key
}

TEST(Ctxkey, FunctionValues) {
  using Callback = std::function<int(int)>;
  const auto k = New<Callback>("debug.errorCallback");
  EXPECT_FALSE(k.Value(base::Background()));
  base::Context ctx = k.WithValue(base::Background(), [](int x) { return x * 2; });
  EXPECT_EQ(k.Value(ctx)(21), 42);
}

TEST(Ctxkey, StringerPrintsValue) {
  EXPECT_EQ(stringer<int>{42}.String(), "42");
  EXPECT_EQ(stringer<std::string>{"x"}.String(), "x");
}

}  // namespace
}  // namespace util::ctxkey
