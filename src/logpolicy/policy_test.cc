/*
 * Checks that closing a policy without an uploader logs nothing, and that closing one with an
 * uploader logs the flush message once. The recorder keeps format strings and ignores arguments.
 */
#include "logpolicy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logpolicy {
namespace {

TEST(Policy, Close) {
  std::vector<std::string> lines;
  types::logger::Logf logf = [&](std::string_view f, std::span<const types::logger::Arg>) {
    lines.emplace_back(f);
  };
  Policy none{.Loglark = nullptr, .PublicID = {}, .Logf = logf};
  none.Close();
  EXPECT_TRUE(lines.empty());
  Policy p{.Loglark = std::make_shared<loglark::Logger>(), .PublicID = {}, .Logf = logf};
  p.Close();
  EXPECT_EQ(lines, std::vector<std::string>{"flushing log."});
}

}  // namespace
}  // namespace logpolicy
