/*
 * Runs one flag value through accepted and refused texts, checking the stored port, the exact
 * error text and the printed form.
 */
#include "types/flagtype/flagtype.h"

#include <gtest/gtest.h>

namespace types::flagtype {
namespace {

TEST(Flagtype, PortValue) {
  uint16_t port = 1;
  portValue v = PortValue(&port, 41641);
  EXPECT_EQ(port, 41641);
  EXPECT_EQ(v.String(), "41641");

  struct Case {
    std::string_view text;
    const char* err;  // nullptr: accepted
    uint16_t want;
  };
  const Case cases[] = {
      {"0", nullptr, 0},
      {"65535", nullptr, 65535},
      {"00080", nullptr, 80},
      {"", "can't be the empty string", 0},
      {":41641", "expecting just a port number, without a colon", 0},
      {"-1", "not a valid number", 0},
      {"+1", "not a valid number", 0},
      {"12a", "not a valid number", 0},
      {" 1", "not a valid number", 0},
      {"65536", "out of range for port number", 0},
      {"99999999999999999999999", "out of range for port number", 0},
  };
  for (const Case& c : cases) {
    // No case expects 7, so a refused text must leave it in place and an accepted one must replace
    // it, even "0".
    port = 7;
    base::Error err = v.Set(c.text);
    if (c.err) {
      EXPECT_EQ(err.String(), c.err) << c.text;
      EXPECT_EQ(port, 7) << c.text;  // untouched on failure
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(port, c.want) << c.text;
      EXPECT_EQ(v.String(), std::to_string(c.want));
    }
  }
  // A value without a reference prints as empty instead of reading through the null pointer.
  EXPECT_EQ(portValue(nullptr).String(), "");
}

}  // namespace
}  // namespace types::flagtype
