#include "larkcfg/tags.h"

#include <gtest/gtest.h>

namespace larkcfg {
namespace {

TEST(CheckTag, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tag:web-1", ""},
      {"web", "tags must start with 'tag:'"},
      {"tag:", "tag names must not be empty"},
      {"tag:1web", "tag names must start with a letter, after 'tag:'"},
      {"tag:web_1", "tag names can only contain numbers, letters, or dashes"},
  };
  for (auto [tag, want] : cases) {
    base::Error err = CheckTag(tag);
    EXPECT_EQ(err ? err.String() : "", want) << tag;
  }
}

}  // namespace
}  // namespace larkcfg
