/*
 * Runs one sequence of reports against the default metric table and a captured log, then checks
 * metric names, values and lines. The expected names hold only where envknob::GOOS() gives
 * "windows". Metrics live for the whole process, so exact values such as one error rely on no
 * earlier report having touched them.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "types/logger/capture_test.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace util::syspolicy::internal::metrics {
namespace {

using setting::Definition;
using setting::Origin;
using setting::RawValue;
using setting::Scope;
using setting::Type;

using Capture = types::logger::testing::Capture;

TEST(Metrics, NamesValuesAndLog) {
  Capture cap;
  auto old = loggerx::SetStdLogfForTest(cap.Logf());
  Origin dev("Platform", setting::DeviceScope);
  Origin usr("Platform", setting::CurrentUserScope);
  Definition on("AlwaysOn.Enabled", Scope::Device, Type::Boolean);
  Definition admin("AdminConsole", Scope::User, Type::Visibility);
  Definition key("AuthKey", Scope::Device, Type::String, {}, /*secret=*/true);

  Reset(dev);
  // Creates the setting's gauges at 0, which Value tells apart from a metric that does not exist.
  ReportNotConfigured(dev, on);
  EXPECT_EQ(Value("windows_syspolicy_any"), 0);
  EXPECT_EQ(Value("windows_syspolicy_AlwaysOn_Enabled"), 0);
  EXPECT_EQ(Value("windows_syspolicy_AlwaysOn_Enabled_error"), 0);

  ReportError(dev, on, base::NewError("boom"));
  EXPECT_EQ(Value("windows_syspolicy_AlwaysOn_Enabled_error"), 1);
  EXPECT_EQ(Value("windows_syspolicy_errors"), 1);

  ReportConfigured(usr, admin, RawValue::Of(std::string("hide")));
  EXPECT_EQ(Value("windows_syspolicy_AdminConsole_user"), 1);
  // The first report on a user setting creates the gauges of all three scopes; those not reported
  // on stay at 0.
  EXPECT_EQ(Value("windows_syspolicy_AdminConsole_profile"), 0);
  EXPECT_EQ(Value("windows_syspolicy_AdminConsole"), 0);
  EXPECT_EQ(Value("windows_syspolicy_user_any"), 1);

  ReportConfigured(dev, key, RawValue::Of(std::string("lkey-auth-secret")));
  loggerx::SetDebugLoggingEnabled(true);
  ReportConfigured(dev, on, RawValue::Of(true));
  loggerx::SetDebugLoggingEnabled(false);
  // Restored before the assertions, because a failing ASSERT_EQ returns at once and would leave
  // the process logging into the destroyed cap.
  loggerx::SetStdLogfForTest(old);

  // One line for each error or configured report; Reset and ReportNotConfigured write none.
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_EQ(cap.lines[0], "syspolicy: Platform (Device)(\"AlwaysOn.Enabled\"): boom");
  EXPECT_EQ(cap.lines[1], "syspolicy: [v2] Platform (User)(\"AdminConsole\") = hide");
  EXPECT_EQ(cap.lines[2], "syspolicy: [v2] Platform (Device)(\"AuthKey\") = [REDACTED]");
  EXPECT_EQ(cap.lines[3], "syspolicy: Platform (Device)(\"AlwaysOn.Enabled\") = true");
}

}  // namespace
}  // namespace util::syspolicy::internal::metrics
