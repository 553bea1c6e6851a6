/*
 * Checks which text a visible error shows, what it unwraps to, and where As finds one: at the top
 * of a chain, under other wrappers or inside a joined list.
 */
#include "util/vizerror/vizerror.h"

#include <gtest/gtest.h>

namespace util::vizerror {
namespace {

const base::Error& ErrTimeout = base::Sentinel("i/o timeout");

TEST(Vizerror, ErrorfShowsTextAndUnwrapsToCause) {
  base::Error err = vizerror::Errorf("bad label %q: %w", "x_y", ErrTimeout);
  EXPECT_EQ(err.String(), "bad label \"x_y\": i/o timeout");
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  ASSERT_TRUE(As(err).has_value());
  // The visible error keeps the whole formatted text, the cause's part included.
  EXPECT_EQ(As(err)->Message(), err.String());
}

TEST(Vizerror, NewIsVisible) {
  base::Error err = New("empty DNS label");
  EXPECT_EQ(err.String(), "empty DNS label");
  EXPECT_EQ(As(err)->String(), "empty DNS label");
}

TEST(Vizerror, WrapWithMessageShowsPublicTextOnly) {
  base::Error err = WrapWithMessage(ErrTimeout, "denied");
  EXPECT_EQ(err.String(), "denied");
  // The cause is missing from the shown text but is still the direct result of unwrapping.
  EXPECT_EQ(err.Unwrap(), ErrTimeout);
  EXPECT_TRUE(base::Is(err, ErrTimeout));
}

TEST(Vizerror, AsFindsVisibleErrorDeepInChain) {
  base::Error viz = New("node name taken");
  // Two plain wrappers surround viz, so As has to walk past both.
  base::Error outer = base::Errorf("login: %w", base::Errorf("register: %w", viz));
  std::optional<Error> found = As(outer);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Message(), "node name taken");
  // A visible error inside a joined list is found too; plain chains have none.
  EXPECT_TRUE(As(base::Join(ErrTimeout, viz)).has_value());
  EXPECT_FALSE(As(base::Errorf("x: %w", ErrTimeout)).has_value());
  // An empty error has no chain, so As gives nothing.
  EXPECT_FALSE(As(base::Error()).has_value());
}

}  // namespace
}  // namespace util::vizerror
