/*
 * Checks the text of named labels and of values past the table, both directly and through
 * base::Sprintf.
 */
#include "net/sockstats/sockstats.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace net::sockstats {
namespace {

TEST(Label, String) {
  // 13 is the first value without a name and 255 the largest that a uint8_t holds.
  const struct {
    Label label;
    std::string want;
  } cases[] = {
      {LabelControlClientAuto, "ControlClientAuto"},
      {LabelVARUHTTPClient, "VARUHTTPClient"},
      {LabelSockstatlogLogger, "SockstatlogLogger"},
      {LabelDNSForwarderTCP, "DNSForwarderTCP"},
      {Label(13), "Label(13)"},
      {Label(255), "Label(255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.String(), c.want);
    EXPECT_EQ(base::Sprintf("%v", c.label), c.want);
  }
}

}  // namespace
}  // namespace net::sockstats
