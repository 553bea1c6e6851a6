#include "base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/format.h"

namespace base {
namespace {

const Error& ErrSentinel = Sentinel("sentinel");

// Reads a sentinel from its destructor, which runs after the sentinel's global is destroyed
// (globals are destroyed in the reverse order of their definition): a thread that is still
// running while the process exits does the same.
struct LateReader {
  bool armed = false;
  ~LateReader();
};
LateReader lateReader;
const Error& ErrLate = Sentinel("late");
LateReader::~LateReader() {
  if (!armed) return;
  Error copy = ErrLate;
  if (!Is(Errorf("x: %w", copy), ErrLate) || copy.String() != "late") _exit(3);
}

struct CodeError : ErrorBase {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return Sprintf("code %d", code); }
  int code;
};

TEST(Errors, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.String(), "<nil>");
  EXPECT_TRUE(Is(e, nullptr));
}

TEST(Errors, WrapKeepsCauseAndText) {
  Error inner = MakeError<CodeError>(7);
  Error mid = Errorf("dialRegion(%d): %w", 3, inner);
  Error outer = Errorf("varu.Recv: %w", mid);
  EXPECT_EQ(outer.String(), "varu.Recv: dialRegion(3): code 7");
  EXPECT_EQ(outer.Unwrap(), mid);
  ASSERT_NE(As<CodeError>(outer), nullptr);
  EXPECT_EQ(As<CodeError>(outer)->code, 7);
  EXPECT_FALSE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(Errorf("x: %w", ErrSentinel), ErrSentinel));
  // %v formats the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrSentinel), ErrSentinel));
}

TEST(Errors, SentinelsCompareByIdentity) {
  Error a = NewError("same");
  Error b = NewError("same");
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
}

TEST(Errors, JoinAndMultipleWraps) {
  Error a = NewError("a"), b = NewError("b");
  Error j = Join(a, nullptr, b);
  EXPECT_EQ(j.String(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_FALSE(Join(nullptr, nullptr));
  Error two = Errorf("%w and %w", a, b);
  EXPECT_EQ(two.String(), "a and b");
  EXPECT_TRUE(Is(two, a));
  EXPECT_TRUE(Is(two, b));
}

TEST(Errors, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Unexpected(ErrSentinel);
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_TRUE(Is(f(false).error(), ErrSentinel));
}

TEST(ErrorsDeathTest, FatalStops) { EXPECT_DEATH(Fatal("bus misuse"), "bus misuse"); }

TEST(ErrorsDeathTest, SentinelOutlivesStaticDestruction) {
  EXPECT_EXIT(
      {
        lateReader.armed = true;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
