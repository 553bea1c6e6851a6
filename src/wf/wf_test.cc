// The kill-switch child's input stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/json.h"
#include "wf/wf.h"

namespace wf {
namespace {

// Each input is written whole and the write end closed before reading starts, so the reader meets
// the data and then the end. Inputs must fit the pipe's buffer, or the write would block.
TEST(ReadPermittedRoutes, EachValueUntilTheEnd) {
  struct Case {
    std::string input;
    std::vector<std::string> updates;  // each update's prefixes, joined by blanks
    std::string end;
  };
  // Both null and [] count as updates without prefixes, and arrays may follow each other without a
  // separator. A bad value yields no update of its own, but earlier ones stand. An empty end
  // accepts any error text.
  const Case cases[] = {
      {"[\"10.0.0.0/8\",\"fd00::/64\"]\nnull\n[]\n", {"10.0.0.0/8 fd00::/64", "", ""}, "EOF"},
      {"[\"10.0.0.0/8\"][\"10.1.0.0/16\"]", {"10.0.0.0/8", "10.1.0.0/16"}, "EOF"},
      {"[\"10.0.0.0/8\"]\n{\"x\":1}\n", {"10.0.0.0/8"}, ""},
      {"[\"not a prefix\"]\n", {}, ""},
      {"[\"10.0.0.0/8\",\"\"]\n", {}, "json: invalid IP prefix in \"routes\""},
      {"", {}, "EOF"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
    close(p[1]);
    std::vector<std::string> got;
    base::Error end = ReadPermittedRoutes(p[0], [&](const std::vector<base::netip::Prefix>& v) {
      std::string s;
      for (const auto& x : v) s += (s.empty() ? "" : " ") + x.String();
      got.push_back(s);
      return base::Error();
    });
    close(p[0]);
    EXPECT_EQ(got, c.updates) << c.input;
    ASSERT_NE(end, nullptr);
    if (!c.end.empty()) {
      EXPECT_EQ(end.String(), c.end) << c.input;
    }
  }
}

}  // namespace
}  // namespace wf
