/*
 * Pins the refusal texts and shows that the distribution match is exact, so "synology-dsm7" passes
 * the exit-node gate where "synology" is refused.
 */
#include "envknob/featureknob/featureknob.h"

#include <gtest/gtest.h>

namespace envknob::featureknob {
namespace {

TEST(FeatureKnob, Gates) {
  EXPECT_EQ(CanRunLarkspireSSH().String(), "The Larkspire SSH server is not supported on windows");
  EXPECT_FALSE(CanUseExitNode());
  struct Case {
    std::string_view distro, err;
  } cases[] = {
      {"", ""},
      {"synology-dsm7", ""},
      {"synology", "Larkspire exit nodes cannot be used on synology"},
      {"qnap", "Larkspire exit nodes cannot be used on qnap"},
  };
  for (const auto& c : cases) {
    base::Error err = detail::CanUseExitNodeOn(c.distro);
    // A null error is compared as "", so accepted names share the same check.
    EXPECT_EQ(err ? err.String() : "", c.err) << c.distro;
  }
}

}  // namespace
}  // namespace envknob::featureknob
