#include "windows/ui/ui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace windows::ui {
namespace {

std::string ReadSource(std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};  // the test runs in the source directory
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Find, ServesEachPageFileByteForByteWithItsType) {
  struct Case {
    std::string_view name, type;
  };
  const Case cases[] = {
      {"panel.html", "text/html; charset=utf-8"},  {"signin.html", "text/html; charset=utf-8"},
      {"update.html", "text/html; charset=utf-8"}, {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},      {"tokens.css", "text/css; charset=utf-8"},
  };
  ASSERT_EQ(Names().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Find(c.name);
    ASSERT_TRUE(f.has_value());
    std::string want = ReadSource(c.name);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(f->Data == want) << "the embedded copy differs from the source file";
    EXPECT_EQ(f->ContentType, c.type);
  }
}

TEST(Find, NothingOutsideTheListedFiles) {
  for (std::string_view p :
       {"", "/", "/panel.html", "./panel.html", "panel.html?backdrop=1", "PANEL.HTML", "panel.htm",
        "../assets/tray-dark.ico", "assets/tray-dark.ico", "test/pages_test.mjs", "CMakeLists.txt",
        "ui.cc", "embed.cmake"}) {
    EXPECT_FALSE(Find(p).has_value()) << p;
  }
}

TEST(ContentType, ByTheLastExtensionOfTheLastSegment) {
  struct Case {
    std::string_view path, type;
  };
  const Case cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"fonts/x.TTF", "font/ttf"},
      {"x.min.css", "text/css; charset=utf-8"},
      {"dir.html/file", ""},
      {"noext", ""},
      {"a.unknownext", ""},
      {"a.", ""},
      {"icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace windows::ui
