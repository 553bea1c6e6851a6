/*
 * Runs the via command in-process over a table of argument lists and compares what it prints and
 * the text of its error. A failing case must print nothing, and its message must match word for
 * word.
 */
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"

namespace cmd::larkspire::cli {
namespace {

TEST(DebugVia, ConvertsBothWaysAndNamesBadInput) {
  struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"1", "10.1.2.0/24"}, "fd7a:115c:a1e0:b1a:0:1:a01:200/120\n", ""},
      {{"0x10", "10.1.2.0/24"}, "fd7a:115c:a1e0:b1a:0:10:a01:200/120\n", ""},
      {{"fd7a:115c:a1e0:b1a:0:1:a01:200/120"}, "site 1 (0x1), 10.1.2.0/24\n", ""},
      {{"fd7a:115c:a1e0:b1a:0:ffff:a01:203/128"}, "site 65535 (0xffff), 10.1.2.3/32\n", ""},
      {{"65536", "10.1.2.0/24"}, "", "site-id values over 65535 are currently reserved"},
      {{"x", "10.1.2.0/24"}, "", "invalid site-id \"x\"; must be decimal or hex with 0x prefix"},
      {{"1", "fd00::/64"}, "", "want IPv4 CIDR with a site ID"},
      {{"10.0.0.0/8"}, "", "with one argument, expect an IPv6 CIDR"},
      {{"fd00::/120"}, "", "not a via route"},
      {{"fd7a:115c:a1e0:b1a:0:1:a01:200/80"}, "", "short length, want /96 or more"},
      {{}, "", "expect either <site-id> <v4-cidr> or <v6-route>"},
  };
  for (auto& c : cases) {
    std::shared_ptr<Command> via = debugViaCmd();
    base::io::Buffer out;
    Stdout = &out;
    via->Flags->SetHandling(ErrorHandling::kContinue);
    base::Error err = via->Exec(base::Background(), c.args);
    // Stdout is a shared pointer, so it must leave the buffer before this iteration destroys it.
    Stdout = &ProcessStdout();
    EXPECT_EQ(out.String(), c.out);
    EXPECT_EQ(err ? err.String() : "", c.err);
  }
}

}  // namespace
}  // namespace cmd::larkspire::cli
