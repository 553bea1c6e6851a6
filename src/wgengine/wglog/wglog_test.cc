#include "wgengine/wglog/wglog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "envknob/envknob.h"

namespace wgengine::wglog {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  types::logger::Logf Logf() {
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      v.push_back(types::logger::FormatLine(f, a));
    };
  }
};

TEST(WGLog, DropsNoisyLinesAndRewritesPeers) {
  Lines out;
  int lookups = 0;
  Logger l(out.Logf(), [&](const std::string& s) -> std::optional<std::string> {
    lookups++;
    if (s == "peer(ABCD…WXYZ)") return std::string("[node1]");
    if (s == "peer()") return std::string("[empty]");
    return std::nullopt;
  });
  struct Case {
    std::string format;
    std::string arg;
    std::string want;  // empty: dropped
  };
  std::vector<Case> cases = {
      {"Routine: receive incoming %s - started", "v4",
       "wg: [v2] Routine: receive incoming v4 - started"},
      {"Routine: encryption worker %s - started", "1", ""},
      {"%s - Failed to send data packet", "peer(ABCD…WXYZ)", ""},
      {"Interface up requested %s", "", ""},
      {"Interface down requested %s", "", ""},
      {"%s - Adding allowedip", "x", ""},
      {"%s - Received handshake initiation", "peer(ABCD…WXYZ)",
       "wg: [v2] [node1] - Received handshake initiation"},
      {"%s - x", "peer()", "wg: [v2] [empty] - x"},
      {"%s - x", "peer(ABCD", "wg: [v2] peer(ABCD - x"},
      {"%s - x", "xpeer(ABCD…WXYZ)", "wg: [v2] xpeer(ABCD…WXYZ) - x"},
  };
  for (const auto& tc : cases) {
    out.v.clear();
    l.DeviceLogger.Verbosef(tc.format, tc.arg);
    if (tc.want.empty()) {
      EXPECT_TRUE(out.v.empty()) << tc.format;
    } else {
      ASSERT_EQ(out.v.size(), 1u) << tc.format;
      EXPECT_EQ(out.v[0], tc.want);
    }
  }
  // Answers are cached until Invalidate; misses are asked again.
  lookups = 0;
  l.DeviceLogger.Errorf("%s - a %d", "peer(ABCD…WXYZ)", 7);
  l.DeviceLogger.Errorf("%s - a %d", "peer(ABCD…WXYZ)", 7);
  EXPECT_EQ(out.v.back(), "wg: [node1] - a 7");
  EXPECT_EQ(lookups, 0);  // cached from above
  l.Invalidate();
  l.DeviceLogger.Errorf("%s", "peer(ABCD…WXYZ)");
  l.DeviceLogger.Errorf("%s", "peer(QQQQ…QQQQ)");
  l.DeviceLogger.Errorf("%s", "peer(QQQQ…QQQQ)");
  EXPECT_EQ(lookups, 3);
}

TEST(WGLog, RawKnobKeepsEveryLineUnrewritten) {
  envknob::Setenv("LK_DEBUG_RAW_WGLOG", "true");
  Lines out;
  Logger l(out.Logf(), [](const std::string&) { return std::optional<std::string>("[x]"); });
  l.DeviceLogger.Verbosef("Routine: encryption worker %d - started", 1);
  l.DeviceLogger.Errorf("%s - Received", "peer(ABCD…WXYZ)");
  envknob::Setenv("LK_DEBUG_RAW_WGLOG", "");
  EXPECT_EQ(out.v, (std::vector<std::string>{"wg: [v2] Routine: encryption worker 1 - started",
                                             "wg: peer(ABCD…WXYZ) - Received"}));
}

}  // namespace
}  // namespace wgengine::wglog
